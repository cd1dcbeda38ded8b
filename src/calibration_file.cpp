#include "calibration_file.hpp"

#include "report.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int samples_per_group = 9;
constexpr char group_end = ',';
// As the C library creates a file for writing: the process's file-creation
// mask limits it.
constexpr mode_t new_file_mode = 0666;

// Two names of one object: the same file, or two nodes of one block device,
// which keeps what is written to it through either.
bool same_object(const struct stat& one, const struct stat& other)
{
    if (S_ISBLK(one.st_mode) && S_ISBLK(other.st_mode))
        return one.st_rdev == other.st_rdev;
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether descriptor fd writes to the file. One that cannot write, read-only
// or the placeholder of a closed descriptor, writes nothing that could clash.
bool writes_to(int fd, const struct stat& file)
{
    const int flags = fcntl(fd, F_GETFL);
    struct stat output = {};
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &output) == 0 &&
           same_object(output, file);
}

// A descriptor that holds the object fd opened without writing to it; where
// there is no /proc to reach that object through, a copy of fd itself.
int pin_of(int fd)
{
    const std::string opened = "/proc/self/fd/" + std::to_string(fd);
    const int pin = ::open(opened.c_str(), O_PATH | O_CLOEXEC);
    return pin != -1 ? pin : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

} // namespace

calibration_file::descriptor::~descriptor()
{
    if (fd_ != -1)
        (void)::close(fd_);
}

int calibration_file::descriptor::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Emptying a file that another output already writes to would empty it under
// that output, and the two would write over each other: standard output or
// error redirected into it, a link to /dev/stdout, a FIFO, a block device, or
// camera 1's file under camera 2's name. So the object that the name opened
// is compared with theirs before anything is written. A character device
// keeps nothing that could be overwritten (/dev/null, a terminal), so it is
// no clash.
std::string calibration_file::taken_by(const struct stat& file) const
{
    if (S_ISCHR(file.st_mode))
        return "";
    if (writes_to(STDOUT_FILENO, file))
        return "is standard output";
    if (writes_to(STDERR_FILENO, file))
        return "is standard error";
    if (opened_ && same_object(opened_->status, file))
        return "is " + opened_->name;
    return "";
}

// Opened without emptying, so that a file found to be another output's is
// left whole; a file whose identity cannot be read is not written at all.
void calibration_file::open(const char* name)
{
    name_ = name;
    failed_ = false;
    stream_.rdbuf(nullptr);
    buffer_.reset();
    descriptor file{::open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, new_file_mode)};
    struct stat status = {};
    if (file.get() == -1 || fstat(file.get(), &status) != 0)
        return fail(std::strerror(errno));
    if (const std::string clash = taken_by(status); !clash.empty())
        return fail(clash.c_str());
    descriptor pin{pin_of(file.get())};
    if (pin.get() == -1 || (S_ISREG(status.st_mode) && ftruncate(file.get(), 0) != 0))
        return fail(std::strerror(errno));
    buffer_.emplace(file.get());
    if (!buffer_->is_open())
        return fail(std::strerror(errno));
    (void)file.release();
    stream_.rdbuf(&*buffer_);
    opened_.reset();
    opened_.emplace(earlier_file{name, status, std::move(pin)});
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
    if (buffer_ && buffer_->close() == nullptr && !failed_)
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
    if (buffer_)
        buffer_->discard();
    report_failure(name_, reason);
}
