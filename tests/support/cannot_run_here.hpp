// What a test does where what it needs cannot be set up here: it is skipped,
// with its reason. Where every test must run (CALIBRATION_REQUIRE_ALL_TESTS=1,
// as CI sets it), it fails instead, so that a probe that wrongly says
// "cannot" turns no test into a skip.
#ifndef CALIBRATION_TESTS_CANNOT_RUN_HERE_HPP
#define CALIBRATION_TESTS_CANNOT_RUN_HERE_HPP

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

inline bool every_test_must_run()
{
    const char* required = std::getenv("CALIBRATION_REQUIRE_ALL_TESTS");
    return required != nullptr && std::string_view(required) == "1";
}

#define CANNOT_RUN_HERE(why)                                                                                 \
    do {                                                                                                     \
        if (every_test_must_run())                                                                           \
            FAIL() << "every test must run here (CALIBRATION_REQUIRE_ALL_TESTS=1), and this one cannot: "    \
                   << (why);                                                                                 \
        GTEST_SKIP() << (why);                                                                               \
    } while (false)

#endif
