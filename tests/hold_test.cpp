// Camera 1's file is held for the rest of the run by a descriptor that
// writes nothing, so that no file made later is taken for it. Only that
// descriptor holds it: its readers see its end when it is closed, and a run
// needs two descriptors of its own.
#include "support/cannot_run_here.hpp"
#include "support/fake_system_requests.hpp"
#include "support/model.hpp"
#include "support/program_run.hpp"
#include "support/sanitized.hpp"
#include "support/shared_run.hpp"
#include "support/text_compare.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Where the hold comes from: /proc as it is, a /proc that gives another file,
// or one with the same inode number on another file system (the hold is then
// opened by the name), or none (likewise).
struct hold_source {
    const char* name;
    const char* proc_fds; // as run_setup::proc_fds
};

const hold_source hold_sources[] = {
    {"ThroughProc", ""},
    {"ProcGivesAnotherFile", "other"},
    {"ProcGivesItsNumberElsewhere", "elsewhere"},
    {"NoProc", "absent"},
};

void PrintTo(const hold_source& source, std::ostream* out)
{
    *out << source.name;
}

class Camera1FileHeld : public ::testing::TestWithParam<hold_source> {};

} // namespace

// At the first pause, camera 1's file is held by a descriptor that writes
// nothing, and no file of the run is open for writing.
TEST_P(Camera1FileHeld, ByADescriptorThatWritesNothing)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.ask(fake_system::proc_fds, GetParam().proc_fds);
    const run_result result = dir.run(setup);

    expect_clean_run(dir, result, model_at_run_clock());
    ASSERT_EQ(result.pauses.size(), 2U);
    EXPECT_TRUE(result.pauses[0].camera1_held);
    for (const pause_record& pause : result.pauses)
        EXPECT_EQ(pause.open_calibration_files, 0) << "a file still open for writing at a pause";
}

// A file deleted during the first pause is not the new camera 2 file that
// the file system would give its inode number to: camera 1's file is held
// for the whole run, so its number is never free.
TEST_P(Camera1FileHeld, NewFileIsNotTheDeletedOne)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.ask(fake_system::replace_camera1);
    setup.ask(fake_system::proc_fds, GetParam().proc_fds);
    const run_result result = dir.run(setup);

    const run_outputs expected = model_at_run_clock();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_text(result.diagnostics, ""));
    EXPECT_TRUE(same_text(result.echo, expected.echo));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.work() / camera1_file)));
    EXPECT_TRUE(same_text(dir.file(camera2_file), expected.camera2));
}

// With both files FIFOs that a reader takes in turn, the reader sees camera
// 1's end when it is closed, and then opens camera 2's, which the run is
// waiting to open: a hold that writes would keep camera 1's open, and the two
// would wait for each other for ever.
TEST_P(Camera1FileHeld, FifoReaderSeesEachEnd)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.calibration_fifos = true;
    setup.ask(fake_system::proc_fds, GetParam().proc_fds);
    const run_result result = dir.run(setup);

    expect_clean_fifo_run(result, model_at_run_clock());
}

// Descriptors 3 and 4 are all a run needs, wherever the hold comes from:
// the file being written, and the hold of the one before, let go before
// camera 2's is taken (and the sanitizers' runtime's, support/sanitized.hpp).
// A route to the hold that found another file and kept its descriptor
// would need a third.
TEST_P(Camera1FileHeld, TwoDescriptorsAreEnough)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.open_files_limit = 5 + sanitizer_descriptors;
    setup.ask(fake_system::proc_fds, GetParam().proc_fds);
    const run_result result = dir.run(setup);

    expect_clean_run(dir, result, model_at_run_clock());
    for (const pause_record& pause : result.pauses)
        EXPECT_EQ(pause.open_files_limit, setup.open_files_limit) << "the run had another limit";
}

// With descriptors 3 to 9 left open by whoever started it, the run's own
// are 10 and above, and still it allocates nothing once started: with no
// memory at all from the start, the run is clean, and standard output is
// still written in blocks (nothing yet at the listed draw), as its buffer
// is the program's own.
TEST_P(Camera1FileHeld, AllocatesNothingFromFd10)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.descriptors_inherited = true;
    setup.ask(fake_system::no_memory_after_pause, std::to_string(0));
    setup.ask(fake_system::proc_fds, GetParam().proc_fds);
    const run_result result = dir.run(setup);

    expect_clean_run(dir, result, model_at_run_clock());
    EXPECT_EQ(result.stdout_at_listed_draw, 0) << "standard output written unbuffered";
    for (const pause_record& pause : result.pauses)
        for (int fd = 3; fd <= 9; ++fd)
            EXPECT_EQ(pause.descriptors.count(fd), 1U) << "descriptor " << fd << " not open at a pause";
}

INSTANTIATE_TEST_SUITE_P(Calibration, Camera1FileHeld, ::testing::ValuesIn(hold_sources),
                         [](const ::testing::TestParamInfo<hold_source>& param_info) {
                             return param_info.param.name;
                         });

// Where no hold can be had, the run says so, and goes on: nothing it writes
// changes.
TEST(NoHold, IsAWarning)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.ask(fake_system::no_path_opens);
    setup.ask(fake_system::proc_fds, "absent");
    const run_result result = dir.run(setup);

    const run_outputs expected = model_at_run_clock();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_text(result.diagnostics,
                          "calibration: warning: cam1_callibration.txt: cannot hold it, so a "
                          "file given its numbers later would be taken for it\n"
                          "calibration: warning: cam2_callibration.txt: cannot hold it, so a "
                          "file given its numbers later would be taken for it\n"));
    expect_outputs(dir, result, expected);
}

// Camera 2's file a hard link to camera 1's: still told apart where /proc
// does not reach what the descriptors opened (no /proc in a chroot), and by
// its numbers alone where nothing can hold it.
struct hard_link_case {
    const char* name;
    void (*prepare)(run_setup&);
    bool (*available)(); // whether the case can be set up here; nullptr: always
    const char* diagnostics;
};

const hard_link_case hard_link_cases[] = {
    {"WhereProcDoesNotReachIt", [](run_setup& s) { s.without_proc_fds = true; }, can_hide_proc_fds,
     "calibration: cam2_callibration.txt: is cam1_callibration.txt\n"},
    {"WhereNothingCanHoldIt", [](run_setup& s) { s.ask(fake_system::no_path_opens); }, nullptr,
     "calibration: warning: cam1_callibration.txt: cannot hold it, so a file given its numbers later would "
     "be "
     "taken for it\n"
     "calibration: cam2_callibration.txt: is cam1_callibration.txt\n"},
};

void PrintTo(const hard_link_case& hard_link, std::ostream* out)
{
    *out << hard_link.name;
}

class Camera2FileHardLinkedToCamera1File : public ::testing::TestWithParam<hard_link_case> {};

TEST_P(Camera2FileHardLinkedToCamera1File, IsToldApart)
{
    const hard_link_case& hard_link = GetParam();
    if (hard_link.available != nullptr && !hard_link.available())
        CANNOT_RUN_HERE("hiding /proc/self/fd takes a private mount namespace, which only root may make");
    scratch_directory dir;
    std::ofstream(dir.work() / camera1_file) << earlier_text;
    fs::create_hard_link(dir.work() / camera1_file, dir.work() / camera2_file);
    run_setup setup{run_clock};
    hard_link.prepare(setup);
    const run_result result = dir.run(setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(same_text(result.diagnostics, hard_link.diagnostics));
    EXPECT_TRUE(same_text(dir.file(camera1_file), model_at_run_clock().camera1));
}

INSTANTIATE_TEST_SUITE_P(Calibration, Camera2FileHardLinkedToCamera1File,
                         ::testing::ValuesIn(hard_link_cases),
                         [](const ::testing::TestParamInfo<hard_link_case>& param_info) {
                             return param_info.param.name;
                         });
