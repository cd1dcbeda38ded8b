#include "same_object.hpp"

#include "report.hpp"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Two names of one object: the same file, or two nodes of one block device,
// which keeps what is written to it through either.
bool same_object(const struct stat& one, const struct stat& other)
{
    if (S_ISBLK(one.st_mode) && S_ISBLK(other.st_mode))
        return one.st_rdev == other.st_rdev;
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// What descriptor fd may do with the file it is open on, by its access mode.
// One whose mode cannot be read may do anything: the rule fails closed.
struct descriptor_access {
    bool reads = true;
    bool writes = true;
    int unread = 0; // why the mode could not be read, if it could not
};

descriptor_access access_of(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return {true, true, errno};
    // A mere path (O_PATH) neither reads nor writes, whatever its mode says.
    const bool path = (flags & O_PATH) != 0;
    return {!path && (flags & O_ACCMODE) != O_WRONLY, !path && (flags & O_ACCMODE) != O_RDONLY, 0};
}

// Says in `why` that it cannot be told whether the file is `output`, whose
// status cannot be read, or, where its status shows the same file, whether
// `output` writes to it, as its access mode cannot be read: `error` says why.
bool cannot_tell(same_object_rule::clash_text& why, const char* output, bool same, int error)
{
    error_text reason{};
    if (same)
        (void)std::snprintf(why.data(), why.size(), "cannot tell whether %s writes to it: %s", output,
                            describe(error, reason));
    else
        (void)std::snprintf(why.data(), why.size(), "cannot tell whether it is %s: %s", output,
                            describe(error, reason));
    return true;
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

// A character device is no file whose text could be emptied or written
// over: what is written to one (/dev/null, a terminal) goes where the
// device takes it, in the order it is written, so it is left to whoever
// named it.
bool same_object_rule::taken(const struct stat& file, clash_text& why) const
{
    if (S_ISCHR(file.st_mode))
        return false;
    for (const auto& [fd, output] :
         {std::pair{STDOUT_FILENO, "standard output"}, std::pair{STDERR_FILENO, "standard error"}}) {
        const descriptor_access mode = access_of(fd);
        if (!mode.writes)
            continue;
        struct stat status = {};
        if (fstat(fd, &status) != 0)
            return cannot_tell(why, output, false, errno);
        if (same_object(status, file) && mode.unread != 0)
            return cannot_tell(why, output, true, mode.unread);
        if (same_object(status, file)) {
            (void)std::snprintf(why.data(), why.size(), "is %s", output);
            return true;
        }
    }
    // Only a descriptor 0 that can read is one that the run holds a FIFO's
    // reading end by, and never reads.
    if (S_ISFIFO(file.st_mode) && access_of(STDIN_FILENO).reads) {
        struct stat input = {};
        if (fstat(STDIN_FILENO, &input) != 0)
            return cannot_tell(why, "standard input", false, errno);
        if (same_object(input, file)) {
            (void)std::snprintf(why.data(), why.size(), "is standard input");
            return true;
        }
    }
    if (earlier_ && same_object(earlier_->status, file)) {
        (void)std::snprintf(why.data(), why.size(), "is %s", earlier_->name);
        return true;
    }
    return false;
}

// The earlier file is known now to be another, and its hold is let go
// first: a run needs two descriptors of its own, the file and one hold.
void same_object_rule::writing(int fd, const char* name, const struct stat& file)
{
    earlier_.reset();
    earlier_.emplace(earlier_file{name, file, descriptor{hold_of(fd, name, file)}});
    if (earlier_->hold.get() == -1)
        report_warning(name, "cannot hold it, so a file given its numbers later would be taken for it");
}
