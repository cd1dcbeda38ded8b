// What the tests of several files share: the clock of their runs, the text
// a file held before a run, the model of a run at that clock, and what the
// outputs of a run hold when nothing fails.
#ifndef CALIBRATION_TESTS_SHARED_RUN_HPP
#define CALIBRATION_TESTS_SHARED_RUN_HPP

#include "model.hpp"
#include "program_run.hpp"
#include "text_compare.hpp"

#include <gtest/gtest.h>

#include <cstdint>

// The clock of a run unless a test needs another (22 December 2025).
inline constexpr long long run_clock = 1'766'400'000;

// What a file held before a run: one that the run must leave alone, or that
// standard output appends to.
inline constexpr char earlier_text[] = "earlier text\n";

// A run at run_clock, as the model has it.
inline run_outputs model_at_run_clock()
{
    return model_run_seeded(static_cast<std::uint32_t>(run_clock));
}

// The echo and both calibration files of the run in `dir` are `expected`'s.
inline void expect_outputs(const scratch_directory& dir, const run_result& result,
                           const run_outputs& expected)
{
    EXPECT_TRUE(same_text(result.echo, expected.echo));
    EXPECT_TRUE(same_text(dir.file(camera1_file), expected.camera1));
    EXPECT_TRUE(same_text(dir.file(camera2_file), expected.camera2));
}

// A clean run: exit status 0, nothing on standard error, and every output
// `expected`'s.
inline void expect_clean_run(const scratch_directory& dir, const run_result& result,
                             const run_outputs& expected)
{
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_text(result.diagnostics, ""));
    expect_outputs(dir, result, expected);
}

// A clean run whose calibration files are FIFOs that a reader took in turn.
inline void expect_clean_fifo_run(const run_result& result, const run_outputs& expected)
{
    ASSERT_FALSE(result.timed_out) << "the run, or its reader, waited for ever";
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_text(result.diagnostics, ""));
    EXPECT_TRUE(same_text(result.echo, expected.echo));
    EXPECT_TRUE(same_text(result.camera1_read, expected.camera1));
    EXPECT_TRUE(same_text(result.camera2_read, expected.camera2));
}

#endif
