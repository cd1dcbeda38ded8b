// How the run tells of what went wrong.
#ifndef CALIBRATION_REPORT_HPP
#define CALIBRATION_REPORT_HPP

#include <array>

// Writes "calibration: WHAT: REASON" on standard error, at once: an output
// that failed.
void report_failure(const char* what, const char* reason);

// The same, with the system's text for error number `error` as the reason.
void report_failure(const char* what, int error);

// The system's text for error number `error`, made in `text`, a buffer of
// the caller's: the C library's strerror makes the text of an error it has
// no name for, such as "Unknown error 524", on the heap, and a run that has
// started allocates no memory.
using error_text = std::array<char, 64>;
const char* describe(int error, error_text& text);

// Writes "calibration: warning: WHAT: TEXT": something the run had to do
// without, which changes no output.
void report_warning(const char* what, const char* text);

#endif
