#include "calibration_file.hpp"

#include "report.hpp"

#include <cerrno>
#include <charconv>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int samples_per_group = 9;
constexpr int significant_digits = 6;
constexpr char group_end = ',';
// Room for a sample's longest line, "-9.99999e-05\n,", and more.
constexpr std::size_t line_size = 32;
// As the C library creates a file for writing: the process's file-creation
// mask limits it.
constexpr mode_t new_file_mode = 0666;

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
        return fail(errno);
    if (same_object_rule::clash_text clash{}; outputs_.taken(status, clash))
        return fail(clash.data());
    if (S_ISREG(status.st_mode) && ftruncate(file.get(), 0) != 0)
        return fail(errno);
    outputs_.writing(file.get(), name, status);
    buffer_.emplace(file.get());
    stream_.rdbuf(&*buffer_);
    file_.emplace(std::move(file));
}

// The text that the stream's own insertion would give, by std::to_chars, as
// the echo lines are.
void calibration_file::append(double sample, int index)
{
    std::array<char, line_size> line{};
    char* end = std::to_chars(line.data(), line.data() + line.size(), sample, std::chars_format::general,
                              significant_digits)
                    .ptr;
    *end++ = '\n';
    if (index % samples_per_group == samples_per_group - 1)
        *end++ = group_end;
    stream_.write(line.data(), end - line.data());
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
        fail(errno);
    stream_.rdbuf(nullptr);
    if (!file_->close() && !failed_)
        fail(errno);
    file_.reset();
    return !failed_;
}

// Called right after every write to an open file: the buffer keeps the
// reason of a write that failed.
void calibration_file::check()
{
    if (!stream_ && !failed_ && buffer_)
        fail(buffer_->error());
}

// The first failure is reported when it happens. From then on the file gets
// nothing more, so it holds an exact beginning of what it should.
void calibration_file::fail(const char* reason)
{
    failed_ = true;
    stream_.setstate(std::ios::badbit);
    report_failure(name_, reason);
}

void calibration_file::fail(int error)
{
    error_text text{};
    fail(describe(error, text));
}
