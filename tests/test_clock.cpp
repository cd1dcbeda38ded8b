// Preloaded into the program under test. It replaces
//   time:  the clock reads CALIBRATION_TEST_CLOCK (seconds since the epoch);
//   sleep: returns at once and appends a record of the pause, with what the
//          working directory holds at that moment and the peak memory so far,
//          to CALIBRATION_TEST_PAUSE_LOG;
//          after pause number CALIBRATION_TEST_FULL_AFTER_PAUSE, standard
//          output goes to /dev/full, so that only its last flush fails;
//   rand:  when CALIBRATION_TEST_RAND holds a comma-separated list of values,
//          returns them in turn, over and over.
// Whatever is not set falls through to the C library.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename Function>
Function* next_definition(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// Calibration files still open in this process: a file is closed before its pause.
int open_calibration_files()
{
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    while (const dirent* entry = readdir(fds)) {
        std::array<char, 4096> target{};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target.data(), target.size() - 1) > 0 &&
            std::strstr(target.data(), "_callibration.txt") != nullptr)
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
            struct stat status {};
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

} // namespace

extern "C" time_t time(time_t* out) noexcept
{
    const char* clock = std::getenv("CALIBRATION_TEST_CLOCK");
    if (clock == nullptr)
        return next_definition<time_t(time_t*) noexcept>("time")(out);
    const auto now = static_cast<time_t>(std::strtoll(clock, nullptr, 10));
    if (out != nullptr)
        *out = now;
    return now;
}

extern "C" unsigned sleep(unsigned seconds)
{
    if (const char* log_name = std::getenv("CALIBRATION_TEST_PAUSE_LOG")) {
        if (std::FILE* log = std::fopen(log_name, "a")) {
            // A record lost here shows as a missing pause in the test.
            (void)std::fprintf(log, "seconds=%u open=%d stdout=%lld peak_kib=%ld files=%s\n", seconds,
                               open_calibration_files(),
                               static_cast<long long>(lseek(STDOUT_FILENO, 0, SEEK_CUR)), peak_kib(),
                               directory_listing().c_str());
            (void)std::fclose(log);
        }
    }
    static long pauses = 0;
    ++pauses;
    if (const char* full_after = std::getenv("CALIBRATION_TEST_FULL_AFTER_PAUSE");
        full_after != nullptr && std::strtol(full_after, nullptr, 10) == pauses) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, STDOUT_FILENO);
        close(full);
    }
    return 0;
}

extern "C" int rand() noexcept
{
    static const std::vector<int> script = parse_rand_script();
    static auto* const library_rand = next_definition<int() noexcept>("rand");
    static std::size_t next = 0;
    if (script.empty())
        return library_rand();
    const int value = script[next];
    next = (next + 1) % script.size();
    return value;
}
