#include "calibration_file.hpp"

#include <cerrno>
#include <ostream>

namespace {

constexpr int samples_per_group = 9;
constexpr char group_end = ',';

} // namespace

void calibration_file::open(const char* name)
{
    stream_.open(name, std::ios::out | std::ios::trunc);
    errnum_ = 0;
    note_failure();
}

void calibration_file::append(double sample, int index)
{
    stream_ << sample << '\n';
    if (index % samples_per_group == samples_per_group - 1)
        stream_ << group_end;
    note_failure();
}

void calibration_file::finish()
{
    stream_ << std::endl;
    note_failure();
}

int calibration_file::close()
{
    stream_.close();
    note_failure();
    return errnum_;
}

// Called after every operation, so that errno still holds the reason of the
// failing call. Once failed, the stream writes nothing more until the next
// open, so the first reason is the one kept.
void calibration_file::note_failure()
{
    if (!stream_ && errnum_ == 0)
        errnum_ = errno != 0 ? errno : EIO;
}
