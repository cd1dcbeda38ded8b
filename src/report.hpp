// How the run tells of an output that failed.
#ifndef CALIBRATION_REPORT_HPP
#define CALIBRATION_REPORT_HPP

// Writes "calibration: WHAT: REASON" on standard error, at once.
void report_failure(const char* what, const char* reason);

#endif
