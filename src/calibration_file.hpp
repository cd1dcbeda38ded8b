// The calibration file of a camera pass: one sample per line, in general
// notation with six significant digits (an output stream's default, printf's
// "%g"), with a "," after every ninth sample.
#ifndef CALIBRATION_FILE_HPP
#define CALIBRATION_FILE_HPP

#include "descriptor.hpp"
#include "same_object.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <streambuf>

class calibration_file {
public:
    // Opens the named file, creating it if need be, and empties it, unless
    // the same-object rule leaves it to another output: that file is left as
    // it is. A successful open starts clean, whatever became of the file
    // before.
    void open(const char* name);

    // Appends the sample of the given index within its camera pass.
    void append(double sample, int index);

    // Ends the file's last line and flushes it.
    void finish();

    // Brings the file to its disk and closes it. True when it was written whole.
    bool close();

private:
    // The stream's buffer: it writes the file in blocks of 8 KiB, as the
    // standard library's file buffer does, but with a write loop of its own,
    // which takes a write that makes no progress for a full device rather
    // than trying it again for ever. After a failed write it holds nothing,
    // so that the file keeps an exact beginning of its text.
    class block_buffer : public std::streambuf {
    public:
        explicit block_buffer(int fd);
        // The reason of the last failed write.
        int error() const { return error_; }

    protected:
        int_type overflow(int_type next) override;
        int sync() override;

    private:
        static constexpr std::size_t block_size = 8192;
        bool write_block();
        void start_block();

        int fd_;
        int error_ = 0;
        std::array<char, block_size> block_{};
    };

    void check();
    void fail(const char* reason);
    void fail(int error);

    std::optional<descriptor> file_;
    std::optional<block_buffer> buffer_;
    std::ostream stream_{nullptr};
    const char* name_ = "";
    bool failed_ = false;
    same_object_rule outputs_;
};

#endif
