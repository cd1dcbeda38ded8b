#include "calibration_file.hpp"

#include "report.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int samples_per_group = 9;
constexpr char group_end = ',';

// With standard output redirected into the file itself, opening the file
// would empty it under the echo lines, and the two would write over each
// other. Only a regular file can be shared so: on a device such as /dev/null
// nothing is kept that could be overwritten.
bool is_standard_output(const char* name)
{
    struct stat output = {};
    struct stat file = {};
    return fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) && stat(name, &file) == 0 &&
           file.st_dev == output.st_dev && file.st_ino == output.st_ino;
}

} // namespace

void calibration_file::open(const char* name)
{
    name_ = name;
    failed_ = false;
    stream_.clear();
    if (is_standard_output(name))
        fail("is standard output");
    else if (buffer_.open(name, std::ios::out | std::ios::trunc) == nullptr)
        fail(std::strerror(errno));
}

void calibration_file::append(double sample, int index)
{
    stream_ << sample << '\n';
    if (index % samples_per_group == samples_per_group - 1)
        stream_ << group_end;
    check();
}

void calibration_file::finish()
{
    // The one flush of a file: samples go out in blocks, and its last line end
    // takes out what is left, so that a failure is still noticed here.
    stream_ << '\n' << std::flush;
    check();
}

bool calibration_file::close()
{
    if (buffer_.close() == nullptr && !failed_)
        fail(std::strerror(errno));
    return !failed_;
}

// Called right after every write, while errno still holds the reason of a
// call that failed.
void calibration_file::check()
{
    if (!stream_ && !failed_)
        fail(std::strerror(errno));
}

// The first failure is reported when it happens. From then on the file gets
// nothing more, so it holds an exact beginning of what it should.
void calibration_file::fail(const char* reason)
{
    failed_ = true;
    stream_.setstate(std::ios::badbit);
    buffer_.discard();
    report_failure(name_, reason);
}
