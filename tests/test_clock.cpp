// Preloaded into the program under test. It replaces
//   time:  the clock reads CALIBRATION_TEST_CLOCK (seconds since the epoch),
//          as a 32-bit or a 64-bit time_t reads it;
//   sleep: returns at once and appends a record of the pause, with what the
//          working directory holds at that moment, how far standard output
//          and standard error have got and the peak memory so far, to
//          CALIBRATION_TEST_LOG;
//          after pause number CALIBRATION_TEST_FULL_AFTER_PAUSE, standard
//          output goes to /dev/full, so that only its last flush fails;
//          at pause number CALIBRATION_TEST_INTERRUPT_AT_PAUSE, it raises SIGINT;
//   rand:  when CALIBRATION_TEST_RAND holds a comma-separated list of values,
//          returns them in turn, over and over; at draw number
//          CALIBRATION_TEST_LIST_AT_DRAW it logs what the working directory
//          holds; and it leaves errno set, as a library call may;
//   write, writev: on a calibration file, write number
//          CALIBRATION_TEST_FILE_FAULT_AT takes only half of its bytes and the
//          next one fails with ENOSPC, as on a disk that fills and is freed;
//   fstat: of a file opened by the name CALIBRATION_TEST_STATUS_FAULT, fails
//          with EIO, as on a failing disk;
//   fclose: of a file opened by the name CALIBRATION_TEST_CLOSE_FAULT, closes
//          it and then fails with EIO, as a network file system may when the
//          writes it held fail;
//   at the first pause, when CALIBRATION_TEST_REPLACE_CAMERA1 is set, camera
//   1's file is deleted and camera 2's made in its place, with the inode number
//   camera 1's file had wherever the file system gives that number again.
// Whatever is not set falls through to the C library.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

template <typename Function>
Function* next_definition(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

long number_from(const char* variable)
{
    const char* text = std::getenv(variable);
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

// The name that descriptor fd was opened by, as /proc has it; "" if none.
std::string opened_name(int fd)
{
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : "";
}

// Whether descriptor fd was opened by a name that ends in `name`.
bool opened_as(int fd, const char* name)
{
    const std::string opened = opened_name(fd);
    const std::size_t length = std::strlen(name);
    return opened.size() >= length && opened.compare(opened.size() - length, length, name) == 0;
}

bool is_calibration_file(int fd)
{
    return opened_name(fd).find("_callibration.txt") != std::string::npos;
}

// Calibration files still open for writing in this process: a file is closed
// before its pause. A descriptor that only holds a file (O_PATH) writes nothing.
int open_calibration_files()
{
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    while (const dirent* entry = readdir(fds)) {
        const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
        const int flags = fcntl(fd, F_GETFL);
        if (is_calibration_file(fd) && flags != -1 && (flags & O_ACCMODE) != O_RDONLY)
            ++count;
    }
    closedir(fds);
    return count;
}

// The process's peak resident memory so far, from /proc.
long peak_kib()
{
    long peak = -1;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), status) != nullptr)
            if (std::strncmp(line.data(), "VmHWM:", 6) == 0)
                peak = std::strtol(line.data() + 6, nullptr, 10);
        (void)std::fclose(status);
    }
    return peak;
}

// "name:size" for every entry of the working directory, sorted, comma-separated.
std::string directory_listing()
{
    std::vector<std::string> entries;
    if (DIR* dir = opendir(".")) {
        while (const dirent* entry = readdir(dir)) {
            struct stat status = {};
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
                lstat(entry->d_name, &status) != 0)
                continue;
            entries.push_back(std::string(entry->d_name) + ":" +
                              (S_ISREG(status.st_mode) ? std::to_string(status.st_size) : "other"));
        }
        closedir(dir);
    }
    std::sort(entries.begin(), entries.end());
    std::string listing;
    for (const std::string& entry : entries)
        listing += (listing.empty() ? "" : ",") + entry;
    return listing;
}

// The values of CALIBRATION_TEST_RAND, or none.
std::vector<int> parse_rand_script()
{
    std::vector<int> values;
    const char* text = std::getenv("CALIBRATION_TEST_RAND");
    if (text == nullptr || *text == '\0')
        return values;
    for (char* end = nullptr;; text = end + 1) {
        values.push_back(static_cast<int>(std::strtol(text, &end, 10)));
        if (*end != ',')
            return values;
    }
}

// Appends a line to the log; a record lost here shows as a missing one in the test.
void log_line(const std::string& line)
{
    if (const char* log_name = std::getenv("CALIBRATION_TEST_LOG")) {
        if (std::FILE* log = std::fopen(log_name, "a")) {
            (void)std::fputs(line.c_str(), log);
            (void)std::fclose(log);
        }
    }
}

long long offset_of(int fd)
{
    return static_cast<long long>(lseek(fd, 0, SEEK_CUR));
}

// How many of `size` bytes a write to `fd` may take; -1 when it fails.
ssize_t bytes_allowed(int fd, std::size_t size)
{
    static const long fault_at = number_from("CALIBRATION_TEST_FILE_FAULT_AT");
    static long writes = 0;
    if (fault_at == 0 || !is_calibration_file(fd))
        return static_cast<ssize_t>(size);
    ++writes;
    if (writes == fault_at + 1)
        return -1;
    return static_cast<ssize_t>(writes == fault_at ? size / 2 : size);
}

// Camera 1's file deleted and camera 2's made in its place: new files are
// made until one has the inode number camera 1's had, which the file system
// gives again only once no descriptor holds camera 1's file (ext4 does, tmpfs
// does not), and the others are removed.
void replace_camera1_file()
{
    struct stat camera1 = {};
    if (lstat("cam1_callibration.txt", &camera1) != 0 || unlink("cam1_callibration.txt") != 0)
        return;
    std::vector<std::string> made;
    constexpr int attempts = 10'000;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::string name = "new-file-" + std::to_string(attempt);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        struct stat status = {};
        const bool made_one = fd != -1 && lstat(name.c_str(), &status) == 0;
        if (fd != -1)
            close(fd);
        if (!made_one)
            break;
        if (status.st_dev == camera1.st_dev && status.st_ino == camera1.st_ino) {
            (void)rename(name.c_str(), "cam2_callibration.txt");
            break;
        }
        made.push_back(name);
    }
    for (const std::string& name : made)
        (void)unlink(name.c_str());
}

// The test clock, if one is set.
std::optional<long long> test_clock()
{
    const char* clock = std::getenv("CALIBRATION_TEST_CLOCK");
    if (clock == nullptr)
        return std::nullopt;
    return std::strtoll(clock, nullptr, 10);
}

// The names the C library's fstat has for a program built as this library
// is: with 64-bit file offsets, and on a 32-bit target with 64-bit time too.
#if __TIMESIZE == 32 && defined(__USE_TIME_BITS64)
constexpr char fstat_function[] = "__fstat64_time64";
#elif defined(__USE_FILE_OFFSET64)
constexpr char fstat_function[] = "fstat64";
#else
constexpr char fstat_function[] = "fstat";
#endif

} // namespace

// A 32-bit target has two clocks: time(), whose time_t has 32 bits and
// which fails with EOVERFLOW from 19 January 2038 on, as the C library's
// does, and __time64(), which a program built with _TIME_BITS=64 calls.
#if __TIMESIZE == 32
extern "C" std::int32_t time32(std::int32_t* out) noexcept __asm__("time");
extern "C" std::int64_t time64(std::int64_t* out) noexcept __asm__("__time64");

extern "C" std::int32_t time32(std::int32_t* out) noexcept
{
    const std::optional<long long> clock = test_clock();
    if (!clock)
        return next_definition<std::int32_t(std::int32_t*) noexcept>("time")(out);
    if (*clock < INT32_MIN || *clock > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    if (out != nullptr)
        *out = static_cast<std::int32_t>(*clock);
    return static_cast<std::int32_t>(*clock);
}

extern "C" std::int64_t time64(std::int64_t* out) noexcept
{
    const std::optional<long long> clock = test_clock();
    if (!clock)
        return next_definition<std::int64_t(std::int64_t*) noexcept>("__time64")(out);
    if (out != nullptr)
        *out = *clock;
    return *clock;
}
#else
extern "C" time_t time(time_t* out) noexcept
{
    const std::optional<long long> clock = test_clock();
    if (!clock)
        return next_definition<time_t(time_t*) noexcept>("time")(out);
    if (out != nullptr)
        *out = static_cast<time_t>(*clock);
    return static_cast<time_t>(*clock);
}
#endif

extern "C" unsigned sleep(unsigned seconds)
{
    static long pauses = 0;
    ++pauses;
    log_line("pause seconds=" + std::to_string(seconds) +
             " open=" + std::to_string(open_calibration_files()) +
             " stdout=" + std::to_string(offset_of(STDOUT_FILENO)) +
             " stderr=" + std::to_string(offset_of(STDERR_FILENO)) +
             " peak_kib=" + std::to_string(peak_kib()) + " files=" + directory_listing() + "\n");
    if (pauses == 1 && std::getenv("CALIBRATION_TEST_REPLACE_CAMERA1") != nullptr)
        replace_camera1_file();
    if (number_from("CALIBRATION_TEST_FULL_AFTER_PAUSE") == pauses) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, STDOUT_FILENO);
        close(full);
    }
    if (number_from("CALIBRATION_TEST_INTERRUPT_AT_PAUSE") == pauses)
        (void)std::raise(SIGINT);
    return 0;
}

extern "C" int rand() noexcept
{
    static const std::vector<int> script = parse_rand_script();
    static const long listed_draw = number_from("CALIBRATION_TEST_LIST_AT_DRAW");
    static auto* const library_rand = next_definition<int() noexcept>("rand");
    static std::size_t next = 0;
    static long draws = 0;
    if (++draws == listed_draw)
        log_line("draw number=" + std::to_string(draws) + " files=" + directory_listing() + "\n");
    const int value = script.empty() ? library_rand() : script[next];
    if (!script.empty())
        next = (next + 1) % script.size();
    errno = EDOM;
    return value;
}

extern "C" ssize_t write(int fd, const void* data, std::size_t size)
{
    static auto* const library_write = next_definition<ssize_t(int, const void*, std::size_t)>("write");
    const ssize_t allowed = bytes_allowed(fd, size);
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    return library_write(fd, data, static_cast<std::size_t>(allowed));
}

extern "C" ssize_t writev(int fd, const iovec* parts, int count)
{
    static auto* const library_writev = next_definition<ssize_t(int, const iovec*, int)>("writev");
    std::size_t size = 0;
    for (int part = 0; part < count; ++part)
        size += parts[part].iov_len;
    ssize_t allowed = bytes_allowed(fd, size);
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    if (static_cast<std::size_t>(allowed) == size)
        return library_writev(fd, parts, count);
    std::vector<iovec> cut(parts, parts + count);
    for (iovec& part : cut) {
        part.iov_len = std::min(part.iov_len, static_cast<std::size_t>(allowed));
        allowed -= static_cast<ssize_t>(part.iov_len);
    }
    return library_writev(fd, cut.data(), count);
}

extern "C" int fstat(int fd, struct stat* status) noexcept
{
    static auto* const library_fstat = next_definition<int(int, struct stat*) noexcept>(fstat_function);
    static const char* const faulty = std::getenv("CALIBRATION_TEST_STATUS_FAULT");
    if (faulty != nullptr && opened_as(fd, faulty)) {
        errno = EIO;
        return -1;
    }
    return library_fstat(fd, status);
}

extern "C" int fclose(std::FILE* file)
{
    static auto* const library_fclose = next_definition<int(std::FILE*)>("fclose");
    static const char* const faulty = std::getenv("CALIBRATION_TEST_CLOSE_FAULT");
    const bool fails = faulty != nullptr && opened_as(fileno(file), faulty);
    const int closed = library_fclose(file);
    if (!fails)
        return closed;
    errno = EIO;
    return EOF;
}
