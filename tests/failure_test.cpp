// Failures to write a calibration file or standard output, whatever form they
// take: each is reported once with its own reason and makes the exit status
// 1, and everything else the run writes stays exact. The fixtures fail for
// root too.
#include "model.hpp"
#include "program_run.hpp"
#include "text_compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

namespace fs = std::filesystem;

namespace {

constexpr long long run_clock = 1'766'400'000;

// With every sample zero ("0\n" each, the commas, the last "\n"), the size of a calibration file.
constexpr int zero_draw = 50'000'000;
constexpr long long zero_file_size = 3'600'000LL * 2 + 400'000 + 1;

struct failure_case {
    const char* name;
    // Makes the fixture in the working directory and sets up the run.
    std::function<void(const fs::path& work, run_setup& setup)> prepare;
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
    {"Camera1FileIsADirectory", [](const fs::path& w, run_setup&) { directory_as(w, camera1_file); },
     "calibration: cam1_callibration.txt: Is a directory\n"},
    {"Camera1FileOnAFullDisk", [](const fs::path& w, run_setup&) { full_disk_as(w, camera1_file); },
     "calibration: cam1_callibration.txt: No space left on device\n"},
    {"Camera2FileInAMissingDirectory",
     [](const fs::path& w, run_setup&) { missing_directory_as(w, camera2_file); },
     "calibration: cam2_callibration.txt: No such file or directory\n"},
    // Every output, standard output included, reaches the limit.
    {"FileSizeLimit", [](const fs::path&, run_setup& s) { s.file_size_limit = 1'000'003; },
     "calibration: cam1_callibration.txt: File too large\n"
     "calibration: cam2_callibration.txt: File too large\n"
     "calibration: standard output: File too large\n"},
    // Only the flush that ends each file crosses this limit.
    {"FileSizeLimitAtTheLastFlush",
     [](const fs::path&, run_setup& s) {
         s.rand_script = std::to_string(zero_draw);
         s.file_size_limit = zero_file_size - 1;
     },
     "calibration: cam1_callibration.txt: File too large\n"
     "calibration: cam2_callibration.txt: File too large\n"
     "calibration: standard output: File too large\n"},
    {"StandardOutputOnAFullDisk",
     [](const fs::path&, run_setup& s) { s.output = standard_output::full_device; },
     "calibration: standard output: No space left on device\n"},
    {"StandardOutputFullAtTheLastFlush",
     [](const fs::path&, run_setup& s) { s.output = standard_output::full_at_exit; },
     "calibration: standard output: No space left on device\n"},
    {"StandardOutputReaderLeaves",
     [](const fs::path&, run_setup& s) { s.output = standard_output::reader_leaves; },
     "calibration: standard output: Broken pipe\n"},
    {"StandardOutputClosed", [](const fs::path&, run_setup& s) { s.output = standard_output::closed; },
     "calibration: standard output: Bad file descriptor\n"},
    // The files must not take the place of the closed descriptors.
    {"StandardInputAndOutputClosed",
     [](const fs::path&, run_setup& s) {
         s.input_closed = true;
         s.output = standard_output::closed;
     },
     "calibration: standard output: Bad file descriptor\n"},
    // Each failure keeps the reason of its own first failed write.
    {"Camera1FileOnAFullDiskAndStandardOutputClosed",
     [](const fs::path& w, run_setup& s) {
         full_disk_as(w, camera1_file);
         s.output = standard_output::closed;
     },
     "calibration: cam1_callibration.txt: No space left on device\n"
     "calibration: standard output: Bad file descriptor\n"},
    {"EverythingFails",
     [](const fs::path& w, run_setup& s) {
         full_disk_as(w, camera1_file);
         directory_as(w, camera2_file);
         s.output = standard_output::full_device;
     },
     "calibration: cam1_callibration.txt: No space left on device\n"
     "calibration: cam2_callibration.txt: Is a directory\n"
     "calibration: standard output: No space left on device\n"},
};

// Test names say enough; gtest would otherwise print the bytes of the case.
void PrintTo(const failure_case& failure, std::ostream* out)
{
    *out << failure.name;
}

// What the run would write with nothing failing.
run_outputs model_of(const run_setup& setup)
{
    if (setup.rand_script.empty())
        return model_run_seeded(static_cast<std::uint32_t>(setup.clock));
    const int drawn = std::stoi(setup.rand_script);
    return model_run([drawn] { return drawn; });
}

// What a file-size limit leaves of an output.
std::string up_to_limit(const std::string& text, const run_setup& setup)
{
    if (setup.file_size_limit == 0)
        return text;
    return text.substr(0, static_cast<std::size_t>(setup.file_size_limit));
}

class WriteFailure : public ::testing::TestWithParam<failure_case> {};

} // namespace

TEST_P(WriteFailure, IsReportedOnceAndEverythingElseIsExact)
{
    const failure_case& failure = GetParam();
    scratch_directory dir;
    run_setup setup{run_clock};
    failure.prepare(dir.work(), setup);
    const fs::file_type camera1_before = fs::symlink_status(dir.work() / camera1_file).type();
    const fs::file_type camera2_before = fs::symlink_status(dir.work() / camera2_file).type();
    const run_result result = dir.run(setup);

    EXPECT_EQ(result.exit_status, 1) << "killed by signal " << result.killed_by;
    EXPECT_TRUE(same_text(result.diagnostics, failure.diagnostics));
    ASSERT_EQ(result.pauses.size(), 2U);
    EXPECT_EQ(result.pauses[0].seconds, 5U);
    EXPECT_EQ(result.pauses[1].seconds, 5U);

    const run_outputs expected = model_of(setup);
    switch (setup.output) {
    case standard_output::file:
        EXPECT_TRUE(same_text(result.echo, up_to_limit(expected.echo, setup)));
        break;
    case standard_output::full_at_exit:
        // All that was flushed before the disk filled, and only that.
        EXPECT_EQ(static_cast<long long>(result.echo.size()), result.pauses[1].stdout_offset);
        EXPECT_LT(result.echo.size(), expected.echo.size());
        EXPECT_TRUE(same_text(result.echo, expected.echo.substr(0, result.echo.size())));
        break;
    case standard_output::reader_leaves:
        EXPECT_GE(std::count(result.echo.begin(), result.echo.end(), '\n'), 3);
        EXPECT_TRUE(same_text(result.echo, expected.echo.substr(0, result.echo.size())));
        break;
    case standard_output::full_device:
    case standard_output::closed:
        break;
    }
    // A file that could not be written is left as the fixture made it; the
    // other is whole, or as much of it as the limit allows.
    for (const auto& [name, before, text] : {std::tuple{camera1_file, camera1_before, &expected.camera1},
                                             std::tuple{camera2_file, camera2_before, &expected.camera2}}) {
        SCOPED_TRACE(name);
        if (before == fs::file_type::not_found) {
            EXPECT_TRUE(same_text(dir.file(name), up_to_limit(*text, setup)));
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
