// The same-object rule: a calibration file is written only where it is
// shown to be apart from every other output of the run. Emptying a file
// that another output writes to would empty it under that output, and the
// two would write over each other: standard output or error redirected
// into it, a link to /dev/stdout, a FIFO, a block device, or camera 1's
// file under camera 2's name. A pipe or FIFO that standard input reads
// from would fill, as the run never reads it, and leave the run waiting
// for ever.
#ifndef CALIBRATION_SAME_OBJECT_HPP
#define CALIBRATION_SAME_OBJECT_HPP

#include "descriptor.hpp"

#include <array>
#include <optional>

#include <sys/stat.h>

class same_object_rule {
public:
    // Why a file is left alone, such as "is standard output"; the longest
    // names an error's text, which a longer one would be cut short of.
    using clash_text = std::array<char, 128>;

    // Whether the file whose status is `file` may be another output's:
    // standard output's, standard error's, or the file written before; or,
    // a pipe or FIFO, standard input's, which the run never reads. If
    // so, the reason goes into `why`, a buffer of the caller's: a run that
    // has started allocates no memory, so no shortage of it can cut a
    // report short.
    bool taken(const struct stat& file, clash_text& why) const;

    // The file that descriptor fd opened by `name`, whose status is `file`,
    // is written from now on: the files after it are compared with it.
    void writing(int fd, const char* name, const struct stat& file);

private:
    // The file written before, as the file system knows it, held where it
    // can be by a descriptor that writes nothing, so that its numbers cannot
    // pass to another file while the run goes on.
    struct earlier_file {
        const char* name;
        struct stat status;
        descriptor hold;
    };

    std::optional<earlier_file> earlier_;
};

#endif
