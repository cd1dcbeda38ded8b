// Whole generation runs through the real program, against the model.
#include "support/fake_system_requests.hpp"
#include "support/model.hpp"
#include "support/program_run.hpp"
#include "support/shared_run.hpp"
#include "support/text_compare.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// A clock beyond 2^32 seconds, in the year 2230: only its low 32 bits,
// 3,913,883,648, may seed. They have bit 31 set, so the seed is no positive
// int, and they are themselves a clock past 19 January 2038, which a 32-bit
// time() cannot give.
constexpr long long clock_beyond_32_bits = (1LL << 32) + 3'913'883'648;
constexpr long long clock_past_2038 = 3'913'883'648;
constexpr std::uint32_t seed_of_both = 3'913'883'648U;

// How much more memory than at the first pause the run may have taken by the
// second: a little, however many samples it wrote. A run that kept every
// sample would take tens of megabytes more. Under an emulator the peak is
// the emulator's, whose code translated on the way grows with it (2 MiB
// more at the second pause have been seen on armel).
#ifdef CALIBRATION_EMULATOR
constexpr long peak_growth_slack_kib = 8192;
#else
constexpr long peak_growth_slack_kib = 1024;
#endif

void expect_run_matches(const scratch_directory& dir, const run_result& result, const run_outputs& expected)
{
    expect_clean_run(dir, result, expected);
    ASSERT_EQ(result.pauses.size(), 2U);
    for (const pause_record& pause : result.pauses) {
        EXPECT_EQ(pause.seconds, pause_seconds);
        EXPECT_EQ(pause.open_calibration_files, 0) << "a file still open at a pause";
    }
    // Each output is synced once it is whole: each file before its pause,
    // standard output after its last flush.
    const std::vector<std::pair<bool, long long>> whole_when_synced = {
        {false, static_cast<long long>(expected.camera1.size())},
        {false, static_cast<long long>(expected.camera2.size())},
        {true, static_cast<long long>(expected.echo.size())},
    };
    std::vector<std::pair<bool, long long>> synced;
    synced.reserve(result.syncs.size());
    for (const sync_record& sync : result.syncs)
        synced.emplace_back(sync.fd == STDOUT_FILENO, sync.offset);
    EXPECT_EQ(synced, whole_when_synced) << "(standard output?, offset) at each sync";
    EXPECT_LE(result.pauses[1].peak_kib, result.pauses[0].peak_kib + peak_growth_slack_kib)
        << "memory grew with the samples: peak " << result.pauses[0].peak_kib << " KiB at the first pause, "
        << result.pauses[1].peak_kib << " KiB at the second";
}

} // namespace

TEST(GenerationRun, MatchesTheModelByteForByte)
{
    scratch_directory dir;
    const run_result result = dir.run(run_setup{clock_beyond_32_bits});
    const run_outputs expected = model_run_seeded(seed_of_both);
    expect_run_matches(dir, result, expected);
    // Each pass's file is whole before its pause, and camera 2's not begun before the first.
    const std::string camera1_listing =
        std::string(camera1_file) + ":" + std::to_string(expected.camera1.size());
    ASSERT_EQ(result.pauses.size(), 2U);
    EXPECT_EQ(result.pauses[0].files, camera1_listing);
    EXPECT_EQ(result.pauses[1].files,
              camera1_listing + "," + camera2_file + ":" + std::to_string(expected.camera2.size()));
}

TEST(GenerationRun, ArgumentsChangeNothing)
{
    scratch_directory dir;
    run_setup setup{clock_past_2038};
    setup.arguments = {"--help", "--version", "-o", "/tmp", "", "cam1_callibration.txt", "3"};
    const run_result result = dir.run(setup);
    expect_run_matches(dir, result, model_run_seeded(seed_of_both));
}

// A new file is made as the C library makes one for writing, 0666 less the
// file-creation mask: 0664 under umask 002. An earlier file is emptied, not
// made anew, and keeps its own mode.
TEST(GenerationRun, NewFilesTakeTheFileCreationMaskAndEarlierOnesKeepTheirMode)
{
    namespace fs = std::filesystem;
    scratch_directory dir;
    std::ofstream(dir.work() / camera2_file) << "stale";
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(dir.work() / camera2_file, owner_only);
    run_setup setup{clock_past_2038};
    setup.umask = 002;
    const run_result result = dir.run(setup);

    expect_run_matches(dir, result, model_run_seeded(seed_of_both));
    EXPECT_EQ(fs::status(dir.work() / camera1_file).permissions(),
              owner_only | fs::perms::group_read | fs::perms::group_write | fs::perms::others_read);
    EXPECT_EQ(fs::status(dir.work() / camera2_file).permissions(), owner_only);
}

// Worked by hand: rand() result, its echo line, and its text in the file.
struct edge_sample {
    int drawn;
    const char* echo;
    const char* file_text;
};

// clang-format off
const edge_sample edge_samples[] = {
    {0, "-0.500000 \n", "-0.5"},
    {50000000, "0.000000 \n", "0"},
    {49999990, "-0.000000 \n", "-1e-07"},
    {49999991, "-0.000000 \n", "-9e-08"},
    {49999992, "-0.000000 \n", "-8e-08"},
    {49999993, "-0.000000 \n", "-7e-08"},
    {49999994, "-0.000000 \n", "-6e-08"},
    {49999995, "-0.000000 \n", "-5e-08"},
    {49999996, "-0.000000 \n", "-4e-08"},
    {49999997, "-0.000000 \n", "-3e-08"},
    {49999998, "-0.000000 \n", "-2e-08"},
    {49999999, "-0.000000 \n", "-1e-08"},
    {99999999, "0.500000 \n", "0.5"},
    {12345678, "-0.376543 \n", "-0.376543"},
    {50010000, "0.000100 \n", "0.0001"},
    {50009999, "0.000100 \n", "9.999e-05"},
    {50000001, "0.000000 \n", "1e-08"},
    {2147483647, "-0.025164 \n", "-0.0251635"},  // remainder 47,483,647
    {150000000, "0.000000 \n", "0"},             // remainder 50,000,000
    // Samples that are exact binary fractions halfway between two texts of
    // the echo or of the file: each is rounded to the even digit.
    {50781250, "0.007812 \n", "0.0078125"},     // 1/128
    {49218750, "-0.007812 \n", "-0.0078125"},   // -1/128
    {52343750, "0.023438 \n", "0.0234375"},     // 3/128
    {51953125, "0.019531 \n", "0.0195312"},     // 5/256
    {48046875, "-0.019531 \n", "-0.0195312"},   // -5/256
    {51171875, "0.011719 \n", "0.0117188"},     // 3/256
};
// clang-format on

TEST(GenerationRun, EdgeSamplesThroughTheProgram)
{
    scratch_directory dir;
    // Longer files than the run writes: both must be emptied first.
    for (const char* name : {camera1_file, camera2_file}) {
        std::ofstream(dir.work() / name) << "stale";
        std::filesystem::resize_file(dir.work() / name, 64 << 20);
    }
    run_setup setup{clock_beyond_32_bits};
    std::vector<int> script;
    std::string values;
    for (const edge_sample& edge : edge_samples) {
        values += (values.empty() ? "" : ",") + std::to_string(edge.drawn);
        script.push_back(edge.drawn);
    }
    setup.ask(fake_system::rand_values, values);
    const run_result result = dir.run(setup);

    const std::optional<std::string> camera1 = dir.file(camera1_file);
    if (!camera1)
        FAIL() << "no regular file " << camera1_file;
    std::size_t echo_at = 0;
    std::size_t file_at = 0;
    for (std::size_t index = 0; index < std::size(edge_samples); ++index) {
        const edge_sample& edge = edge_samples[index];
        SCOPED_TRACE("rand() = " + std::to_string(edge.drawn));
        EXPECT_EQ(result.echo.substr(echo_at, std::strlen(edge.echo)), edge.echo);
        echo_at += std::strlen(edge.echo);
        const std::string line = std::string(index % 9 == 0 && index > 0 ? "," : "") + edge.file_text + "\n";
        EXPECT_EQ(camera1->substr(file_at, line.size()), line);
        file_at += line.size();
    }

    expect_run_matches(dir, result, model_run_repeating(script));
}

// A device shared by standard output and the files is no clash: nothing is kept there.
TEST(GenerationRun, EverythingOnTheNullDeviceIsACleanRun)
{
    scratch_directory dir;
    for (const char* name : {camera1_file, camera2_file})
        std::filesystem::create_symlink("/dev/null", dir.work() / name);
    run_setup setup{clock_beyond_32_bits};
    setup.output = standard_output::named;
    setup.output_name = "/dev/null";
    const run_result result = dir.run(setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_text(result.diagnostics, ""));
    EXPECT_EQ(result.pauses.size(), 2U);
}

// Only the signals of failed writes are ignored: an interrupt still stops a
// run where it is, here between the two camera passes.
TEST(GenerationRun, AnInterruptAtTheFirstPauseEndsIt)
{
    scratch_directory dir;
    run_setup setup{clock_beyond_32_bits};
    setup.ask(fake_system::interrupt_at_pause);
    const run_result result = dir.run(setup);

    EXPECT_EQ(result.killed_by, SIGINT) << "exit status " << result.exit_status;
    EXPECT_EQ(result.pauses.size(), 1U);
    EXPECT_TRUE(same_text(dir.file(camera1_file), model_run_seeded(seed_of_both).camera1));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.work() / camera2_file)));
}
