// Comparing texts that may be megabytes long: on a difference, say where it
// is and show a little of each side there, never the whole of either.
#ifndef CALIBRATION_TESTS_TEXT_COMPARE_HPP
#define CALIBRATION_TESTS_TEXT_COMPARE_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

// Texts up to this size are shown whole on a difference.
inline constexpr std::size_t shown_whole = 400;
// Otherwise, this many bytes of each side around the first difference.
inline constexpr std::size_t shown_around = 40;

// The line of `text` that holds byte `at`, clipped to shown_around bytes on each side of it.
inline std::string excerpt(std::string_view text, std::size_t at)
{
    const std::size_t line_start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    const std::size_t start = std::max(line_start, at - std::min(at, shown_around));
    const std::size_t end = std::min(line_end, at + shown_around);
    return (start > line_start ? "..." : "") + std::string(text.substr(start, end - start)) +
           (end < line_end ? "..." : "");
}

inline ::testing::AssertionResult same_text(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    if (actual.size() <= shown_whole && expected.size() <= shown_whole)
        return ::testing::AssertionFailure() << ::testing::PrintToString(actual) << " where "
                                             << ::testing::PrintToString(expected) << " was expected";
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(mismatch.first - actual.begin());
    const auto line = std::count(actual.begin(), mismatch.first, '\n') + 1;
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size()
           << " (expected); first difference at byte " << at << ", line " << line << ": "
           << ::testing::PrintToString(excerpt(actual, at)) << " where "
           << ::testing::PrintToString(excerpt(expected, at)) << " was expected";
}

inline ::testing::AssertionResult same_text(const std::optional<std::string>& actual,
                                            const std::string& expected)
{
    if (!actual)
        return ::testing::AssertionFailure() << "no such regular file";
    return same_text(*actual, expected);
}

// An exact beginning of `whole`, and short of it: what an output that failed holds.
inline ::testing::AssertionResult cut_short(const std::optional<std::string>& actual,
                                            const std::string& whole)
{
    if (!actual)
        return ::testing::AssertionFailure() << "no such regular file";
    if (actual->size() >= whole.size())
        return ::testing::AssertionFailure()
               << "size " << actual->size() << ", not short of " << whole.size();
    return same_text(*actual, whole.substr(0, actual->size()));
}

#endif
