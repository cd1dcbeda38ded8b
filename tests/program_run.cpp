#include "program_run.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Each line of the log: "key=value" fields, separated by spaces.
std::vector<pause_record> read_pauses(const fs::path& log)
{
    std::vector<pause_record> pauses;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            const std::size_t equals = word.find('=');
            if (equals != std::string::npos)
                fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
        try {
            pause_record pause;
            pause.seconds = static_cast<unsigned>(std::stoul(fields.at("seconds")));
            pause.open_calibration_files = std::stoi(fields.at("open"));
            pause.stdout_offset = std::stoll(fields.at("stdout"));
            pause.peak_kib = std::stol(fields.at("peak_kib"));
            pause.files = fields.at("files");
            pauses.push_back(pause);
        } catch (const std::logic_error&) {
            throw std::runtime_error("unreadable pause record: " + line);
        }
    }
    return pauses;
}

// What a reader that goes away reads first: a few whole lines, as `head -n 3` does.
std::string read_lines(int fd, long lines)
{
    std::string text;
    std::array<char, 4096> buffer{};
    while (std::count(text.begin(), text.end(), '\n') < lines) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// The child's side of run(): only async-signal-safe calls until exec. What the
// tests rely on is set here, whatever the test runner passed on: the signals
// that failed writes raise have their default action, and none is blocked.
[[noreturn]] void start_program(const fs::path& work, const run_setup& setup, int out_fd, int err_fd,
                                char* const* argv, char* const* envp)
{
    sigset_t none;
    sigemptyset(&none);
    const rlimit file_size{static_cast<rlim_t>(setup.file_size_limit),
                           static_cast<rlim_t>(setup.file_size_limit)};
    const bool signals_ready = signal(SIGPIPE, SIG_DFL) != SIG_ERR && signal(SIGXFSZ, SIG_DFL) != SIG_ERR &&
                               sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
    const bool limit_ready = setup.file_size_limit == 0 || setrlimit(RLIMIT_FSIZE, &file_size) == 0;
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool in_ready =
        setup.input_closed ? close(STDIN_FILENO) == 0 : null_fd >= 0 && dup2(null_fd, STDIN_FILENO) >= 0;
    const bool ready = signals_ready && limit_ready && in_ready && chdir(work.c_str()) == 0 &&
                       dup2(err_fd, STDERR_FILENO) >= 0;
    bool out_ready = false;
    switch (setup.output) {
    case standard_output::file:
    case standard_output::full_at_exit:
    case standard_output::reader_leaves:
        out_ready = dup2(out_fd, STDOUT_FILENO) >= 0;
        break;
    case standard_output::full_device: {
        const int full_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        out_ready = full_fd >= 0 && dup2(full_fd, STDOUT_FILENO) >= 0;
        break;
    }
    case standard_output::closed:
        out_ready = close(STDOUT_FILENO) == 0;
        break;
    }
    if (ready && out_ready)
        execve(CALIBRATION_PROGRAM, argv, envp);
    _exit(127);
}

} // namespace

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
    const fs::path pause_log = root_ / "pauses";

    std::vector<std::string> arguments{CALIBRATION_PROGRAM};
    arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
    // The test's own environment, but for what the test sets here.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::string_view(*variable).rfind("CALIBRATION_TEST_", 0) != 0 &&
            std::string_view(*variable).rfind("LD_PRELOAD=", 0) != 0)
            environment.emplace_back(*variable);
    environment.emplace_back(std::string("LD_PRELOAD=") + TEST_PRELOAD);
    environment.emplace_back("CALIBRATION_TEST_CLOCK=" + std::to_string(setup.clock));
    environment.emplace_back("CALIBRATION_TEST_PAUSE_LOG=" + pause_log.string());
    if (setup.output == standard_output::full_at_exit)
        environment.emplace_back("CALIBRATION_TEST_FULL_AFTER_PAUSE=2");
    if (!setup.rand_script.empty())
        environment.emplace_back("CALIBRATION_TEST_RAND=" + setup.rand_script);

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

    const bool piped = setup.output == standard_output::reader_leaves;
    std::array<int, 2> pipe_ends{-1, -1};
    if (piped && pipe2(pipe_ends.data(), O_CLOEXEC) != 0)
        fail("pipe2");
    const int out_fd =
        piped ? pipe_ends[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0)
        fail("cannot create the output files");
    const pid_t child = fork();
    if (child == 0)
        start_program(work_, setup, out_fd, err_fd, argv.data(), envp.data());
    close(out_fd);
    close(err_fd);
    if (child < 0)
        fail("fork");
    run_result result;
    if (piped) {
        result.echo = read_lines(pipe_ends[0], 3);
        close(pipe_ends[0]);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        fail("waitpid");

    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.killed_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (!piped)
        result.echo = contents(out_path);
    result.diagnostics = contents(err_path);
    result.pauses = read_pauses(pause_log);
    return result;
}

std::optional<std::string> scratch_directory::file(const char* name) const
{
    const fs::path path = work_ / name;
    if (!fs::is_regular_file(fs::symlink_status(path)))
        return std::nullopt;
    return contents(path);
}
