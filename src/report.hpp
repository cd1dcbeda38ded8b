// How the run tells of what went wrong.
#ifndef CALIBRATION_REPORT_HPP
#define CALIBRATION_REPORT_HPP

// Writes "calibration: WHAT: REASON" on standard error, at once: an output
// that failed.
void report_failure(const char* what, const char* reason);

// Writes "calibration: warning: WHAT: TEXT": something the run had to do
// without, which changes no output.
void report_warning(const char* what, const char* text);

#endif
