// Runs the calibration program in a scratch directory of its own, with the
// test library preloaded, and collects everything it leaves behind.
#ifndef CALIBRATION_TESTS_PROGRAM_RUN_HPP
#define CALIBRATION_TESTS_PROGRAM_RUN_HPP

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

inline constexpr char camera1_file[] = "cam1_callibration.txt";
inline constexpr char camera2_file[] = "cam2_callibration.txt";
// How long the run pauses after each camera pass, in seconds.
inline constexpr unsigned pause_seconds = 5;

enum class standard_output : std::uint8_t {
    file,  // a file of the test's own, read back as the echo
    named, // output_name, opened as the shell's ">" or, with output_appends, ">>" would
    closed,
    full_at_exit,   // a file that turns into /dev/full after the last pause
    reader_leaves,  // a pipe whose reader closes it after the first few lines
    stalled_reader, // a pipe, non-blocking on the program's side, read only once a failure is reported
    pipe,           // a pipe read to the end
    fifo,           // a FIFO made as output_name in the working directory, read to the end
};

// A run still going after this many seconds has hung: natively a whole run
// takes seconds, under an emulator a minute or two.
#ifdef CALIBRATION_EMULATOR
inline constexpr int hang_deadline_seconds = 1200;
#else
inline constexpr int hang_deadline_seconds = 120;
#endif

// stdbuf(1)'s library, which sets the buffering it is told before main runs.
inline constexpr char stdbuf_library[] = "/usr/libexec/coreutils/libstdbuf.so";

// The draw at which the test library lists the working directory.
inline constexpr int listed_draw = 100;

// How a run is set up: by the harness (the outputs, the working directory,
// the limits), and by requests to the test library, each of which
// fake_system_requests.hpp names and describes.
struct run_setup {
    explicit run_setup(long long clock_seconds) : clock(clock_seconds) {}

    std::vector<std::string> arguments; // after the program name
    // Standard output's buffering as stdbuf(1) sets it, with -o: "L", "0" or
    // a size; as stdbuf does it, its library is preloaded and told so.
    std::string stdbuf_output;
    standard_output output = standard_output::file;
    std::string output_name; // a device, or a name in the working directory
    bool output_appends = false;
    bool output_read_only = false;  // output_name opened for reading only, as the shell's "1<" would
    bool output_read_write = false; // output_name opened for reading and writing, as the shell's "1<>" would
    std::string error_name;         // a name in the working directory that standard error goes to, as "2>"
    bool error_to_output = false;   // standard error shares standard output's file, as "2>&1"
    bool input_closed = false;      // standard input closed, rather than /dev/null
    bool input_a_pipe = false;      // standard input a pipe that nothing writes to
    std::string input_name; // a name in the working directory opened as "<" would (a FIFO without a writer)
    bool input_path_only = false; // input_name opened as a mere path (O_PATH), which neither reads nor writes
    bool error_closed = false;    // standard error closed; nothing is then collected from it
    bool without_dev = false;     // /dev hidden under an empty file system: no /dev/null
    bool without_proc_fds = false; // /proc/self/fd hidden under an empty file system
    long long file_size_limit = 0; // RLIMIT_FSIZE in bytes; 0: none
    int open_files_limit = 0;      // RLIMIT_NOFILE; 0: as the test runs
    std::optional<mode_t> umask;   // the file-creation mask; none: as the test runs
    // Both calibration files made FIFOs, which a reader reads in turn:
    // camera 1's to its end, then camera 2's.
    bool calibration_fifos = false;
    bool close_of_output_fails = false; // close() of descriptor 1 fails with EIO
    // Descriptors 3 to 9 left open to the program (on /dev/null), as shells
    // and service managers may leave them, so that its own start at 10.
    bool descriptors_inherited = false;
    // A run still going after this many seconds is ended with SIGKILL, as
    // is a FIFO reader of the harness's; no output is read past it.
    int deadline_seconds = hang_deadline_seconds;

    // Requests to the test library (fake_system_requests.hpp, which says
    // what each does and the value it takes), by name; an empty value asks
    // nothing. The harness itself asks for the clock, the log and the
    // listed draw, and standard_output::full_at_exit asks full_after_pause
    // of the last pause.
    long long clock; // clock_seconds
    std::map<std::string, std::string> requests;

    // Asks `request` of the test library, with `value`.
    run_setup& ask(const char* request, std::string value = "1")
    {
        requests[request] = std::move(value);
        return *this;
    }
};

// One call of sleep(), with what the working directory held at that moment.
struct pause_record {
    unsigned seconds = 0;
    int open_calibration_files = 0;
    bool camera1_held = false;       // by a descriptor that cannot write
    long long stdout_offset = 0;     // bytes of standard output written so far
    long long stderr_offset = 0;     // bytes of diagnostics written so far
    std::set<int> descriptors;       // the descriptors open
    long long open_files_limit = -1; // the soft RLIMIT_NOFILE; -1: none
    long peak_kib = 0;               // peak resident memory so far, in KiB
    std::string files;               // "name:size" (or "name:other"), sorted, comma-separated
};

// One call of fsync().
struct sync_record {
    int fd = -1;
    long long offset = 0; // where the descriptor's offset stood
};

struct run_result {
    int exit_status = -1; // -1 unless the program exited normally
    int killed_by = 0;    // the signal that ended it, if one did
    std::string echo;     // standard output, when it went to a file; what the reader read
    std::string diagnostics;
    std::vector<pause_record> pauses;
    std::vector<sync_record> syncs;
    std::string files_at_listed_draw;     // as pause_record::files, when the program drew listed_draw samples
    long long stdout_at_listed_draw = -1; // bytes of standard output written by then
    long long writes_at_listed_draw = -1; // writes the program made by then, of any descriptor
    bool timed_out = false;               // ended with SIGKILL at its deadline
    // What the reader read of each FIFO, with calibration_fifos.
    std::string camera1_read;
    std::string camera2_read;
};

// The whole of a file, as bytes.
std::string file_contents(const std::filesystem::path& path);

// `strings` as execve takes its arguments and environment: their words,
// then a null pointer. They must outlive it.
std::vector<char*> c_array(std::vector<std::string>& strings);

// Whether a run can have its /dev hidden here: that takes a private mount
// namespace, which only root may make, and /dev to be a mount point.
bool can_hide_dev();

// Puts an empty file system of its own on /dev, for this process and its
// children only. False where that cannot be done.
bool hide_dev();

// Puts an empty file system over /proc/self/fd, for this process only and
// what it executes, so that what its descriptors opened cannot be reached
// through /proc. False where that cannot be done.
bool hide_proc_fds();
bool can_hide_proc_fds();

// Whether this kernel lets a run's close() of descriptor 1 be made to fail
// (a seccomp filter); under an emulator or in some containers it does not.
bool can_fail_close_of_output();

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
