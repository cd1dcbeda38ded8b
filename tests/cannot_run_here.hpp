// What a test does where what it needs cannot be set up. In a user's own run
// or under an emulator it is skipped. CI (CI=true) runs the tests natively,
// as root, on a kernel that takes seccomp filters, where everything can be
// set up: there it fails, so that a probe that wrongly says "cannot" turns no
// test into a skip.
#ifndef CALIBRATION_TESTS_CANNOT_RUN_HERE_HPP
#define CALIBRATION_TESTS_CANNOT_RUN_HERE_HPP

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

inline bool every_test_can_run()
{
#ifdef CALIBRATION_EMULATOR
    return false;
#else
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
#endif
}

#define CANNOT_RUN_HERE(why)                                                                                 \
    do {                                                                                                     \
        if (every_test_can_run())                                                                            \
            FAIL() << "in CI, where it must run, this test cannot be set up: " << (why);                     \
        GTEST_SKIP() << (why);                                                                               \
    } while (false)

#endif
