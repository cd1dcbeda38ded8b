#include "program_run.hpp"

#include "fake_system_requests.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

struct run_log {
    std::vector<pause_record> pauses;
    std::vector<sync_record> syncs;
    std::string files_at_listed_draw;
    long long stdout_at_listed_draw = -1;
    long long writes_at_listed_draw = -1;
};

// "3,4,10" as a set of descriptors.
std::set<int> descriptor_set(const std::string& list)
{
    std::set<int> descriptors;
    std::istringstream numbers(list);
    for (std::string number; std::getline(numbers, number, ',');)
        descriptors.insert(std::stoi(number));
    return descriptors;
}

// Each line of the log: the event ("pause", "sync" or "draw"), then "key=value"
// fields, separated by spaces.
run_log read_log(const fs::path& log)
{
    run_log records;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string event;
        words >> event;
        std::map<std::string, std::string> fields;
        for (std::string word; words >> word;) {
            const std::size_t equals = word.find('=');
            if (equals != std::string::npos)
                fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
        try {
            if (event == "draw") {
                records.files_at_listed_draw = fields.at("files");
                records.stdout_at_listed_draw = std::stoll(fields.at("stdout"));
                records.writes_at_listed_draw = std::stoll(fields.at("writes"));
                continue;
            }
            if (event == "sync") {
                records.syncs.push_back({std::stoi(fields.at("fd")), std::stoll(fields.at("offset"))});
                continue;
            }
            pause_record pause;
            pause.seconds = static_cast<unsigned>(std::stoul(fields.at("seconds")));
            pause.open_calibration_files = std::stoi(fields.at("open"));
            pause.camera1_held = fields.at("camera1_held") == "1";
            pause.stdout_offset = std::stoll(fields.at("stdout"));
            pause.stderr_offset = std::stoll(fields.at("stderr"));
            pause.descriptors = descriptor_set(fields.at("descriptors"));
            pause.open_files_limit = std::stoll(fields.at("open_files_limit"));
            pause.peak_kib = std::stol(fields.at("peak_kib"));
            pause.files = fields.at("files");
            records.pauses.push_back(pause);
        } catch (const std::logic_error&) {
            throw std::runtime_error("unreadable log record: " + line);
        }
    }
    return records;
}

// The moment by which a run, and every child the harness starts for it,
// has ended.
using deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` has something to read or has hung up: false when the
// deadline comes first.
bool readable_by(int fd, deadline end)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (polled > 0)
            return true;
        if (polled < 0 && errno != EINTR)
            fail("poll");
    }
}

// What a reader that goes away reads first: a few whole lines, as `head -n 3` does.
std::string read_lines(int fd, long lines, deadline end)
{
    std::string text;
    std::array<char, 4096> buffer{};
    while (std::count(text.begin(), text.end(), '\n') < lines && readable_by(fd, end)) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// A reader to the end, or to the deadline.
std::string read_to_end(int fd, deadline end)
{
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t got = 0; readable_by(fd, end) && (got = read(fd, buffer.data(), buffer.size())) > 0;)
        text.append(buffer.data(), static_cast<std::size_t>(got));
    return text;
}

// A reader that reads nothing until the program has reported a failure on
// standard error, which its non-blocking writes meet once the pipe is full,
// or has gone away; then it reads to the end. However fast or slow the
// program runs, under an emulator too, its writes find the pipe full, and
// writing would work again right after the report.
std::string read_after_a_report(int fd, const fs::path& diagnostics, deadline end)
{
    for (std::error_code error;
         fs::file_size(diagnostics, error) == 0 && !error && std::chrono::steady_clock::now() < end;) {
        pollfd hung_up{fd, POLLIN, 0};
        if (poll(&hung_up, 1, 0) < 0 || (hung_up.revents & POLLHUP) != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return read_to_end(fd, end);
}

// close(1) fails with EIO from here on, in this process and in what it
// executes; every other call goes through. The filter reads the first
// argument's low word, which big-endian targets keep in the second half.
bool fail_close_of_output()
{
    constexpr std::uint32_t first_argument =
        offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    std::array<sock_filter, 6> filter{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDOUT_FILENO, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The last of the descriptors that descriptors_inherited leaves open.
constexpr int last_inherited_descriptor = 9;

// The child's side of run(): only async-signal-safe calls until exec. What the
// tests rely on is set here, whatever the test runner passed on: the signals
// that failed writes raise and the interrupt have their default action, and
// none is blocked.
[[noreturn]] void start_program(const fs::path& work, const run_setup& setup, int in_fd, int out_fd,
                                int err_fd, char* const* argv, char* const* envp)
{
    sigset_t none;
    sigemptyset(&none);
    const rlimit file_size{static_cast<rlim_t>(setup.file_size_limit),
                           static_cast<rlim_t>(setup.file_size_limit)};
    const bool signals_ready = signal(SIGPIPE, SIG_DFL) != SIG_ERR && signal(SIGXFSZ, SIG_DFL) != SIG_ERR &&
                               signal(SIGINT, SIG_DFL) != SIG_ERR &&
                               sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
    const bool limit_ready = setup.file_size_limit == 0 || setrlimit(RLIMIT_FSIZE, &file_size) == 0;
    if (setup.umask)
        (void)umask(*setup.umask);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool in_ready = setup.input_closed ? close(STDIN_FILENO) == 0
                          : in_fd >= 0       ? dup2(in_fd, STDIN_FILENO) >= 0
                                             : null_fd >= 0 && dup2(null_fd, STDIN_FILENO) >= 0;
    const bool err_ready = setup.error_closed
                               ? close(STDERR_FILENO) == 0
                               : dup2(setup.error_to_output ? out_fd : err_fd, STDERR_FILENO) >= 0;
    const bool ready = signals_ready && limit_ready && in_ready && err_ready && chdir(work.c_str()) == 0;
    bool out_ready = false;
    switch (setup.output) {
    case standard_output::file:
    case standard_output::named:
    case standard_output::full_at_exit:
    case standard_output::reader_leaves:
    case standard_output::pipe:
    case standard_output::fifo:
        out_ready = dup2(out_fd, STDOUT_FILENO) >= 0;
        break;
    case standard_output::stalled_reader:
        out_ready = dup2(out_fd, STDOUT_FILENO) >= 0 && fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK) == 0;
        break;
    case standard_output::closed:
        out_ready = close(STDOUT_FILENO) == 0;
        break;
    }
    // The program starts with the three standard descriptors alone, whatever
    // the test runner left open, or with 3 to 9 on /dev/null where the setup
    // asks for them; the limit of open files comes last, when this side
    // needs no more of them.
    (void)close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    bool inherited_ready = true;
    for (int fd = STDERR_FILENO + 1; setup.descriptors_inherited && fd <= last_inherited_descriptor; ++fd)
        // dup2 onto itself would leave /dev/null's own descriptor to close at exec.
        inherited_ready = inherited_ready && null_fd >= 0 &&
                          (fd == null_fd ? fcntl(fd, F_SETFD, 0) == 0 : dup2(null_fd, fd) == fd);
    const rlimit open_files{static_cast<rlim_t>(setup.open_files_limit),
                            static_cast<rlim_t>(setup.open_files_limit)};
    if (ready && out_ready && inherited_ready && (!setup.without_dev || hide_dev()) &&
        (!setup.without_proc_fds || hide_proc_fds()) &&
        (!setup.close_of_output_fails || fail_close_of_output()) &&
        (setup.open_files_limit == 0 || setrlimit(RLIMIT_NOFILE, &open_files) == 0))
        execve(argv[0], argv, envp);
    _exit(127);
}

// Where standard output goes: a pipe's write end, or a file opened as the shell would.
int output_descriptor(const run_setup& setup, const fs::path& work, const fs::path& own_file,
                      std::array<int, 2>& pipe_ends)
{
    switch (setup.output) {
    case standard_output::reader_leaves:
    case standard_output::stalled_reader:
    case standard_output::pipe:
        if (pipe2(pipe_ends.data(), O_CLOEXEC) != 0)
            fail("pipe2");
        return pipe_ends[1];
    case standard_output::fifo: {
        // The read end first, without waiting for a writer; then it waits for data as a pipe's does.
        const fs::path fifo = work / setup.output_name;
        if (mkfifo(fifo.c_str(), 0644) != 0)
            fail("mkfifo " + fifo.string());
        pipe_ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe_ends[0] < 0)
            fail("cannot open the FIFO " + fifo.string());
        pipe_ends[1] = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (pipe_ends[1] < 0 || fcntl(pipe_ends[0], F_SETFL, 0) != 0)
            fail("cannot open the FIFO " + fifo.string());
        return pipe_ends[1];
    }
    case standard_output::named:
        if (setup.output_read_only)
            return open((work / setup.output_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (setup.output_read_write)
            return open((work / setup.output_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        return open((work / setup.output_name).c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC | (setup.output_appends ? O_APPEND : O_TRUNC), 0644);
    case standard_output::file:
    case standard_output::full_at_exit:
    case standard_output::closed:
        break;
    }
    return open(own_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Makes both calibration files FIFOs in `work` and starts a reader that reads
// camera 1's to its end into cam1-read in `root`, then camera 2's into
// cam2-read, as `cat cam1_callibration.txt >a; cat cam2_callibration.txt >b`
// would. Returns its process id.
pid_t start_fifo_reader(const fs::path& work, const fs::path& root)
{
    for (const char* name : {camera1_file, camera2_file})
        if (mkfifo((work / name).c_str(), 0644) != 0)
            fail("mkfifo " + (work / name).string());
    const std::string fifos[] = {(work / camera1_file).string(), (work / camera2_file).string()};
    const std::string copies[] = {(root / "cam1-read").string(), (root / "cam2-read").string()};
    const pid_t reader = fork();
    if (reader < 0)
        fail("fork");
    if (reader == 0) {
        for (int file = 0; file < 2; ++file) {
            const int in = open(fifos[file].c_str(), O_RDONLY);
            const int out = open(copies[file].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0)
                _exit(1);
            std::array<char, 4096> buffer{};
            for (ssize_t got = 0; (got = read(in, buffer.data(), buffer.size())) > 0;)
                if (write(out, buffer.data(), static_cast<std::size_t>(got)) != got)
                    _exit(1);
            close(in);
            close(out);
        }
        _exit(0);
    }
    return reader;
}

// Waits for `child` to end, until the deadline at most, doing `meanwhile`
// as it waits; false when it was ended there, with SIGKILL.
bool wait_for(pid_t child, deadline end, int& status, void (*meanwhile)(const fs::path&) = nullptr,
              const fs::path& work = {})
{
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            return true;
        if (ended < 0)
            fail("waitpid");
        if (std::chrono::steady_clock::now() >= end) {
            (void)kill(child, SIGKILL);
            if (waitpid(child, &status, 0) != child)
                fail("waitpid");
            return false;
        }
        if (meanwhile != nullptr)
            meanwhile(work);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Once the program has ended, its FIFO reader has nothing more to read, but
// it may still wait in open() for a writer of a file that the program never
// opened (a program that does nothing opens none). A writer of the
// harness's own, which writes nothing, lets it through to that file's end,
// as often as it takes, until the reader ends or the deadline ends it.
void let_the_fifo_reader_through(const fs::path& work)
{
    for (const char* name : {camera1_file, camera2_file}) {
        const int writer = open((work / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            close(writer);
    }
}

} // namespace

std::vector<char*> c_array(std::vector<std::string>& strings)
{
    std::vector<char*> words;
    words.reserve(strings.size() + 1);
    for (std::string& text : strings)
        words.push_back(text.data());
    words.push_back(nullptr);
    return words;
}

// Read straight into a string of the file's size, as a run's outputs are
// large: a string stream would copy them twice over as it grows.
std::string file_contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::error_code unknown;
    const std::uintmax_t size = fs::file_size(path, unknown);
    std::string text(unknown ? 0 : static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Whatever the size did not tell, as of a file that grew meanwhile.
    if (in) {
        std::ostringstream rest;
        rest << in.rdbuf();
        text += rest.str();
    }
    return text;
}

scratch_directory::scratch_directory()
{
    std::string name = (fs::temp_directory_path() / "calibration-test-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr)
        fail("mkdtemp");
    root_ = name;
    work_ = root_ / "work";
    fs::create_directory(work_);
}

scratch_directory::~scratch_directory()
{
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

run_result scratch_directory::run(const run_setup& setup) const
{
    const fs::path out_path = root_ / "stdout";
    const fs::path err_path = root_ / "stderr";
    const fs::path log_path = root_ / "log";

    const std::string preload = std::string("LD_PRELOAD=") + TEST_PRELOAD +
                                (setup.stdbuf_output.empty() ? "" : std::string(" ") + stdbuf_library);
    // Under an emulator, the program is its argument, and the test library is
    // preloaded in the emulated process alone: the emulator is a program of
    // this machine's, which could not load it.
#ifdef CALIBRATION_EMULATOR
    std::vector<std::string> arguments{CALIBRATION_EMULATOR};
    arguments.insert(arguments.end(), {"-E", preload, CALIBRATION_PROGRAM});
#else
    std::vector<std::string> arguments{CALIBRATION_PROGRAM};
#endif
    arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
    // The test's own environment, but for what the test sets here.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::string_view(*variable).rfind("CALIBRATION_TEST_", 0) != 0 &&
            std::string_view(*variable).rfind("LD_PRELOAD=", 0) != 0)
            environment.emplace_back(*variable);
#ifndef CALIBRATION_EMULATOR
    environment.push_back(preload);
#endif
    // What the test library is asked to do (fake_system_requests.hpp).
    std::map<std::string, std::string> requests = setup.requests;
    requests[fake_system::clock_seconds] = std::to_string(setup.clock);
    requests[fake_system::log_file] = log_path.string();
    requests[fake_system::list_at_draw] = std::to_string(listed_draw);
    if (setup.output == standard_output::full_at_exit)
        requests[fake_system::full_after_pause] = "2";
    if (!setup.stdbuf_output.empty())
        environment.push_back("_STDBUF_O=" + setup.stdbuf_output);
    for (const auto& [variable, value] : requests)
        if (!value.empty())
            environment.push_back(std::string(variable).append("=").append(value));

    const std::vector<char*> argv = c_array(arguments);
    const std::vector<char*> envp = c_array(environment);

    const deadline end = std::chrono::steady_clock::now() + std::chrono::seconds(setup.deadline_seconds);
    const pid_t reader = setup.calibration_fifos ? start_fifo_reader(work_, root_) : 0;
    std::array<int, 2> pipe_ends{-1, -1};
    const int out_fd = output_descriptor(setup, work_, out_path, pipe_ends);
    // Standard input, where it is not /dev/null: the read end of a pipe
    // whose write end is closed at once, or a file of the working directory
    // (a FIFO opened without waiting for a writer).
    int in_fd = -1;
    if (setup.input_a_pipe) {
        std::array<int, 2> input_ends{-1, -1};
        if (pipe2(input_ends.data(), O_CLOEXEC) != 0)
            fail("pipe2");
        close(input_ends[1]);
        in_fd = input_ends[0];
    } else if (!setup.input_name.empty() && setup.input_path_only) {
        const fs::path input = work_ / setup.input_name;
        in_fd = open(input.c_str(), O_PATH | O_CLOEXEC);
        if (in_fd < 0)
            fail("cannot open " + input.string());
    } else if (!setup.input_name.empty()) {
        const fs::path input = work_ / setup.input_name;
        in_fd = open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (in_fd < 0 || fcntl(in_fd, F_SETFL, 0) != 0)
            fail("cannot open " + input.string());
    }
    const fs::path diagnostics_path = setup.error_name.empty() ? err_path : work_ / setup.error_name;
    const int err_fd = open(diagnostics_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0)
        fail("cannot create the output files");
    const pid_t child = fork();
    if (child == 0)
        start_program(work_, setup, in_fd, out_fd, err_fd, argv.data(), envp.data());
    if (in_fd >= 0)
        close(in_fd);
    close(out_fd);
    close(err_fd);
    if (child < 0)
        fail("fork");
    run_result result;
    if (setup.output == standard_output::reader_leaves)
        result.echo = read_lines(pipe_ends[0], 3, end);
    else if (setup.output == standard_output::stalled_reader)
        result.echo = read_after_a_report(pipe_ends[0], diagnostics_path, end);
    else if (setup.output == standard_output::pipe || setup.output == standard_output::fifo)
        result.echo = read_to_end(pipe_ends[0], end);
    if (pipe_ends[0] >= 0)
        close(pipe_ends[0]);
    int status = 0;
    result.timed_out = !wait_for(child, end, status);
    if (reader > 0) {
        int reader_status = 0;
        (void)wait_for(reader, end, reader_status, let_the_fifo_reader_through, work_);
        result.camera1_read = file_contents(root_ / "cam1-read");
        result.camera2_read = file_contents(root_ / "cam2-read");
    }

    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.killed_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (setup.output == standard_output::file || setup.output == standard_output::full_at_exit)
        result.echo = file_contents(out_path);
    result.diagnostics = file_contents(diagnostics_path);
    run_log log = read_log(log_path);
    result.pauses = std::move(log.pauses);
    result.syncs = std::move(log.syncs);
    result.files_at_listed_draw = std::move(log.files_at_listed_draw);
    result.stdout_at_listed_draw = log.stdout_at_listed_draw;
    result.writes_at_listed_draw = log.writes_at_listed_draw;
    return result;
}

std::optional<std::string> scratch_directory::file(const char* name) const
{
    const fs::path path = work_ / name;
    if (!fs::is_regular_file(fs::symlink_status(path)))
        return std::nullopt;
    return file_contents(path);
}

// An empty file system on /dev, seen by this process and its children only:
// /dev is made private first, or the new mount would spread to the mount
// namespace of the test's parent. That takes /dev to be a mount point.
bool hide_dev()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("calibration-test", "/dev", "tmpfs", 0, nullptr) == 0;
}

// /proc/self is this process's own directory, which stays its own through exec.
bool hide_proc_fds()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("calibration-test", "/proc/self/fd", "tmpfs", 0, nullptr) == 0;
}

namespace {

// Whether `step` succeeds in a child of this process, which it cannot change.
bool succeeds_in_a_child(bool (*step)())
{
    const pid_t child = fork();
    if (child == 0)
        _exit(step() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool can_fail_close_of_output()
{
    return succeeds_in_a_child([] {
        const int null_fd = open("/dev/null", O_WRONLY);
        return null_fd >= 0 && dup2(null_fd, STDOUT_FILENO) >= 0 && fail_close_of_output() &&
               close(STDOUT_FILENO) == -1 && errno == EIO;
    });
}

bool can_hide_dev()
{
    return succeeds_in_a_child(hide_dev);
}

bool can_hide_proc_fds()
{
    return succeeds_in_a_child(hide_proc_fds);
}
