// Preloaded into the program under test: the system as a test sets it up.
// It replaces time, sleep, rand, write, fstat, fcntl, fsync, close, open,
// isatty, malloc and operator new, each as fake_system_requests.hpp says a test can
// ask of it. Whatever is not asked for falls through to the C library.

// The C library's checked headers define open inline, which this library
// replaces.
#undef _FORTIFY_SOURCE

#include "fake_system_requests.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Calls `each` with every descriptor of this process and its status flags
// (F_GETFL); false where /proc does not list them.
template <typename Each>
bool for_each_descriptor(Each each)
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return false;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
        if (fd == dirfd(fds))
            continue;
        if (const int flags = fcntl(fd, F_GETFL); flags != -1)
            each(fd, flags);
    }
    closedir(fds);
    return true;
}

// Calibration files that the run itself still has open for writing: a file
// is closed before its pause. A standard output or error that the test
// opened on one is not the run's; a descriptor that only holds a file
// (O_PATH) writes nothing. -1 where /proc does not tell.
int open_calibration_files()
{
    int count = 0;
    const bool listed = for_each_descriptor([&count](int fd, int flags) {
        if (fd > STDERR_FILENO && is_calibration_file(fd) && (flags & O_ACCMODE) != O_RDONLY)
            ++count;
    });
    return listed ? count : -1;
}

// Whether a descriptor of this process that cannot write, a mere path
// (O_PATH), is camera 1's file, as its name has it now.
bool camera1_held()
{
    struct stat camera1 = {};
    if (stat("cam1_callibration.txt", &camera1) != 0)
        return false;
    bool held = false;
    (void)for_each_descriptor([&](int fd, int flags) {
        struct stat status = {};
        if ((flags & O_PATH) != 0 && fstat(fd, &status) == 0 && status.st_dev == camera1.st_dev &&
            status.st_ino == camera1.st_ino)
            held = true;
    });
    return held;
}

// Every descriptor of this process, ascending, comma-separated; "" where
// /proc does not list them.
std::string descriptor_list()
{
    std::vector<int> open;
    (void)for_each_descriptor([&open](int fd, int) { open.push_back(fd); });
    std::sort(open.begin(), open.end());
    std::string list;
    for (const int fd : open)
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    return list;
}

// The soft limit on this process's descriptors, -1 where it has none.
long long open_files_limit()
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return static_cast<long long>(limit.rlim_cur);
}

// The number after `field` ("syscw:") in the /proc file at `path`; -1
// where there is none.
long long proc_number(const char* path, const char* field)
{
    long long number = -1;
    if (std::FILE* file = std::fopen(path, "r")) {
        const std::size_t length = std::strlen(field);
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), file) != nullptr)
            if (std::strncmp(line.data(), field, length) == 0)
                number = std::strtoll(line.data() + length, nullptr, 10);
        (void)std::fclose(file);
    }
    return number;
}

// How many writes this process has made so far. The C library's own
// writes, standard output's among them, are counted too, which no wrapper
// of write() sees.
long long writes_made()
{
    return proc_number("/proc/self/io", "syscw:");
}

// The process's peak resident memory so far.
long long peak_kib()
{
    return proc_number("/proc/self/status", "VmHWM:");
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
    const char* text = std::getenv(fake_system::rand_values);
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
    if (const char* log_name = std::getenv(fake_system::log_file)) {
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

// What this library counts at every call, on pages of their own. Where a
// port's procedure linkage table is code in the data segment, as on
// sparc64, qemu translates the code of a page again after each write to it:
// counts beside that code would cost more than the run itself.
struct alignas(65536) call_counts {
    int library_calls = 0; // of the replaced calls now running
    long file_writes = 0;  // of the calibration files, with file_fault_at
    long draws = 0;
    std::size_t next_value = 0; // of rand_values
};
call_counts counts;

// How many of `size` bytes a write to `fd` may take; -1 when it fails.
ssize_t bytes_allowed(int fd, std::size_t size)
{
    static const long fault_at = number_from(fake_system::file_fault_at);
    static const char* const stalled = std::getenv(fake_system::stalled_file);
    static std::size_t stalled_bytes_left = 2000;
    if (stalled != nullptr && opened_as(fd, stalled)) {
        const std::size_t taken = std::min(size, stalled_bytes_left);
        stalled_bytes_left -= taken;
        return static_cast<ssize_t>(taken);
    }
    if (fault_at == 0 || !is_calibration_file(fd))
        return static_cast<ssize_t>(size);
    const long writes = ++counts.file_writes;
    if (writes == fault_at + 1)
        return -1;
    return static_cast<ssize_t>(writes == fault_at ? size / 2 : size);
}

// Whether the program may allocate memory: not once it has none left, but
// this library's own allocations, made while a replaced call runs, always
// may. Memory is there until this library has started (malloc is called
// before its variables are set), and from then on as the test asks.
bool memory_gone = false;
[[maybe_unused]] const bool memory_gone_from_the_start = [] {
    const char* const from = std::getenv(fake_system::no_memory_after_pause);
    memory_gone = from != nullptr && std::strcmp(from, "0") == 0;
    return memory_gone;
}();
struct library_call {
    library_call() { ++counts.library_calls; }
    ~library_call() { --counts.library_calls; }
    library_call(const library_call&) = delete;
    library_call& operator=(const library_call&) = delete;
};

// Whether a call that takes a descriptor fails, for the file opened by the name in `variable`.
bool faulty(const char* variable, int fd)
{
    const char* const name = std::getenv(variable);
    return name != nullptr && opened_as(fd, name);
}

// Camera 1's file deleted and camera 2's made in its place. A file system
// such as ext4 may give the deleted file's inode number to the new one,
// but only once no descriptor holds the deleted file: where none of this
// process does, fstat from then on gives camera 2's file camera 1's
// numbers, on any file system and whatever other processes make meanwhile.
struct renumbering {
    dev_t device = 0;
    ino_t new_inode = 0; // camera 2's file's own
    ino_t old_inode = 0; // camera 1's, which fstat gives it
};
std::optional<renumbering> renumbered;

void replace_camera1_file()
{
    struct stat camera1 = {};
    if (lstat("cam1_callibration.txt", &camera1) != 0)
        return;
    bool held = false;
    (void)for_each_descriptor([&](int fd, int) {
        struct stat status = {};
        if (fstat(fd, &status) == 0 && status.st_dev == camera1.st_dev && status.st_ino == camera1.st_ino)
            held = true;
    });
    struct stat camera2 = {};
    const int fd = unlink("cam1_callibration.txt") == 0
                       ? open("cam2_callibration.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                       : -1;
    if (fd == -1)
        return;
    if (!held && fstat(fd, &camera2) == 0 && camera2.st_dev == camera1.st_dev)
        renumbered = renumbering{camera2.st_dev, camera2.st_ino, camera1.st_ino};
    close(fd);
}

// The test clock, if one is set.
std::optional<long long> test_clock()
{
    const char* clock = std::getenv(fake_system::clock_seconds);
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
    const library_call own;
    static long pauses = 0;
    ++pauses;
    log_line("pause seconds=" + std::to_string(seconds) +
             " open=" + std::to_string(open_calibration_files()) + " camera1_held=" +
             std::to_string(camera1_held() ? 1 : 0) + " stdout=" + std::to_string(offset_of(STDOUT_FILENO)) +
             " stderr=" + std::to_string(offset_of(STDERR_FILENO)) + " descriptors=" + descriptor_list() +
             " open_files_limit=" + std::to_string(open_files_limit()) +
             " peak_kib=" + std::to_string(peak_kib()) + " files=" + directory_listing() + "\n");
    if (pauses == 1 && std::getenv(fake_system::replace_camera1) != nullptr)
        replace_camera1_file();
    if (number_from(fake_system::full_after_pause) == pauses) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, STDOUT_FILENO);
        close(full);
    }
    if (number_from(fake_system::interrupt_at_pause) == pauses)
        (void)std::raise(SIGINT);
    if (number_from(fake_system::no_memory_after_pause) == pauses)
        memory_gone = true;
    return 0;
}

extern "C" int rand() noexcept
{
    const library_call own;
    static const std::vector<int> script = parse_rand_script();
    static const long listed_draw = number_from(fake_system::list_at_draw);
    static auto* const library_rand = next_definition<int() noexcept>("rand");
    const long draws = ++counts.draws;
    // Counted from the first draw: what came before it, the sanitizers'
    // runtime's own writes among them, is not the echo's.
    static const long long writes_before = writes_made();
    if (draws == listed_draw)
        log_line("draw number=" + std::to_string(draws) +
                 " stdout=" + std::to_string(offset_of(STDOUT_FILENO)) + " writes=" +
                 std::to_string(writes_made() - writes_before) + " files=" + directory_listing() + "\n");
    const int value = script.empty() ? library_rand() : script[counts.next_value];
    if (!script.empty())
        counts.next_value = (counts.next_value + 1) % script.size();
    errno = EDOM;
    return value;
}

// The error of the write that file_fault_at fails: the number after its
// colon, or ENOSPC.
int fault_error()
{
    const char* const text = std::getenv(fake_system::file_fault_at);
    const char* const colon = text == nullptr ? nullptr : std::strchr(text, ':');
    return colon == nullptr ? ENOSPC : static_cast<int>(std::strtol(colon + 1, nullptr, 10));
}

extern "C" ssize_t write(int fd, const void* data, std::size_t size)
{
    const library_call own;
    static auto* const library_write = next_definition<ssize_t(int, const void*, std::size_t)>("write");
    static const int error = fault_error();
    const ssize_t allowed = bytes_allowed(fd, size);
    if (allowed < 0) {
        errno = error;
        return -1;
    }
    if (allowed == 0 && size != 0)
        return 0;
    return library_write(fd, data, static_cast<std::size_t>(allowed));
}

namespace {

// The descriptor that CALIBRATION_TEST_PROC_FDS=elsewhere opened in place of
// a file, and the inode number that its fstat gives: the file's.
int elsewhere_fd = -1;
ino_t elsewhere_inode = 0;

int library_fstat(int fd, struct stat* status)
{
    static auto* const function = next_definition<int(int, struct stat*) noexcept>(fstat_function);
    return function(fd, status);
}

} // namespace

extern "C" int fstat(int fd, struct stat* status) noexcept
{
    const library_call own;
    if (faulty(fake_system::status_fault, fd)) {
        errno = EIO;
        return -1;
    }
    const int result = library_fstat(fd, status);
    if (result == 0 && fd == elsewhere_fd)
        status->st_ino = elsewhere_inode;
    if (result == 0 && renumbered && status->st_dev == renumbered->device &&
        status->st_ino == renumbered->new_inode)
        status->st_ino = renumbered->old_inode;
    return result;
}

// The name the program calls fcntl by, built with 64-bit file offsets:
// F_GETFL of the file opened by the name that access_mode_fault gives fails
// with EIO.
extern "C" int fcntl64(int fd, int command, ...)
{
    static auto* const library_fcntl = next_definition<int(int, int, ...)>("fcntl64");
    std::va_list arguments;
    va_start(arguments, command);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    if (command == F_GETFL && counts.library_calls == 0 && faulty(fake_system::access_mode_fault, fd)) {
        errno = EIO;
        return -1;
    }
    return library_fcntl(fd, command, argument);
}

extern "C" int fsync(int fd)
{
    const library_call own;
    static auto* const library_fsync = next_definition<int(int)>("fsync");
    log_line("sync fd=" + std::to_string(fd) + " offset=" + std::to_string(offset_of(fd)) + "\n");
    if (faulty(fake_system::sync_fault, fd)) {
        errno = EIO;
        return -1;
    }
    if (faulty(fake_system::sync_unsupported, fd)) {
        errno = EINVAL;
        return -1;
    }
    return library_fsync(fd);
}

extern "C" int close(int fd)
{
    const library_call own;
    static auto* const library_close = next_definition<int(int)>("close");
    const bool fails = faulty(fake_system::close_fault, fd);
    const int closed = library_close(fd);
    if (!fails)
        return closed;
    errno = EIO;
    return -1;
}

namespace {

// What the program's open of `path` gives: the C library's, but where the
// test takes /proc or mere paths away.
int open_as_the_test_has_it(const char* path, int flags, mode_t mode)
{
    static auto* const library_open = next_definition<int(const char*, int, ...)>("open64");
    static const char* const proc_fds = std::getenv(fake_system::proc_fds);
    if ((flags & O_PATH) != 0 && std::getenv(fake_system::no_path_opens) != nullptr) {
        errno = EACCES;
        return -1;
    }
    if (proc_fds != nullptr && std::strncmp(path, "/proc/self/fd/", 14) == 0) {
        if (std::strcmp(proc_fds, "absent") == 0) {
            errno = ENOENT;
            return -1;
        }
        if (std::strcmp(proc_fds, "elsewhere") == 0) {
            struct stat file = {};
            if (library_fstat(static_cast<int>(std::strtol(path + 14, nullptr, 10)), &file) != 0)
                return -1;
            elsewhere_fd = library_open("/proc", flags, mode);
            elsewhere_inode = file.st_ino;
            return elsewhere_fd;
        }
        path = "/";
    }
    return library_open(path, flags, mode);
}

} // namespace

// The names the program calls open by, built with 64-bit file offsets: the
// plain one, and the C library's checked one for flags that need no mode.
extern "C" int open64(const char* path, int flags, ...)
{
    const library_call own;
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return open_as_the_test_has_it(path, flags, mode);
}

extern "C" int checked_open64(const char* path, int flags) __asm__("__open64_2");

extern "C" int checked_open64(const char* path, int flags)
{
    const library_call own;
    return open_as_the_test_has_it(path, flags, 0);
}

extern "C" int isatty(int fd) noexcept
{
    static auto* const library_isatty = next_definition<int(int) noexcept>("isatty");
    if (fd == STDOUT_FILENO && std::getenv(fake_system::output_a_terminal) != nullptr)
        return 1;
    return library_isatty(fd);
}

// The C library's own, which this library's malloc hands on to: dlsym,
// which finding the next definition would take, may itself allocate.
extern "C" void*
__libc_malloc(std::size_t size); // NOLINT(bugprone-reserved-identifier): the C library's name

extern "C" void* malloc(std::size_t size) noexcept
{
    if (memory_gone && counts.library_calls == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* operator new(std::size_t size)
{
    if (memory_gone && counts.library_calls == 0)
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
