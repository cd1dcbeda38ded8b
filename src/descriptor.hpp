// A file descriptor that belongs to a scope: closed when it goes.
#ifndef CALIBRATION_DESCRIPTOR_HPP
#define CALIBRATION_DESCRIPTOR_HPP

#include <cerrno>

#include <unistd.h>

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(other.release()) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor& operator=(descriptor&&) = delete;
    ~descriptor()
    {
        if (fd_ != -1)
            (void)::close(fd_);
    }

    int get() const { return fd_; }

    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes it now; false, with errno set, when the close fails.
    bool close() { return ::close(release()) == 0; }

private:
    int fd_;
};

// Brings what was written to descriptor fd to its disk, where an error that
// the kernel meets in writing it back shows only now; false, with errno set,
// when that fails. A pipe, a FIFO or a terminal (EINVAL) has no disk to bring
// it to, which is no failure.
inline bool synced(int fd)
{
    return fsync(fd) == 0 || errno == EINVAL;
}

#endif
