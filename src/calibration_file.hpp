// The calibration file of a camera pass: one sample per line, in the output
// stream's default notation, with a "," after every ninth sample.
#ifndef CALIBRATION_FILE_HPP
#define CALIBRATION_FILE_HPP

#include <fstream>

class calibration_file {
public:
    // Empties or creates the named file. A successful open starts clean,
    // whatever became of the file before.
    void open(const char* name);

    // Appends the sample of the given index within its camera pass.
    void append(double sample, int index);

    // Ends the file's last line and flushes it.
    void finish();

    // Closes the file. Returns the reason (an errno value) of the first
    // failure since open, or 0 when the file was written whole.
    int close();

private:
    void note_failure();

    std::ofstream stream_;
    int errnum_ = 0;
};

#endif
