// The layout of the calibration files and the pauses of a run, from one run
// whose every sample is zero: each written as "0", echoed as "0.000000 ".
#include "support/fake_system_requests.hpp"
#include "support/program_run.hpp"
#include "support/text_compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr long long samples_per_pass = 3'600'000;
constexpr long long file_size =
    samples_per_pass * 2 + samples_per_pass / 9 + 1;            // "0\n" each, commas, last "\n"
constexpr long long echo_size_per_pass = samples_per_pass * 10; // "0.000000 \n"

// The file the layout asks for, written out sample by sample.
std::string zero_file()
{
    std::string text;
    for (long long index = 0; index < samples_per_pass; ++index)
        text += index % 9 == 0 && index > 0 ? ",0\n" : "0\n";
    return text + ",\n";
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class ZeroSampleRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<scratch_directory>();
        // An earlier camera 1 file, longer than the new one; camera 2 has none.
        std::ofstream(dir_->work() / camera1_file) << std::string(file_size + 4096, 'x');
        run_setup setup{1};
        setup.ask(fake_system::rand_values, "50000000");
        result_ = std::make_unique<run_result>(dir_->run(setup));
    }
    static void TearDownTestSuite()
    {
        result_.reset();
        dir_.reset();
    }

    static std::unique_ptr<scratch_directory> dir_;
    static std::unique_ptr<run_result> result_;
};

std::unique_ptr<scratch_directory> ZeroSampleRun::dir_;
std::unique_ptr<run_result> ZeroSampleRun::result_;

} // namespace

TEST_F(ZeroSampleRun, EndsWell)
{
    EXPECT_EQ(result_->exit_status, 0);
    EXPECT_TRUE(same_text(result_->diagnostics, ""));
    EXPECT_EQ(result_->echo.size(), 2 * echo_size_per_pass);
    EXPECT_EQ(result_->echo.substr(0, 20), "0.000000 \n0.000000 \n");
}

TEST_F(ZeroSampleRun, FilesHoldOneSamplePerLineInGroupsOfNine)
{
    for (const char* name : {camera1_file, camera2_file}) {
        SCOPED_TRACE(name);
        const std::optional<std::string> text = dir_->file(name);
        if (!text)
            FAIL() << "no regular file " << name;
        EXPECT_EQ(static_cast<long long>(text->size()), file_size) << "an earlier file must be emptied";
        const std::vector<std::string> lines = lines_of(*text);
        ASSERT_EQ(lines.size(), 3'600'001U);
        EXPECT_EQ(lines[8], "0") << "line 9 holds the ninth sample alone";
        EXPECT_EQ(lines[9], ",0") << "line 10 is opened by the group comma";
        EXPECT_EQ(lines[3'599'999], "0");
        EXPECT_EQ(lines.back(), ",") << "the last line holds the last group's comma alone";
        EXPECT_EQ(text->back(), '\n');
        EXPECT_EQ(std::count(text->begin(), text->end(), ','), 400'000);
        EXPECT_TRUE(same_text(*text, zero_file()));
    }
}

// Flushed sample by sample, a file would cost a system call for each.
TEST_F(ZeroSampleRun, WritesTheFilesInBlocks)
{
    EXPECT_EQ(result_->files_at_listed_draw, std::string(camera1_file) + ":0")
        << "camera 1's file, emptied and still empty at draw " << listed_draw;
}

TEST_F(ZeroSampleRun, PausesAfterEachFileIsClosed)
{
    const std::string size = std::to_string(file_size);
    ASSERT_EQ(result_->pauses.size(), 2U);
    const pause_record& first = result_->pauses[0];
    const pause_record& second = result_->pauses[1];
    EXPECT_EQ(first.seconds, pause_seconds);
    EXPECT_EQ(second.seconds, pause_seconds);
    EXPECT_EQ(first.open_calibration_files, 0);
    EXPECT_EQ(second.open_calibration_files, 0);
    EXPECT_EQ(first.files, std::string(camera1_file) + ":" + size)
        << "camera 1's file complete, camera 2's not begun";
    EXPECT_EQ(second.files, std::string(camera1_file) + ":" + size + "," + camera2_file + ":" + size);
    // No flush before a pause: a pass's echo size is no multiple of any
    // power-of-two buffer size from 256 on, so its tail is still buffered.
    EXPECT_LT(first.stdout_offset, echo_size_per_pass);
    EXPECT_LT(second.stdout_offset, 2 * echo_size_per_pass);
}
