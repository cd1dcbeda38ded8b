#include "report.hpp"

#include <cstdio>

namespace {

constexpr char program_name[] = "calibration";

} // namespace

void report_failure(const char* what, const char* reason)
{
    // A diagnostic that cannot be written has nowhere left to go; the exit status still tells.
    (void)std::fprintf(stderr, "%s: %s: %s\n", program_name, what, reason);
}
