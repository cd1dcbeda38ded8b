// Every diagnostic that the program prints is one that the manual page's
// DIAGNOSTICS lists, and every one listed there is one it prints: one row a
// diagnostic, with a run that prints it. A diagnostic changed in the program
// alone fails here, naming the manual page.
#include "support/fake_system_requests.hpp"
#include "support/program_run.hpp"
#include "support/shared_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// One row of the table that both tests below read: the parameterised test runs it, the other
// compares only its listed text with the manual page.
struct diagnostic_case {
    const char* name;
    // The line as DIAGNOSTICS lists it (the general form, for a failure of
    // the system's own, with "what" and "reason").
    const char* listed;
    // The line the run prints.
    const char* printed;
    // Called before the program starts, with the directory the run works in and the setup it is
    // given: a row changes either or both. An exception thrown here fails that row's test.
    std::function<void(const fs::path& work, run_setup& setup)> prepare;
};

// In the first row the two texts differ: the page gives the general form, while the run fills in
// the file's name and the system's text. /dev/full is a character device, so taken() lets it
// through and open() doesn't truncate it; the failure comes later, from a write.
const diagnostic_case diagnostic_cases[] = {
    {"AFailedWrite", "calibration: what: reason",
     "calibration: cam1_callibration.txt: No space left on device",
     [](const fs::path& w, run_setup&) { fs::create_symlink("/dev/full", w / camera1_file); }},
    {"AReaderThatLeaves", "calibration: standard output: Broken pipe",
     "calibration: standard output: Broken pipe",
     [](const fs::path&, run_setup& s) { s.output = standard_output::reader_leaves; }},
    {"AnOutputWhoseStatusCannotBeRead",
     "calibration: cam1_callibration.txt: cannot tell whether it is standard output: Input/output error",
     "calibration: cam1_callibration.txt: cannot tell whether it is standard output: Input/output error",
     [](const fs::path&, run_setup& s) {
         // The echo goes to a file of its own, so taken() finds a descriptor that may write, and
         // then fails to read its status before any comparison can be made.
         s.output = standard_output::named;
         s.output_name = "echo";
         s.ask(fake_system::status_fault, "echo");
     }},
    {"AnInputWhoseStatusCannotBeRead",
     "calibration: cam2_callibration.txt: cannot tell whether it is standard input: Input/output error",
     "calibration: cam2_callibration.txt: cannot tell whether it is standard input: Input/output error",
     [](const fs::path& w, run_setup& s) {
         // taken() looks at standard input only when the file to be written is a pipe or FIFO, so
         // a regular file here would never reach this diagnostic.
         if (mkfifo((w / camera2_file).c_str(), 0644) != 0)
             throw std::runtime_error("cannot make the FIFO");
         // A second name for the same inode; the FIFO has to exist before it can be linked.
         fs::create_hard_link(w / camera2_file, w / "input");
         s.input_name = "input";
         s.ask(fake_system::status_fault, "input");
     }},
    {"AnOutputWhoseAccessModeCannotBeRead",
     "calibration: cam1_callibration.txt: cannot tell whether standard output writes to it: Input/output "
     "error",
     "calibration: cam1_callibration.txt: cannot tell whether standard output writes to it: Input/output "
     "error",
     [](const fs::path&, run_setup& s) {
         // Standard output is camera 1's file itself. An access mode that can't be read counts as
         // writing, so the descriptor isn't skipped, and as the status shows the same file, the
         // message asks whether it is written to, not whether it is the same.
         s.output = standard_output::named;
         s.output_name = camera1_file;
         s.ask(fake_system::access_mode_fault, camera1_file);
     }},
    {"StandardOutput", "calibration: cam2_callibration.txt: is standard output",
     "calibration: cam2_callibration.txt: is standard output",
     [](const fs::path&, run_setup& s) {
         // Camera 1's pass meets no clash; the diagnostic comes when the second pass opens its
         // file.
         s.output = standard_output::named;
         s.output_name = camera2_file;
     }},
    {"StandardError", "calibration: cam1_callibration.txt: is standard error",
     "calibration: cam1_callibration.txt: is standard error",
     [](const fs::path&, run_setup& s) { s.error_name = camera1_file; }},
    {"StandardInput", "calibration: cam1_callibration.txt: is standard input",
     "calibration: cam1_callibration.txt: is standard input",
     [](const fs::path& w, run_setup& s) {
         // Opening the link leads to the pipe on descriptor 0, which taken() recognises as
         // standard input.
         fs::create_symlink("/dev/stdin", w / camera1_file);
         s.input_a_pipe = true;
     }},
    {"Camera1File", "calibration: cam2_callibration.txt: is cam1_callibration.txt",
     "calibration: cam2_callibration.txt: is cam1_callibration.txt",
     [](const fs::path& w, run_setup&) { fs::create_symlink(camera1_file, w / camera2_file); }},
    {"NoHold",
     "calibration: warning: cam1_callibration.txt: cannot hold it, so a file given its numbers later would "
     "be "
     "taken for it",
     "calibration: warning: cam1_callibration.txt: cannot hold it, so a file given its numbers later would "
     "be "
     "taken for it",
     [](const fs::path&, run_setup& s) {
         // hold_of() tries the /proc path and then the file's name, and the warning comes only
         // when neither gives a hold. The file is still written.
         s.ask(fake_system::no_path_opens);
         s.ask(fake_system::proc_fds, "absent");
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// diagnostic_case.
void PrintTo(const diagnostic_case& diagnostic, std::ostream* out)
{
    *out << diagnostic.name;
}

// The lines that the manual page's DIAGNOSTICS shows as displays (.Dl).
std::vector<std::string> listed_diagnostics()
{
    // A page that can't be opened gives an empty list, which fails the tests that use it.
    std::ifstream page(fs::path(CALIBRATION_SOURCE_DIR) / "man" / "calibration.1.in");
    std::vector<std::string> listed;
    bool inside = false;
    for (std::string line; std::getline(page, line);) {
        // rfind with position 0 tests for a prefix. Each section heading sets the flag anew, so
        // the heading after DIAGNOSTICS ends the collecting. ".Dl calibration: what: reason" is
        // kept as "calibration: what: reason", its first four characters dropped.
        if (line.rfind(".Sh ", 0) == 0)
            inside = line == ".Sh DIAGNOSTICS";
        else if (inside && line.rfind(".Dl calibration:", 0) == 0)
            listed.push_back(line.substr(4));
    }
    return listed;
}

class Diagnostic : public ::testing::TestWithParam<diagnostic_case> {};

} // namespace

TEST_P(Diagnostic, IsPrintedAsTheManualPageListsIt)
{
    const diagnostic_case& diagnostic = GetParam();
    const std::vector<std::string> listed = listed_diagnostics();
    // Not fatal, so the run below still shows whether the program prints its line.
    EXPECT_NE(std::find(listed.begin(), listed.end(), diagnostic.listed), listed.end())
        << "man/calibration.1.in's DIAGNOSTICS does not list \"" << diagnostic.listed << "\"";
    scratch_directory dir;
    run_setup setup{run_clock};
    diagnostic.prepare(dir.work(), setup);
    const run_result result = dir.run(setup);

    ASSERT_FALSE(result.timed_out) << "the run hung";
    std::istringstream lines(result.diagnostics);
    std::vector<std::string> printed;
    for (std::string line; std::getline(lines, line);)
        printed.push_back(line);
    // The line must match whole, but others may stand beside it, since one setup can bring out
    // several diagnostics.
    EXPECT_NE(std::find(printed.begin(), printed.end(), diagnostic.printed), printed.end())
        << "the program no longer prints \"" << diagnostic.printed
        << "\", which man/calibration.1.in's DIAGNOSTICS lists; it printed:\n"
        << result.diagnostics;
}

// The row's name ends the test's name, as in
// ManualPage/Diagnostic.IsPrintedAsTheManualPageListsIt/AFailedWrite, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ManualPage, Diagnostic, ::testing::ValuesIn(diagnostic_cases),
                         [](const ::testing::TestParamInfo<diagnostic_case>& param_info) {
                             return param_info.param.name;
                         });

// Every diagnostic that DIAGNOSTICS lists has a row above, and so a run
// that prints it.
TEST(ManualPage, ListsNoDiagnosticThatTheProgramDoesNotPrint)
{
    const std::vector<std::string> listed = listed_diagnostics();
    // Without this, an empty list would pass the loop below with nothing compared.
    ASSERT_FALSE(listed.empty()) << "man/calibration.1.in's DIAGNOSTICS lists no diagnostic";
    for (const std::string& line : listed)
        EXPECT_TRUE(std::any_of(std::begin(diagnostic_cases), std::end(diagnostic_cases),
                                [&](const diagnostic_case& row) { return line == row.listed; }))
            << "man/calibration.1.in's DIAGNOSTICS lists \"" << line << "\", which no run here prints";
}
