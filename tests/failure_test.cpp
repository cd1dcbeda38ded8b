// Failures to write a calibration file or standard output: each is reported
// once with its reason and makes the exit status 1, and everything else the
// run writes stays exact. The fixtures fail for root too.
#include "model.hpp"
#include "program_run.hpp"
#include "text_compare.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr long long run_clock = 1'766'400'000;

struct failure_case {
    const char* name;
    std::function<void(const fs::path& work)> prepare;
    standard_output output;
    const char* diagnostics;
};

void directory_as(const fs::path& work, const char* name)
{
    fs::create_directory(work / name);
}

void full_disk_as(const fs::path& work, const char* name)
{
    fs::create_symlink("/dev/full", work / name);
}

void missing_directory_as(const fs::path& work, const char* name)
{
    fs::create_symlink(std::string("missing/") + name, work / name);
}

const failure_case failure_cases[] = {
    {"Camera1FileIsADirectory", [](const fs::path& w) { directory_as(w, camera1_file); },
     standard_output::file, "calibration: cam1_callibration.txt: Is a directory\n"},
    {"Camera1FileOnAFullDisk", [](const fs::path& w) { full_disk_as(w, camera1_file); },
     standard_output::file, "calibration: cam1_callibration.txt: No space left on device\n"},
    {"Camera2FileInAMissingDirectory", [](const fs::path& w) { missing_directory_as(w, camera2_file); },
     standard_output::file, "calibration: cam2_callibration.txt: No such file or directory\n"},
    {"StandardOutputOnAFullDisk", [](const fs::path&) {}, standard_output::full_device,
     "calibration: standard output: No space left on device\n"},
    {"StandardOutputFullAtTheLastFlush", [](const fs::path&) {}, standard_output::full_at_exit,
     "calibration: standard output: No space left on device\n"},
    {"StandardOutputClosed", [](const fs::path&) {}, standard_output::closed,
     "calibration: standard output: Bad file descriptor\n"},
    {"EverythingFails",
     [](const fs::path& w) {
         full_disk_as(w, camera1_file);
         directory_as(w, camera2_file);
     },
     standard_output::full_device,
     "calibration: cam1_callibration.txt: No space left on device\n"
     "calibration: cam2_callibration.txt: Is a directory\n"
     "calibration: standard output: No space left on device\n"},
};

// Test names say enough; gtest would otherwise print the bytes of the case.
void PrintTo(const failure_case& failure, std::ostream* out)
{
    *out << failure.name;
}

class WriteFailure : public ::testing::TestWithParam<failure_case> {};

} // namespace

TEST_P(WriteFailure, IsReportedOnceAndEverythingElseIsExact)
{
    const failure_case& failure = GetParam();
    scratch_directory dir;
    failure.prepare(dir.work());
    const fs::file_type camera1_before = fs::symlink_status(dir.work() / camera1_file).type();
    const fs::file_type camera2_before = fs::symlink_status(dir.work() / camera2_file).type();
    run_setup setup{run_clock};
    setup.output = failure.output;
    const run_result result = dir.run(setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.diagnostics, failure.diagnostics);
    ASSERT_EQ(result.pauses.size(), 2U);
    EXPECT_EQ(result.pauses[0].seconds, 5U);
    EXPECT_EQ(result.pauses[1].seconds, 5U);

    const run_outputs expected = model_run_seeded(static_cast<std::uint32_t>(run_clock));
    if (failure.output == standard_output::file) {
        EXPECT_TRUE(same_text(result.echo, expected.echo));
    }
    if (failure.output == standard_output::full_at_exit) {
        // All that was flushed before the disk filled, and only that.
        EXPECT_EQ(static_cast<long long>(result.echo.size()), result.pauses[1].stdout_offset);
        EXPECT_LT(result.echo.size(), expected.echo.size());
        EXPECT_TRUE(same_text(result.echo, expected.echo.substr(0, result.echo.size())));
    }
    // A file that could not be written is left as the fixture made it; the other is whole.
    for (const auto& [name, before, text] : {std::tuple{camera1_file, camera1_before, &expected.camera1},
                                             std::tuple{camera2_file, camera2_before, &expected.camera2}}) {
        SCOPED_TRACE(name);
        if (before == fs::file_type::not_found) {
            EXPECT_TRUE(same_text(dir.file(name), *text));
        } else {
            EXPECT_EQ(fs::symlink_status(dir.work() / name).type(), before);
        }
    }
    // A directory in place of a file is left empty.
    for (const char* name : {camera1_file, camera2_file}) {
        if (fs::is_directory(fs::symlink_status(dir.work() / name))) {
            EXPECT_TRUE(fs::is_empty(dir.work() / name));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calibration, WriteFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case>& param_info) {
                             return param_info.param.name;
                         });
