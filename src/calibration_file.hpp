// The calibration file of a camera pass: one sample per line, in the output
// stream's default notation, with a "," after every ninth sample.
#ifndef CALIBRATION_FILE_HPP
#define CALIBRATION_FILE_HPP

#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <sys/stat.h>

class calibration_file {
public:
    // Empties or creates the named file, unless standard output, standard
    // error or the file opened before writes to that very file. A successful
    // open starts clean, whatever became of the file before.
    void open(const char* name);

    // Appends the sample of the given index within its camera pass.
    void append(double sample, int index);

    // Ends the file's last line and flushes it.
    void finish();

    // Closes the file. True when it was written whole.
    bool close();

private:
    // A file buffer that can forget what it holds. After a failed write it
    // keeps the bytes it could not write and would write them again when
    // closed: after a gap, or over bytes that had reached the file.
    class buffer : public std::filebuf {
    public:
        void discard() { setp(pbase(), epptr()); }
    };

    // The file a successful open opened, as the file system knows it.
    struct earlier_file {
        std::string name;
        struct stat status;
    };

    std::string taken_by(const char* name) const;
    void check();
    void fail(const char* reason);

    buffer buffer_;
    std::ostream stream_{&buffer_};
    const char* name_ = "";
    bool failed_ = false;
    std::optional<earlier_file> opened_;
};

#endif
