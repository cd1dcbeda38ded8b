// calibration: writes two synthetic camera calibration files in the current
// directory, echoing every sample on standard output.

#include "calibration_file.hpp"
#include "descriptor.hpp"
#include "report.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#if __FLT_EVAL_METHOD__ == 2
#include <fpu_control.h>
#endif

namespace {

constexpr char camera1_file_name[] = "cam1_callibration.txt";
constexpr char camera2_file_name[] = "cam2_callibration.txt";
constexpr int samples_per_pass = 3'600'000;
constexpr int remainder_modulus = 100'000'000;
constexpr double sample_scale = 1e-8;
constexpr double sample_offset = 0.5;
constexpr int echo_digits = 6; // after the decimal point
constexpr std::string_view echo_line_end = " \n";
constexpr unsigned pause_seconds = 5;

// With descriptor 1 or 2 closed, a calibration file would be opened in its
// place and receive the echo lines or the diagnostics. Opening /dev/null
// against the grain there instead makes every use of it fail, visibly.
// Descriptor 0 is held too, or the /dev/null meant for 1 would take its place.
// Where there is no /dev/null (a chroot or container without /dev), the root
// directory opened as a mere path holds the place: it always opens, and every
// read or write on it fails.
void hold_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        // Each lower descriptor is open by now, so this one is the lowest free.
        if (fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) == -1)
            (void)::open("/", O_PATH);
}

// A reader that goes away or a file-size limit would otherwise kill the run
// with SIGPIPE or SIGXFSZ, and the files still to come would be lost without a
// word. Ignored, they come back as write errors (EPIPE, EFBIG), which are
// reported like any other; every other signal keeps its default.
void ignore_write_signals()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

// The echo lines on standard output, each as printf's "%.6f \n" writes it
// in the C locale. std::to_chars gives the same text, exactly rounded, in a
// fraction of printf's time, and formatting is most of what a run does.
//
// When a write fails, the C library drops what it held; nothing more is
// written then, so that what did reach standard output is an exact beginning
// of the echo, without a gap.
//
// Standard output is given a buffer of this object's own, in the mode and
// of the size that the C library would choose (a line at a time on a
// terminal, else blocks of the file's block size, BUFSIZ at most): the C
// library's own would be allocated at the first echo line, and where no
// memory is left it writes each byte on its own, 75 million writes a run.
// A mode that standard output was given before the run, as stdbuf(1) gives
// it, stands: the C library then has a buffer or a line mode for it.
class echo_output {
public:
    echo_output()
    {
        if (__fbufsize(stdout) != 0 || __flbf(stdout) != 0)
            return;
        struct stat status = {};
        std::size_t size = buffer_.size();
        if (fstat(STDOUT_FILENO, &status) == 0 && status.st_blksize > 0 &&
            static_cast<std::size_t>(status.st_blksize) < size)
            size = static_cast<std::size_t>(status.st_blksize);
        (void)std::setvbuf(stdout, buffer_.data(), isatty(STDOUT_FILENO) != 0 ? _IOLBF : _IOFBF, size);
    }

    // Standard output is closed before the buffer goes, whichever way the run ends.
    ~echo_output()
    {
        if (!closed_)
            (void)std::fclose(stdout);
    }

    echo_output(const echo_output&) = delete;
    echo_output& operator=(const echo_output&) = delete;

    void line(double sample)
    {
        if (failed_)
            return;
        std::array<char, line_size> text{};
        char* end = std::to_chars(text.data(), text.data() + text.size(), sample, std::chars_format::fixed,
                                  echo_digits)
                        .ptr;
        end = std::copy(echo_line_end.begin(), echo_line_end.end(), end);
        const auto length = static_cast<std::size_t>(end - text.data());
        if (std::fwrite(text.data(), 1, length, stdout) != length)
            fail();
    }

    // The last buffered bytes can fail only when they are flushed, and bytes
    // that a file's disk could not keep only when they are brought to it, so
    // standard output is flushed, synced and closed here, where that can
    // still be reported.
    bool close()
    {
        if (std::fflush(stdout) != 0 && !failed_)
            fail();
        if (!failed_ && !synced(STDOUT_FILENO))
            fail();
        closed_ = true;
        if (std::fclose(stdout) != 0 && !failed_)
            fail();
        return !failed_;
    }

private:
    // Reported when it happens, not at the end of the run.
    void fail()
    {
        failed_ = true;
        report_failure("standard output", errno);
    }

    // Room for the longest line, "-0.500000 \n", and more.
    static constexpr std::size_t line_size = 32;

    std::array<char, BUFSIZ> buffer_{};
    bool failed_ = false;
    bool closed_ = false;
};

// A sample is a product and a difference, each rounded to double on its own.
// An FPU that computes in extended precision and rounds once, at the end
// (FLT_EVAL_METHOD 2: the x87 of 32-bit x86, the 68881 of m68k), changes
// thousands of the samples of a run. Set to round every result to double's
// 53 bits, it computes as IEEE doubles do, as no value here leaves double's
// normal range. The whole precision field is cleared first, as its
// encodings differ: on the 68881 extended precision is 0.
void round_arithmetic_to_double()
{
#if __FLT_EVAL_METHOD__ == 2
    fpu_control_t control = 0;
    _FPU_GETCW(control);
    control =
        (control & ~static_cast<fpu_control_t>(_FPU_EXTENDED | _FPU_DOUBLE | _FPU_SINGLE)) | _FPU_DOUBLE;
    _FPU_SETCW(control);
#endif
}

double draw_sample()
{
    return static_cast<double>(std::rand() % remainder_modulus) * sample_scale - sample_offset;
}

// One camera pass: its file is complete and closed before the pause.
bool camera_pass(const char* file_name, calibration_file& file, echo_output& echo)
{
    file.open(file_name);
    for (int index = 0; index < samples_per_pass; ++index) {
        const double sample = draw_sample();
        echo.line(sample);
        file.append(sample, index);
    }
    file.finish();
    const bool written = file.close();
    sleep(pause_seconds);
    return written;
}

} // namespace

// A run allocates no memory once it has started: nothing here does, and
// standard output's buffer is echo_output's own.
int main()
{
    round_arithmetic_to_double();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    hold_standard_descriptors();
    ignore_write_signals();
    calibration_file file;
    echo_output echo;

    bool ok = camera_pass(camera1_file_name, file, echo);
    ok = camera_pass(camera2_file_name, file, echo) && ok;
    ok = echo.close() && ok;
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
