#include "calibration_file.hpp"

#include "report.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int samples_per_group = 9;
constexpr char group_end = ',';

bool same_object(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool is_descriptor(int fd, const struct stat& file)
{
    struct stat output = {};
    return fstat(fd, &output) == 0 && same_object(output, file);
}

} // namespace

// Opening a file that another output already writes to would empty it under
// that output, and the two would write over each other: standard output or
// error redirected into it, a link to /dev/stdout, a FIFO, or camera 1's file
// under camera 2's name. The names are followed to the object itself. A
// device keeps nothing that could be overwritten (/dev/null, a terminal), so
// it is no clash.
std::string calibration_file::taken_by(const char* name) const
{
    struct stat file = {};
    if (stat(name, &file) != 0 || S_ISCHR(file.st_mode) || S_ISBLK(file.st_mode))
        return "";
    if (is_descriptor(STDOUT_FILENO, file))
        return "is standard output";
    if (is_descriptor(STDERR_FILENO, file))
        return "is standard error";
    if (opened_ && same_object(opened_->status, file))
        return "is " + opened_->name;
    return "";
}

void calibration_file::open(const char* name)
{
    name_ = name;
    failed_ = false;
    stream_.clear();
    if (const std::string clash = taken_by(name); !clash.empty()) {
        fail(clash.c_str());
        return;
    }
    if (buffer_.open(name, std::ios::out | std::ios::trunc) == nullptr) {
        fail(std::strerror(errno));
        return;
    }
    if (struct stat file = {}; stat(name, &file) == 0)
        opened_ = earlier_file{name, file};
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
