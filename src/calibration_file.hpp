// The calibration file of a camera pass: one sample per line, in the output
// stream's default notation, with a "," after every ninth sample.
#ifndef CALIBRATION_FILE_HPP
#define CALIBRATION_FILE_HPP

#include <ext/stdio_filebuf.h>

#include <optional>
#include <ostream>
#include <string>

#include <sys/stat.h>

class calibration_file {
public:
    // Opens the named file, creating it if need be, and empties it, unless
    // it is the file that standard output or standard error writes to, or
    // the file opened before: that file is left as it is. A successful open
    // starts clean, whatever became of the file before.
    void open(const char* name);

    // Appends the sample of the given index within its camera pass.
    void append(double sample, int index);

    // Ends the file's last line and flushes it.
    void finish();

    // Closes the file. True when it was written whole.
    bool close();

private:
    // A file buffer over a descriptor the file was opened with, that can
    // forget what it holds. After a failed write it keeps the bytes it could
    // not write and would write them again when closed: after a gap, or over
    // bytes that had reached the file.
    class buffer : public __gnu_cxx::stdio_filebuf<char> {
    public:
        explicit buffer(int fd) : stdio_filebuf(fd, std::ios::out) {}
        void discard() { setp(pbase(), epptr()); }
    };

    // A descriptor, closed when it goes.
    class descriptor {
    public:
        explicit descriptor(int fd) : fd_(fd) {}
        descriptor(descriptor&& other) noexcept : fd_(other.release()) {}
        descriptor(const descriptor&) = delete;
        descriptor& operator=(const descriptor&) = delete;
        descriptor& operator=(descriptor&&) = delete;
        ~descriptor();
        int get() const { return fd_; }
        int release();

    private:
        int fd_;
    };

    // The file that the last successful open opened, as the file system
    // knows it, held by a descriptor of its own so that its numbers cannot
    // pass to another file while the run goes on.
    struct earlier_file {
        std::string name;
        struct stat status;
        descriptor pin;
    };

    std::string taken_by(const struct stat& file) const;
    void check();
    void fail(const char* reason);

    std::optional<buffer> buffer_;
    std::ostream stream_{nullptr};
    const char* name_ = "";
    bool failed_ = false;
    std::optional<earlier_file> opened_;
};

#endif
