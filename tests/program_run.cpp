/*
 * Runs the calibration program as a child process in a scratch directory and gathers what it
 * leaves behind. The parent prepares arguments, environment and output descriptors, then forks;
 * the child adjusts signals, limits and standard descriptors before it executes the program. The
 * parent meanwhile drains the pipe, if there is one, then waits, and only then reads the output
 * files and the log into one result. Failures of the parent's own set-up are thrown, while
 * failures in the child show up as exit status 127.
 */
#include "program_run.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does;
// scratch_directory::file() therefore checks that the file is there first.
std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes the reason from errno, so it must follow the failed call with nothing between them that
// could change errno.
[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

struct run_log {
    std::vector<pause_record> pauses;
    std::string files_at_listed_draw;
};

// Each line of the log: the event ("pause" or "draw"), then "key=value"
// fields, separated by spaces.
run_log read_log(const fs::path& log)
{
    // A log that does not exist yields no pauses and an empty listing rather than an error.
    run_log records;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string event;
        words >> event;
        std::map<std::string, std::string> fields;
        for (std::string word; words >> word;) {
            // Split at the first equals sign, so a value may hold more of them:
            // "files=cam1_callibration.txt:0" gives the key "files" and the value
            // "cam1_callibration.txt:0". Words without one are skipped.
            const std::size_t equals = word.find('=');
            if (equals != std::string::npos)
                fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
        try {
            // A draw record carries only the listing and makes no pause; if there were several,
            // the last would win.
            if (event == "draw") {
                records.files_at_listed_draw = fields.at("files");
                continue;
            }
            pause_record pause;
            pause.seconds = static_cast<unsigned>(std::stoul(fields.at("seconds")));
            pause.open_calibration_files = std::stoi(fields.at("open"));
            pause.stdout_offset = std::stoll(fields.at("stdout"));
            pause.stderr_offset = std::stoll(fields.at("stderr"));
            pause.peak_kib = std::stol(fields.at("peak_kib"));
            pause.files = fields.at("files");
            records.pauses.push_back(pause);
        } catch (const std::logic_error&) {
            throw std::runtime_error("unreadable log record: " + line);
        }
    }
    return records;
}

// What a reader that goes away reads first: a few whole lines, as `head -n 3` does.
std::string read_lines(int fd, long lines)
{
    std::string text;
    std::array<char, 4096> buffer{};
    // Counts whole lines but reads whole blocks, so the text may run past the last line asked for.
    // End of file or an error ends it early with what has come so far.
    while (std::count(text.begin(), text.end(), '\n') < lines) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// A reader far slower than the program, to the end: a non-blocking writer
// soon finds the pipe full.
std::string read_slowly(int fd)
{
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t got = 0; (got = read(fd, buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
        // At most 4096 bytes a millisecond: an echo of 72,000,000 bytes takes at least 17,579
        // reads, so more than 17 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return text;
}

// An empty file system on /dev, seen by this process and its children only:
// /dev is made private first, or the new mount would spread to the mount
// namespace of the test's parent. That takes /dev to be a mount point.
bool hide_dev()
{
    // Each step runs only if the one before it succeeded, so a failed unshare never leads to a
    // mount over the /dev that the test itself uses.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("calibration-test", "/dev", "tmpfs", 0, nullptr) == 0;
}

// The child's side of run(): only async-signal-safe calls until exec. What the
// tests rely on is set here, whatever the test runner passed on: the signals
// that failed writes raise and the interrupt have their default action, and
// none is blocked.
[[noreturn]] void start_program(const fs::path& work, const run_setup& setup, int out_fd, int err_fd,
                                char* const* argv, char* const* envp)
{
    sigset_t none;
    sigemptyset(&none);
    const rlimit file_size{static_cast<rlim_t>(setup.file_size_limit),
                           static_cast<rlim_t>(setup.file_size_limit)};
    // Ignored signals and the signal mask survive exec, so without this the program would inherit
    // them from the test runner.
    const bool signals_ready = signal(SIGPIPE, SIG_DFL) != SIG_ERR && signal(SIGXFSZ, SIG_DFL) != SIG_ERR &&
                               signal(SIGINT, SIG_DFL) != SIG_ERR &&
                               sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
    // A limit of 0 means that none is set, not that files must stay empty.
    const bool limit_ready = setup.file_size_limit == 0 || setrlimit(RLIMIT_FSIZE, &file_size) == 0;
    // Opened before hide_dev() can take /dev/null away. Close-on-exec drops this descriptor at
    // exec, while the copy that dup2 makes does not carry the flag.
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool in_ready =
        setup.input_closed ? close(STDIN_FILENO) == 0 : null_fd >= 0 && dup2(null_fd, STDIN_FILENO) >= 0;
    const bool err_ready = setup.error_closed ? close(STDERR_FILENO) == 0 : dup2(err_fd, STDERR_FILENO) >= 0;
    const bool ready = signals_ready && limit_ready && in_ready && err_ready && chdir(work.c_str()) == 0;
    bool out_ready = false;
    switch (setup.output) {
    case standard_output::file:
    case standard_output::named:
    case standard_output::full_at_exit:
    case standard_output::reader_leaves:
        out_ready = dup2(out_fd, STDOUT_FILENO) >= 0;
        break;
    case standard_output::slow_reader:
        // The flag belongs to the pipe's write end alone, so the parent's reads still block and
        // wait for data.
        out_ready = dup2(out_fd, STDOUT_FILENO) >= 0 && fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK) == 0;
        break;
    case standard_output::closed:
        out_ready = close(STDOUT_FILENO) == 0;
        break;
    }
    if (ready && out_ready && (!setup.without_dev || hide_dev()))
        execve(CALIBRATION_PROGRAM, argv, envp);
    // Reached when a step or the exec failed. _exit, unlike exit, neither runs the test's exit
    // handlers nor flushes the stdio buffers that fork copied.
    _exit(127);
}

// Where standard output goes: a pipe's write end, or a file opened as the shell would.
int output_descriptor(const run_setup& setup, const fs::path& work, const fs::path& own_file,
                      std::array<int, 2>& pipe_ends)
{
    switch (setup.output) {
    case standard_output::reader_leaves:
    case standard_output::slow_reader:
        if (pipe2(pipe_ends.data(), O_CLOEXEC) != 0)
            fail("pipe2");
        return pipe_ends[1];
    case standard_output::named:
        // An absolute name replaces the directory in this join: work / "/dev/null" is "/dev/null",
        // while a plain name lands in the work directory.
        return open((work / setup.output_name).c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC | (setup.output_appends ? O_APPEND : O_TRUNC), 0644);
    case standard_output::file:
    case standard_output::full_at_exit:
    case standard_output::closed:
        break;
    }
    return open(own_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

} // namespace

scratch_directory::scratch_directory()
{
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and the name is
    // complete only after the call.
    std::string name = (fs::temp_directory_path() / "calibration-test-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr)
        fail("mkdtemp");
    root_ = name;
    // The captured output and the log stay in the root, beside the work directory, so they never
    // mix with the files the program makes there.
    work_ = root_ / "work";
    fs::create_directory(work_);
}

scratch_directory::~scratch_directory()
{
    // Passing an error code keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

run_result scratch_directory::run(const run_setup& setup) const
{
    const fs::path out_path = root_ / "stdout";
    const fs::path err_path = root_ / "stderr";
    const fs::path log_path = root_ / "log";

    std::vector<std::string> arguments{CALIBRATION_PROGRAM};
    arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
    // The test's own environment, but for what the test sets here.
    std::vector<std::string> environment;
    // Inherited settings are dropped so that none can stand beside, or in place of, those added
    // below. Searching with rfind from position 0 matches only at the start of the variable.
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::string_view(*variable).rfind("CALIBRATION_TEST_", 0) != 0 &&
            std::string_view(*variable).rfind("LD_PRELOAD=", 0) != 0)
            environment.emplace_back(*variable);
    environment.emplace_back(std::string("LD_PRELOAD=") + TEST_PRELOAD);
    environment.emplace_back("CALIBRATION_TEST_CLOCK=" + std::to_string(setup.clock));
    environment.emplace_back("CALIBRATION_TEST_LOG=" + log_path.string());
    environment.emplace_back("CALIBRATION_TEST_LIST_AT_DRAW=" + std::to_string(listed_draw));
    if (setup.output == standard_output::full_at_exit)
        environment.emplace_back("CALIBRATION_TEST_FULL_AFTER_PAUSE=2");
    if (setup.interrupt_at_first_pause)
        environment.emplace_back("CALIBRATION_TEST_INTERRUPT_AT_PAUSE=1");
    if (setup.file_fault_at != 0)
        environment.emplace_back("CALIBRATION_TEST_FILE_FAULT_AT=" + std::to_string(setup.file_fault_at));
    if (!setup.rand_script.empty())
        environment.emplace_back("CALIBRATION_TEST_RAND=" + setup.rand_script);

    // The pointers refer to the strings' own storage, so neither vector may change from here until
    // exec. Built before the fork, because allocating memory is not allowed in the child.
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> result;
        result.reserve(strings.size() + 1);
        for (std::string& s : strings)
            result.push_back(s.data());
        result.push_back(nullptr);
        return result;
    };
    const std::vector<char*> argv = pointers(arguments);
    const std::vector<char*> envp = pointers(environment);

    std::array<int, 2> pipe_ends{-1, -1};
    const int out_fd = output_descriptor(setup, work_, out_path, pipe_ends);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0)
        fail("cannot create the output files");
    const pid_t child = fork();
    if (child == 0)
        start_program(work_, setup, out_fd, err_fd, argv.data(), envp.data());
    // The parent must give up its copy of the pipe's write end, or read_slowly() would never see
    // the end of the output.
    close(out_fd);
    close(err_fd);
    if (child < 0)
        fail("fork");
    run_result result;
    // Pipes are read before waitpid: a program blocked on a full pipe would never exit, and the
    // two would wait for each other.
    if (setup.output == standard_output::reader_leaves)
        result.echo = read_lines(pipe_ends[0], 3);
    else if (setup.output == standard_output::slow_reader)
        result.echo = read_slowly(pipe_ends[0]);
    // For reader_leaves this is the moment the reader goes: later writes by the program fail, as
    // no read end is left open.
    if (pipe_ends[0] >= 0)
        close(pipe_ends[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        fail("waitpid");

    // Exactly one of the two tells how the run ended: an interrupt gives exit status -1 and
    // killed_by SIGINT, a normal end its status and killed_by 0.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.killed_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (setup.output == standard_output::file || setup.output == standard_output::full_at_exit)
        result.echo = contents(out_path);
    result.diagnostics = contents(err_path);
    run_log log = read_log(log_path);
    result.pauses = std::move(log.pauses);
    result.files_at_listed_draw = std::move(log.files_at_listed_draw);
    return result;
}

std::optional<std::string> scratch_directory::file(const char* name) const
{
    const fs::path path = work_ / name;
    // symlink_status does not follow links, so a symbolic link gives no text even where it leads
    // to a regular file; nor does a FIFO or a missing name.
    if (!fs::is_regular_file(fs::symlink_status(path)))
        return std::nullopt;
    return contents(path);
}

bool can_hide_dev()
{
    // Tried in a child, because a new mount namespace would otherwise stay with the test process
    // for all its later runs. A failed fork counts as no.
    const pid_t child = fork();
    if (child == 0)
        _exit(hide_dev() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
