#include "report.hpp"

#include <cstdio>

namespace {

constexpr char program_name[] = "calibration";

} // namespace

// A diagnostic that cannot be written has nowhere left to go; the exit status still tells.

void report_failure(const char* what, const char* reason)
{
    (void)std::fprintf(stderr, "%s: %s: %s\n", program_name, what, reason);
}

void report_warning(const char* what, const char* text)
{
    (void)std::fprintf(stderr, "%s: warning: %s: %s\n", program_name, what, text);
}
