// Comparing long texts: on a difference, say where it is, not all of both.
#ifndef CALIBRATION_TESTS_TEXT_COMPARE_HPP
#define CALIBRATION_TESTS_TEXT_COMPARE_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

// Finds the first byte where two texts differ and quotes only the line around it from each. An
// empty optional fails at once; otherwise its string goes to the plain overload, which applies one
// offset to both texts.
inline std::string_view line_around(std::string_view text, std::size_t at)
{
    // With no earlier newline, rfind returns npos and adding 1 wraps to 0, the start of the text.
    const std::size_t start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
    const std::size_t end = std::min(text.find('\n', at), text.size());
    return text.substr(start, end - start);
}

inline ::testing::AssertionResult same_text(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // Passing both ends stops the scan at the shorter text: "ab" against "abc" gives offset 2,
    // still within range for both.
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(mismatch.first - actual.begin());
    const auto line = std::count(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size()
           << " (expected); first difference at byte " << at << ", line " << line << ": \""
           << line_around(actual, at) << "\" where \"" << line_around(expected, at) << "\" was expected";
}

inline ::testing::AssertionResult same_text(const std::optional<std::string>& actual,
                                            const std::string& expected)
{
    if (!actual)
        return ::testing::AssertionFailure() << "no such regular file";
    return same_text(*actual, expected);
}

#endif
