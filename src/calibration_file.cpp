#include "calibration_file.hpp"

#include "report.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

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

// Whether descriptor fd can write. One that cannot, read-only or the
// placeholder of a closed descriptor, writes nothing that could clash.
bool can_write(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// A descriptor that holds the file that descriptor fd opened by `name`, whose
// status is `file`, and that writes nothing, so that a FIFO's reader sees its
// end when the file is closed. It is opened through /proc or, where that
// gives no such file (no /proc, or one that is not this process's), by the
// name again; either counts only if it is the same file. -1 if neither is.
int hold_of(int fd, const char* name, const struct stat& file)
{
    // Room for any descriptor's number: the path takes no memory that could run out.
    std::array<char, sizeof "/proc/self/fd/-2147483648"> opened{};
    (void)std::snprintf(opened.data(), opened.size(), "/proc/self/fd/%d", fd);
    const char* const paths[] = {opened.data(), name};
    for (const char* path : paths) {
        descriptor hold{::open(path, O_PATH | O_CLOEXEC)};
        struct stat held = {};
        if (hold.get() != -1 && fstat(hold.get(), &held) == 0 && held.st_dev == file.st_dev &&
            held.st_ino == file.st_ino)
            return hold.release();
    }
    return -1;
}

} // namespace

calibration_file::block_buffer::block_buffer(int fd) : fd_(fd)
{
    start_block();
}

// One place is kept free, for the character that finds the block full: a
// block goes out whole, as 8 KiB.
void calibration_file::block_buffer::start_block()
{
    setp(block_.data(), block_.data() + block_.size() - 1);
}

auto calibration_file::block_buffer::overflow(int_type next) -> int_type
{
    if (!traits_type::eq_int_type(next, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(next);
        pbump(1);
    }
    return write_block() ? traits_type::not_eof(next) : traits_type::eof();
}

int calibration_file::block_buffer::sync()
{
    return write_block() ? 0 : -1;
}

// Writes out the block and empties it, whether or not that succeeds.
bool calibration_file::block_buffer::write_block()
{
    const char* next = pbase();
    const char* const end = pptr();
    start_block();
    while (next != end) {
        const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(end - next));
        if (written > 0) {
            next += written;
        } else if (written == 0) {
            // A device that takes nothing more and gives no reason, as a
            // console's screen memory does when it is full.
            error_ = ENOSPC;
            return false;
        } else if (errno != EINTR) {
            error_ = errno;
            return false;
        }
    }
    return true;
}

// Emptying a file that another output already writes to would empty it under
// that output, and the two would write over each other: standard output or
// error redirected into it, a link to /dev/stdout, a FIFO, a block device, or
// camera 1's file under camera 2's name. So the object that the name opened
// is compared with theirs before anything is written, and a file that cannot
// be shown to be apart from them is not written. A character device is no
// file whose text could be emptied or written over: what is written to one
// (/dev/null, a terminal) goes where the device takes it, in the order it is
// written, so it is left to whoever named it.
//
// The reason goes into `why`, a buffer of the file's own: a run that has
// started allocates no memory, so no shortage of it can cut a report short.
bool calibration_file::taken_by(const struct stat& file, clash_text& why) const
{
    if (S_ISCHR(file.st_mode))
        return false;
    for (const auto& [fd, output] :
         {std::pair{STDOUT_FILENO, "standard output"}, std::pair{STDERR_FILENO, "standard error"}}) {
        if (!can_write(fd))
            continue;
        struct stat status = {};
        if (fstat(fd, &status) != 0) {
            (void)std::snprintf(why.data(), why.size(), "cannot tell whether it is %s: %s", output,
                                std::strerror(errno));
            return true;
        }
        if (same_object(status, file)) {
            (void)std::snprintf(why.data(), why.size(), "is %s", output);
            return true;
        }
    }
    if (opened_ && same_object(opened_->status, file)) {
        (void)std::snprintf(why.data(), why.size(), "is %s", opened_->name);
        return true;
    }
    return false;
}

// Opened without emptying, so that a file found to be another output's is
// left whole; a file whose identity cannot be read is not written at all.
void calibration_file::open(const char* name)
{
    name_ = name;
    failed_ = false;
    stream_.rdbuf(nullptr);
    buffer_.reset();
    file_.reset();
    descriptor file{::open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, new_file_mode)};
    struct stat status = {};
    if (file.get() == -1 || fstat(file.get(), &status) != 0)
        return fail(std::strerror(errno));
    if (clash_text clash{}; taken_by(status, clash))
        return fail(clash.data());
    if (S_ISREG(status.st_mode) && ftruncate(file.get(), 0) != 0)
        return fail(std::strerror(errno));
    // The earlier file is known now to be another, and its hold is let go
    // first: a run needs two descriptors of its own, the file and one hold.
    opened_.reset();
    opened_.emplace(earlier_file{name, status, descriptor{hold_of(file.get(), name, status)}});
    if (opened_->hold.get() == -1)
        report_warning(name, "cannot hold it, so a file given its numbers later would be taken for it");
    buffer_.emplace(file.get());
    stream_.rdbuf(&*buffer_);
    file_.emplace(std::move(file));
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
    if (!file_)
        return !failed_;
    if (!failed_ && !synced(file_->get()))
        fail(std::strerror(errno));
    stream_.rdbuf(nullptr);
    if (!file_->close() && !failed_)
        fail(std::strerror(errno));
    file_.reset();
    return !failed_;
}

// Called right after every write to an open file: the buffer keeps the
// reason of a write that failed.
void calibration_file::check()
{
    if (!stream_ && !failed_ && buffer_)
        fail(std::strerror(buffer_->error()));
}

// The first failure is reported when it happens. From then on the file gets
// nothing more, so it holds an exact beginning of what it should.
void calibration_file::fail(const char* reason)
{
    failed_ = true;
    stream_.setstate(std::ios::badbit);
    report_failure(name_, reason);
}
