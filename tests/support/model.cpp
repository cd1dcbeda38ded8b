#include "model.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <unistd.h>

glibc_rand::glibc_rand(std::uint32_t seed)
{
    constexpr std::int64_t lcg_modulus = 2147483647; // 2^31 - 1
    constexpr std::int64_t lcg_multiplier = 16807;
    std::array<std::uint32_t, 31> state{};
    state[0] = seed == 0 ? 1 : seed;
    // The recurrence reads the seed as a signed 32-bit word and keeps the
    // non-negative residue.
    std::int64_t word = static_cast<std::int32_t>(state[0]);
    for (std::size_t i = 1; i < state.size(); ++i) {
        word = (word * lcg_multiplier % lcg_modulus + lcg_modulus) % lcg_modulus;
        state[i] = static_cast<std::uint32_t>(word);
    }
    // r[i] = r[i-31] + r[i-3], started from the 31 state words; outputs are
    // r[i] >> 1 from i = 344 on. The ring keeps the last 34 values of r.
    std::array<std::uint32_t, 344> r{};
    for (std::size_t i = 0; i < 31; ++i)
        r[i] = state[i];
    for (std::size_t i = 31; i < 34; ++i)
        r[i] = r[i - 31];
    for (std::size_t i = 34; i < r.size(); ++i)
        r[i] = r[i - 31] + r[i - 3];
    for (std::size_t i = 0; i < ring_.size(); ++i)
        ring_[i] = r[r.size() - ring_.size() + i];
}

int glibc_rand::operator()()
{
    // ring_[next_] holds r[i-34]; r[i-31] and r[i-3] are 3 and 31 places on.
    const std::size_t size = ring_.size();
    const std::uint32_t value = ring_[(next_ + 3) % size] + ring_[(next_ + 31) % size];
    ring_[next_] = value;
    next_ = (next_ + 1) % size;
    return static_cast<int>(value >> 1);
}

namespace {

// The model's arithmetic is in integers, so that it is the same on every
// machine, whatever its FPU, its rounding modes or its emulator: 1e-8's
// double is scale_mantissa * 2^scale_exponent, the nearest double to
// 10^-8, and each operation is rounded to 53 bits, to nearest, ties to
// even, as IEEE double arithmetic rounds it. Natively, the model is
// checked against double arithmetic for every remainder.
constexpr std::uint64_t scale_mantissa = 0x15798EE2308C3AULL; // 2^79 / 10^8, rounded
constexpr int scale_exponent = -79;
constexpr int mantissa_bits = 53;

// An unsigned integer of 128 bits, in two words: GCC has no __int128 on
// 32-bit targets.
struct wide {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};

wide product(std::uint32_t small, std::uint64_t large)
{
    const std::uint64_t low_part = small * (large & 0xFFFFFFFFU);
    const std::uint64_t high_part = small * (large >> 32U);
    wide result;
    result.low = low_part + (high_part << 32U);
    result.high = (high_part >> 32U) + (result.low < low_part ? 1 : 0);
    return result;
}

wide power_of_two(int exponent)
{
    wide result;
    if (exponent >= 64)
        result.high = std::uint64_t{1} << static_cast<unsigned>(exponent - 64);
    else
        result.low = std::uint64_t{1} << static_cast<unsigned>(exponent);
    return result;
}

wide minus(wide x, std::uint64_t y)
{
    wide result{x.high - (x.low < y ? 1 : 0), x.low - y};
    return result;
}

int bit_length(wide x)
{
    int length = 0;
    for (std::uint64_t word = x.high != 0 ? x.high : x.low; word != 0; word >>= 1U)
        ++length;
    return x.high != 0 ? length + 64 : length;
}

bool bit_at(wide x, int bit)
{
    return ((bit >= 64 ? x.high >> static_cast<unsigned>(bit - 64) : x.low >> static_cast<unsigned>(bit)) &
            1U) != 0;
}

// Whether any bit below `bit` is set.
bool any_below(wide x, int bit)
{
    if (bit > 64)
        return x.low != 0 || (x.high & ((std::uint64_t{1} << static_cast<unsigned>(bit - 64)) - 1)) != 0;
    return bit > 0 &&
           (bit == 64 ? x.low != 0 : (x.low & ((std::uint64_t{1} << static_cast<unsigned>(bit)) - 1)) != 0);
}

std::uint64_t shifted_right(wide x, int bits)
{
    if (bits == 0)
        return x.low;
    if (bits >= 64)
        return x.high >> static_cast<unsigned>(bits - 64);
    return (x.low >> static_cast<unsigned>(bits)) | (x.high << static_cast<unsigned>(64 - bits));
}

// A number as a mantissa of at most 53 bits times two to an exponent.
struct rounded {
    std::uint64_t mantissa = 0;
    int exponent = 0;
};

// x * 2^exponent, rounded to 53 bits, to nearest, ties to even.
rounded rounded_to_double(wide x, int exponent)
{
    const int shift = std::max(0, bit_length(x) - mantissa_bits);
    rounded result{shifted_right(x, shift), exponent + shift};
    if (shift > 0 && bit_at(x, shift - 1) && (any_below(x, shift - 1) || (result.mantissa & 1U) != 0))
        ++result.mantissa;
    if (result.mantissa >> static_cast<unsigned>(mantissa_bits) != 0) {
        result.mantissa >>= 1U;
        ++result.exponent;
    }
    return result;
}

// The double whose sign is `negative` and whose magnitude is `magnitude`,
// which is zero or in double's normal range.
double assembled(bool negative, rounded magnitude)
{
    std::uint64_t bits = 0;
    if (magnitude.mantissa != 0) {
        int exponent = magnitude.exponent;
        std::uint64_t mantissa = magnitude.mantissa;
        while (mantissa >> static_cast<unsigned>(mantissa_bits - 1) == 0) {
            mantissa <<= 1U;
            --exponent;
        }
        constexpr int bias = 1023;
        const std::uint64_t biased = static_cast<std::uint64_t>(exponent) + mantissa_bits - 1 + bias;
        bits = (biased << 52U) | (mantissa & ((std::uint64_t{1} << 52U) - 1));
    }
    if (negative)
        bits |= std::uint64_t{1} << 63U;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

// remainder * 1e-8, rounded, then less 0.5, rounded: 0.5 is 2^(k-1) in
// units of the product's last place 2^-k.
double model_sample(int drawn)
{
    const auto remainder = static_cast<std::uint32_t>(drawn % 100000000);
    const rounded scaled = rounded_to_double(product(remainder, scale_mantissa), scale_exponent);
    if (scaled.mantissa == 0)
        return assembled(true, rounded{1, -1});
    const int unit = -scaled.exponent;
    const wide half = power_of_two(unit - 1);
    if (half.high == 0 && scaled.mantissa >= half.low)
        return assembled(false, rounded_to_double(wide{0, scaled.mantissa - half.low}, scaled.exponent));
    return assembled(true, rounded_to_double(minus(half, scaled.mantissa), scaled.exponent));
}

namespace {

std::string formatted(const char* format, double value)
{
    std::array<char, 64> text{};
    const int length = std::snprintf(text.data(), text.size(), format, value);
    if (length < 0 || static_cast<std::size_t>(length) >= text.size())
        throw std::runtime_error("snprintf failed");
    return {text.data(), static_cast<std::size_t>(length)};
}

} // namespace

std::string model_echo_line(double sample)
{
    return formatted("%.6f \n", sample);
}

std::string model_file_text(double sample)
{
    return formatted("%g", sample);
}

namespace {

// What the run writes of one sample: its echo line, and its text in a file with the line end.
struct sample_texts {
    std::string echo_line;
    std::string file_line;
};

sample_texts texts_of(int drawn)
{
    const double sample = model_sample(drawn);
    return {model_echo_line(sample), model_file_text(sample) + "\n"};
}

// The outputs of a whole run, the texts of each sample in turn from `next`.
template <typename Texts>
run_outputs laid_out(Texts next)
{
    run_outputs outputs;
    for (std::string* file : {&outputs.camera1, &outputs.camera2}) {
        for (int index = 0; index < model_samples_per_pass; ++index) {
            const sample_texts& texts = next();
            outputs.echo += texts.echo_line;
            *file += texts.file_line;
            if (index % model_samples_per_group == model_samples_per_group - 1)
                *file += ",";
        }
        *file += "\n";
    }
    return outputs;
}

} // namespace

run_outputs model_run(const std::function<int()>& draw)
{
    sample_texts texts;
    return laid_out([&]() -> const sample_texts& {
        texts = texts_of(draw());
        return texts;
    });
}

run_outputs model_run_repeating(const std::vector<int>& draws)
{
    std::vector<sample_texts> texts;
    texts.reserve(draws.size());
    for (const int drawn : draws)
        texts.push_back(texts_of(drawn));
    std::size_t next = 0;
    return laid_out([&]() -> const sample_texts& {
        const sample_texts& these = texts[next];
        next = (next + 1) % texts.size();
        return these;
    });
}

namespace {

// A seeded run's model, as kept in the cache: the seed and the three sizes on
// a line, then the three texts. A file of another seed, or cut short, is none.
std::optional<run_outputs> cached_model(const std::filesystem::path& path, std::uint32_t seed)
{
    std::ifstream in(path, std::ios::binary);
    std::uint32_t kept_seed = 0;
    std::size_t sizes[3] = {};
    if (!(in >> kept_seed >> sizes[0] >> sizes[1] >> sizes[2]) || in.get() != '\n' || kept_seed != seed)
        return std::nullopt;
    run_outputs outputs;
    for (auto [text, size] : {std::pair{&outputs.echo, sizes[0]}, std::pair{&outputs.camera1, sizes[1]},
                              std::pair{&outputs.camera2, sizes[2]}}) {
        text->resize(size);
        if (!in.read(text->data(), static_cast<std::streamsize>(size)))
            return std::nullopt;
    }
    if (in.peek() != std::ifstream::traits_type::eof())
        return std::nullopt;
    return outputs;
}

// Written under a name of this process's own and then renamed, so that a
// test running beside this one reads a whole model or none.
void keep_model(const std::filesystem::path& path, std::uint32_t seed, const run_outputs& outputs)
{
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const std::filesystem::path written = path.string() + "." + std::to_string(getpid());
    {
        std::ofstream out(written, std::ios::binary);
        out << seed << ' ' << outputs.echo.size() << ' ' << outputs.camera1.size() << ' '
            << outputs.camera2.size() << '\n'
            << outputs.echo << outputs.camera1 << outputs.camera2;
        if (!out.flush())
            return (void)std::filesystem::remove(written, ignored);
    }
    std::filesystem::rename(written, path, ignored);
}

} // namespace

run_outputs model_run_seeded(std::uint32_t seed)
{
#ifdef MODEL_CACHE_DIR
    // Many tests compare a run with the model of the same seed, each in a
    // process of its own; under an emulator a model takes as long to compute
    // as a run. The build empties its cache whenever it links the tests anew.
    // CALIBRATION_MODEL_CACHE names another: CI gives a build for another
    // architecture the models made natively, which are the same bytes
    // anywhere, as the model's own tests prove on each.
    const char* const other_cache = std::getenv("CALIBRATION_MODEL_CACHE");
    const std::filesystem::path path =
        std::filesystem::path(other_cache != nullptr && *other_cache != '\0' ? other_cache
                                                                             : MODEL_CACHE_DIR) /
        ("seed-" + std::to_string(seed));
    if (std::optional<run_outputs> cached = cached_model(path, seed))
        return std::move(*cached);
#endif
    glibc_rand draw(seed);
    run_outputs outputs = model_run(std::ref(draw));
#ifdef MODEL_CACHE_DIR
    keep_model(path, seed, outputs);
#endif
    return outputs;
}
