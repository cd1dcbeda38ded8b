// An independent model of a generation run, for comparing the program's
// output against: it shares no code with the program and formats numbers
// with the C library's printf rather than std::to_chars.
#ifndef CALIBRATION_TESTS_MODEL_HPP
#define CALIBRATION_TESTS_MODEL_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The C library's rand, re-implemented from the published algorithm of the
// GNU C library: an additive feedback generator over 34 words, seeded by a
// multiplicative congruential generator, whose first 310 outputs are dropped.
class glibc_rand {
public:
    explicit glibc_rand(std::uint32_t seed);
    int operator()();

private:
    std::array<std::uint32_t, 34> ring_{};
    std::size_t next_ = 0;
};

inline constexpr int model_samples_per_pass = 3'600'000;
// A comma follows every ninth sample's line, and the file's last line feed
// comes after the last comma.
inline constexpr int model_samples_per_group = 9;

// What a generation run writes: the echo lines and the two calibration files.
struct run_outputs {
    std::string echo;
    std::string camera1;
    std::string camera2;
};

double model_sample(int drawn);
std::string model_echo_line(double sample); // "%.6f \n"
std::string model_file_text(double sample); // "%g": six significant digits

// The outputs of a whole run whose rand() results come from `draw`.
run_outputs model_run(const std::function<int()>& draw);

// The same for rand() results that repeat `draws` over and over, as a
// scripted run's do; each of them is formatted once.
run_outputs model_run_repeating(const std::vector<int>& draws);

// The outputs of a whole run seeded with `seed`.
run_outputs model_run_seeded(std::uint32_t seed);

#endif
