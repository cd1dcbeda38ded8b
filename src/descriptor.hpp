// A file descriptor that belongs to a scope: closed when it goes.
#ifndef CALIBRATION_DESCRIPTOR_HPP
#define CALIBRATION_DESCRIPTOR_HPP

#include <cerrno>

#include <sys/stat.h>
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
// it to, which is no failure; a regular file whose file system cannot sync it
// (EINVAL too, from some FUSE ones) is not known to be on its disk, which is.
inline bool synced(int fd)
{
    if (fsync(fd) == 0)
        return true;
    const int error = errno;
    struct stat status = {};
    if (error == EINVAL && fstat(fd, &status) == 0 && !S_ISREG(status.st_mode))
        return true;
    errno = error;
    return false;
}

#endif
