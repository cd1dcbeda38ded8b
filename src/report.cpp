#include "report.hpp"

#include <cstdio>
#include <cstring>

namespace {

constexpr char program_name[] = "calibration";

} // namespace

// A diagnostic that cannot be written has nowhere left to go; the exit status still tells.

void report_failure(const char* what, const char* reason)
{
    (void)std::fprintf(stderr, "%s: %s: %s\n", program_name, what, reason);
}

void report_failure(const char* what, int error)
{
    error_text text{};
    report_failure(what, describe(error, text));
}

// GNU strerror_r, which g++ declares, as the C library's own C++ needs _GNU_SOURCE.
const char* describe(int error, error_text& text)
{
    return strerror_r(error, text.data(), text.size());
}

void report_warning(const char* what, const char* text)
{
    (void)std::fprintf(stderr, "%s: warning: %s: %s\n", program_name, what, text);
}
