// How the echo lines reach standard output: in blocks of a buffer of the
// run's own, a line at a time on a terminal, with no memory left too, and as
// stdbuf(1) set it where it did, as for any program (its library preloaded,
// as stdbuf runs it). What standard output has been given by the draw at
// which the test library looks tells them apart: none of the lines before
// it in blocks; a line at a time, all of them, a write each.
#include "support/cannot_run_here.hpp"
#include "support/fake_system_requests.hpp"
#include "support/model.hpp"
#include "support/program_run.hpp"
#include "support/shared_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class written : std::uint8_t {
    nothing,    // the lines so far wait in a block
    every_line, // each line written as it is made
};

struct echo_case {
    const char* name;
    const char* stdbuf_output; // as run_setup has it
    bool on_a_terminal;
    bool no_memory; // from the start
    written by_the_listed_draw;
};

const echo_case echo_cases[] = {
    {"InBlocksOfItsOwn", "", false, false, written::nothing},
    {"ALineAtATimeOnATerminal", "", true, false, written::every_line},
    // A buffer that the C library allocates would fail, and it would then
    // write each byte on its own.
    {"ALineAtATimeOnATerminalWithNoMemory", "", true, true, written::every_line},
    {"ALineAtATimeAsStdbufSetIt", "L", false, false, written::every_line},
    {"UnbufferedAsStdbufSetIt", "0", false, false, written::every_line},
};

void PrintTo(const echo_case& echo, std::ostream* out)
{
    *out << echo.name;
}

class Echo : public ::testing::TestWithParam<echo_case> {};

} // namespace

TEST_P(Echo, ReachesStandardOutputAsItsBufferingSays)
{
    const echo_case& echo = GetParam();
    if (*echo.stdbuf_output != '\0' && access(stdbuf_library, R_OK) != 0)
        CANNOT_RUN_HERE(std::string("it needs ") + stdbuf_library +
                        ", stdbuf's library, which coreutils installs");
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.stdbuf_output = echo.stdbuf_output;
    if (echo.on_a_terminal)
        setup.ask(fake_system::output_a_terminal);
    if (echo.no_memory)
        setup.ask(fake_system::no_memory_after_pause, std::to_string(0));
    const run_result result = dir.run(setup);

    expect_clean_run(dir, result, model_at_run_clock());
    // The listed draw is made before its own line is echoed.
    const std::string& echoed = model_at_run_clock().echo;
    std::size_t lines_before = 0;
    for (int line = 1; line < listed_draw; ++line)
        lines_before = echoed.find('\n', lines_before) + 1;
    const auto before = static_cast<long long>(lines_before);
    switch (echo.by_the_listed_draw) {
    // By then standard output is all that the run has written to.
    case written::nothing:
        EXPECT_EQ(result.stdout_at_listed_draw, 0);
        EXPECT_EQ(result.writes_at_listed_draw, 0);
        break;
    case written::every_line:
        EXPECT_EQ(result.stdout_at_listed_draw, before);
        EXPECT_EQ(result.writes_at_listed_draw, listed_draw - 1) << "not a write a line";
        break;
    }
}

// The run's own buffer is of the output file's block size: its blocks go
// out whole, so at the first pause standard output has had as many whole
// blocks as camera 1's echo fills, and no more. With every sample zero
// ("0.000000 "), camera 1's echo is 36,000,000 bytes, no multiple of 8,192:
// a buffer of twice the block size stops a block short.
TEST(Buffering, BlocksAreTheOutputFilesOwn)
{
    scratch_directory dir;
    struct stat file_system = {};
    ASSERT_EQ(stat(dir.work().c_str(), &file_system), 0);
    const auto block = std::min<long long>(file_system.st_blksize, BUFSIZ);
    run_setup setup{run_clock};
    setup.ask(fake_system::rand_values, "50000000");
    const run_result result = dir.run(setup);

    const long long camera1_echo = 10LL * model_samples_per_pass;
    ASSERT_EQ(result.pauses.size(), 2U);
    EXPECT_EQ(result.pauses[0].stdout_offset, camera1_echo / block * block)
        << "in blocks of " << block << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Buffering, Echo, ::testing::ValuesIn(echo_cases),
                         [](const ::testing::TestParamInfo<echo_case>& param_info) {
                             return param_info.param.name;
                         });
