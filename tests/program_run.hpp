// Runs the calibration program in a scratch directory of its own, with the
// test clock library preloaded, and collects everything it leaves behind.
#ifndef CALIBRATION_TESTS_PROGRAM_RUN_HPP
#define CALIBRATION_TESTS_PROGRAM_RUN_HPP

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline constexpr char camera1_file[] = "cam1_callibration.txt";
inline constexpr char camera2_file[] = "cam2_callibration.txt";

enum class standard_output {
    file,
    full_device,
    closed,
    full_at_exit,  // a file that turns into /dev/full after the last pause
    reader_leaves, // a pipe whose reader closes it after the first few lines
};

struct run_setup {
    explicit run_setup(long long clock_seconds) : clock(clock_seconds) {}

    long long clock;                    // what time() returns
    std::string rand_script;            // values for rand(), comma-separated; empty: the C library's
    std::vector<std::string> arguments; // after the program name
    standard_output output = standard_output::file;
    bool input_closed = false;     // standard input closed, rather than /dev/null
    long long file_size_limit = 0; // RLIMIT_FSIZE in bytes; 0: none
};

// One call of sleep(), with what the working directory held at that moment.
struct pause_record {
    unsigned seconds = 0;
    int open_calibration_files = 0;
    long long stdout_offset = 0; // bytes of standard output written so far
    long peak_kib = 0;           // peak resident memory so far, in KiB
    std::string files;           // "name:size" (or "name:other"), sorted, comma-separated
};

struct run_result {
    int exit_status = -1; // -1 unless the program exited normally
    int killed_by = 0;    // the signal that ended it, if one did
    std::string echo;     // standard output, when it went to a file; what the reader read
    std::string diagnostics;
    std::vector<pause_record> pauses;
};

class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    // Where the program runs; it holds nothing else of the test's.
    const std::filesystem::path& work() const { return work_; }

    run_result run(const run_setup& setup) const;

    // The contents of a regular file in the working directory, if it is one.
    std::optional<std::string> file(const char* name) const;

private:
    std::filesystem::path root_;
    std::filesystem::path work_;
};

#endif
