// The test library does what each request says (fake_system_requests.hpp).
// A probe of the suite's own (support/fake_system_probe.cpp), run with the
// library preloaded, makes the calls that a request changes, one row a
// request. A request that stops doing what it says fails here first, not
// only in the tests of the program that rely on it.
#include "support/fake_system_requests.hpp"
#include "support/program_run.hpp"
#include "support/sanitized.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// What a probe run left: what it said, one line a step, its log, the names
// in its directory, and the signal that ended it, if one did.
struct probe_result {
    std::string said;
    std::string log;
    int killed_by = 0;
};

// Runs the probe in a directory of its own with `request` set to `value`
// (nothing asked if `request` is null), and the steps given.
probe_result run_probe(const char* request, const std::string& value, const std::vector<std::string>& steps)
{
    std::string root_name = (fs::temp_directory_path() / "calibration-probe-XXXXXX").string();
    if (mkdtemp(root_name.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    const fs::path root = root_name;
    const fs::path work = root / "work";
    fs::create_directory(work);

    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::string_view(*variable).rfind("CALIBRATION_TEST_", 0) != 0 &&
            std::string_view(*variable).rfind("LD_PRELOAD=", 0) != 0)
            environment.emplace_back(*variable);
    environment.push_back(std::string("LD_PRELOAD=") + TEST_PRELOAD);
    environment.push_back(std::string(fake_system::log_file) + "=" + (root / "log").string());
    if (request != nullptr)
        environment.push_back(std::string(request) + "=" + value);
    std::vector<std::string> arguments{FAKE_SYSTEM_PROBE};
    arguments.insert(arguments.end(), steps.begin(), steps.end());
    const std::vector<char*> argv = c_array(arguments);
    const std::vector<char*> envp = c_array(environment);
    const std::string said_path = (root / "said").string();
    const std::string output_path = (root / "stdout").string();

    const pid_t child = fork();
    if (child == 0) {
        // The probe gets descriptors 0 to 2, and no other: /dev/null takes
        // 0 itself where it is closed.
        const int nothing = open("/dev/null", O_RDONLY);
        const int said = open(said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (nothing >= 0 && said > STDERR_FILENO && output > STDERR_FILENO &&
            dup2(nothing, STDIN_FILENO) >= 0 && dup2(said, STDERR_FILENO) >= 0 &&
            dup2(output, STDOUT_FILENO) >= 0 && close_range(STDERR_FILENO + 1, ~0U, 0) == 0 &&
            signal(SIGINT, SIG_DFL) != SIG_ERR && chdir(work.c_str()) == 0)
            execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        throw std::runtime_error("cannot run the probe");
    probe_result result;
    result.said = file_contents(said_path);
    result.log = file_contents(root / "log");
    result.killed_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return result;
}

constexpr char camera1[] = "cam1_callibration.txt";

// One request, the probe's steps, what it must say to them, and what its
// log must hold.
struct request_case {
    const char* name;
    const char* request; // nullptr: nothing asked, the calls as the C library makes them
    const char* value;
    std::vector<std::string> steps;
    const char* said;
    const char* logged = ""; // a line the log must hold, if any
    int killed_by = 0;
};

// With the sanitizers, the program's own allocator comes before the test
// library's, which then cannot take memory away.
const char* const no_memory_from_the_start =
    addresses_sanitized ? "memory\nmemory\n" : "null ENOMEM\nbad_alloc\n";
const char* const no_memory_after_a_pause =
    addresses_sanitized ? "memory\n0\nmemory\n" : "memory\n0\nnull ENOMEM\n";

const request_case request_cases[] = {
    {"NothingAsked",
     nullptr,
     "",
     {"isatty", "malloc", "proc:cam1_callibration.txt", "write:cam1_callibration.txt:100"},
     "0\nmemory\nsame\n100\n"},
    {"ClockSeconds", fake_system::clock_seconds, "1766400000", {"time"}, "1766400000\n"},
    {"SleepLogsThePause", nullptr, "", {"stdout:7", "sleep"}, "7\n0\n", "pause seconds=5 "},
    // What a pause records of the descriptors: camera 1's file held by a
    // mere path, by a writer only, or a path held to another file; the
    // descriptors themselves and their limit.
    {"PauseSeesAPathHoldCamera1",
     nullptr,
     "",
     {"write:cam1_callibration.txt:1", "close:cam1_callibration.txt", "hold:cam1_callibration.txt", "sleep"},
     "1\n0\n0\n0\n",
     " open=0 camera1_held=1 "},
    {"PauseSeesAWriterHoldNothing",
     nullptr,
     "",
     {"write:cam1_callibration.txt:1", "sleep"},
     "1\n0\n",
     " open=1 camera1_held=0 "},
    {"PauseSeesAPathToAnotherFileHoldNothing",
     nullptr,
     "",
     {"write:cam1_callibration.txt:1", "close:cam1_callibration.txt", "write:other:1", "close:other",
      "hold:other", "sleep"},
     "1\n0\n1\n0\n0\n0\n",
     " open=0 camera1_held=0 "},
    {"PauseListsTheDescriptorsAndTheirLimit",
     nullptr,
     "",
     {"hold:.", "limit:64", "sleep"},
     "0\n0\n0\n",
     " descriptors=0,1,2,3 open_files_limit=64 "},
    // The C library's own rand, never seeded, draws as if seeded with 1.
    // Every write from the first draw on counts: standard output's, and
    // each line that the probe says.
    {"ListAtDraw",
     fake_system::list_at_draw,
     "3",
     {"stdout:3", "rand", "stdout:4", "rand", "rand"},
     "3\n1804289383\n4\n846930886\n1681692777\n",
     "draw number=3 stdout=7 writes=4 "},
    {"RandValues", fake_system::rand_values, "7,9", {"rand", "rand", "rand"}, "7\n9\n7\n"},
    {"FullAfterPause",
     fake_system::full_after_pause,
     "1",
     {"stdout:10", "sleep", "stdout:10"},
     "10\n0\n-1 ENOSPC\n"},
    {"InterruptAtPause", fake_system::interrupt_at_pause, "1", {"sleep", "time"}, "", "", SIGINT},
    {"NoMemoryFromTheStart",
     fake_system::no_memory_after_pause,
     "0",
     {"malloc", "new"},
     no_memory_from_the_start},
    {"NoMemoryAfterThePause",
     fake_system::no_memory_after_pause,
     "1",
     {"malloc", "sleep", "malloc"},
     no_memory_after_a_pause},
    // Standard output only: standard error is the probe's file.
    {"OutputATerminal", fake_system::output_a_terminal, "1", {"isatty", "isatty:2"}, "1\n0\n"},
    // Only a calibration file's writes count.
    {"FileFaultAt",
     fake_system::file_fault_at,
     "2",
     {"write:other:100", "write:cam1_callibration.txt:100", "write:cam1_callibration.txt:100",
      "write:cam2_callibration.txt:100"},
     "100\n100\n50\n-1 ENOSPC\n"},
    // An error that the C library has no name for, as some file systems return.
    {"FileFaultAtWithItsError",
     fake_system::file_fault_at,
     "1:524",
     {"write:cam1_callibration.txt:100", "write:cam1_callibration.txt:100"},
     "50\n-1 524\n"},
    {"StalledFile",
     fake_system::stalled_file,
     camera1,
     {"write:cam1_callibration.txt:1500", "write:cam1_callibration.txt:1500",
      "write:cam1_callibration.txt:10", "write:other:10"},
     "1500\n500\n0\n10\n"},
    {"StatusFault",
     fake_system::status_fault,
     camera1,
     {"fstat:cam1_callibration.txt", "fstat:other"},
     "-1 EIO\n0\n"},
    {"AccessModeFault",
     fake_system::access_mode_fault,
     camera1,
     {"mode:cam1_callibration.txt", "mode:other"},
     "-1 EIO\n0\n"},
    {"SyncFault",
     fake_system::sync_fault,
     camera1,
     {"fsync:cam1_callibration.txt", "fsync:other"},
     "-1 EIO\n0\n"},
    {"SyncUnsupported",
     fake_system::sync_unsupported,
     camera1,
     {"fsync:cam1_callibration.txt"},
     "-1 EINVAL\n"},
    {"CloseFault",
     fake_system::close_fault,
     camera1,
     {"close:cam1_callibration.txt", "close:other"},
     "-1 EIO\n0\n"},
    {"ProcAbsent", fake_system::proc_fds, "absent", {"proc:cam1_callibration.txt"}, "-1 ENOENT\n"},
    {"ProcGivesAnotherFile", fake_system::proc_fds, "other", {"proc:cam1_callibration.txt"}, "another\n"},
    {"ProcGivesItsNumberElsewhere",
     fake_system::proc_fds,
     "elsewhere",
     {"proc:cam1_callibration.txt"},
     "same inode, another device\n"},
    {"NoPathOpens", fake_system::no_path_opens, "1", {"path:."}, "-1 EACCES\n"},
    // Camera 2's file takes camera 1's numbers where nothing holds camera 1's, and not where a path does.
    {"ReplaceCamera1",
     fake_system::replace_camera1,
     "1",
     {"write:cam1_callibration.txt:1", "close:cam1_callibration.txt", "mark:cam1_callibration.txt", "sleep",
      "list", "marked:cam2_callibration.txt"},
     "1\n0\n0\n0\ncam2_callibration.txt\nsame\n"},
    {"ReplaceCamera1WhileHeld",
     fake_system::replace_camera1,
     "1",
     {"write:cam1_callibration.txt:1", "close:cam1_callibration.txt", "mark:cam1_callibration.txt",
      "hold:cam1_callibration.txt", "sleep", "marked:cam2_callibration.txt"},
     "1\n0\n0\n0\n0\nanother\n"},
};

void PrintTo(const request_case& request, std::ostream* out)
{
    *out << request.name;
}

class Request : public ::testing::TestWithParam<request_case> {};

} // namespace

TEST_P(Request, DoesWhatItSays)
{
    const request_case& request = GetParam();
    const probe_result result = run_probe(request.request, request.value, request.steps);

    EXPECT_EQ(result.killed_by, request.killed_by);
    EXPECT_EQ(result.said, request.said);
    EXPECT_NE(result.log.find(request.logged), std::string::npos) << "the log: " << result.log;
}

INSTANTIATE_TEST_SUITE_P(TestLibrary, Request, ::testing::ValuesIn(request_cases),
                         [](const ::testing::TestParamInfo<request_case>& param_info) {
                             return param_info.param.name;
                         });

// Every request that fake_system_requests.hpp lists has a row above; the
// log file is every row's.
TEST(TestLibrary, EveryRequestHasARow)
{
    const std::string header =
        file_contents(fs::path(CALIBRATION_SOURCE_DIR) / "tests" / "support" / "fake_system_requests.hpp");
    const std::regex request(R"re(inline constexpr char \w+\[\] = "(CALIBRATION_TEST_\w+)";)re");
    std::vector<std::string> listed;
    for (auto match = std::sregex_iterator(header.begin(), header.end(), request);
         match != std::sregex_iterator(); ++match)
        listed.push_back((*match)[1]);
    ASSERT_FALSE(listed.empty()) << "fake_system_requests.hpp lists no request";
    for (const std::string& variable : listed) {
        const bool has_a_row =
            variable == fake_system::log_file ||
            std::any_of(std::begin(request_cases), std::end(request_cases), [&](const request_case& row) {
                return row.request != nullptr && variable == row.request;
            });
        EXPECT_TRUE(has_a_row) << variable << " has no row";
    }
}
