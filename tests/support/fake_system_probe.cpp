// A probe of the test library. Run with it preloaded, in a directory of the
// test's, it makes the calls that its arguments name, in turn, and writes
// what each returned on standard error, one line each.
// Usage: fake_system_probe STEP...   where STEP is one of
//   time, sleep, rand, malloc, new: that call, and what it returned;
//   isatty, isatty:FD: isatty of standard output, or of descriptor FD;
//   limit:N: the soft limit on descriptors set to N;
//   write:NAME:BYTES, fstat:NAME, mode:NAME, fsync:NAME, close:NAME: that
//     call (mode: fcntl's F_GETFL) on the
//     file NAME of the working directory, opened for writing at first use;
//     after close, " still open" where the descriptor is;
//   proc:NAME: the file NAME opened again through /proc/self/fd, and what
//     that gave: "same", "another", or "same inode, another device";
//   path:NAME: NAME opened as a mere path (O_PATH) and closed again;
//   hold:NAME: NAME opened as a mere path, and kept open;
//   mark:NAME: the file NAME's numbers noted; marked:NAME: whether the file
//     NAME, opened and read by fstat, has them: "same" or "another";
//   stdout:BYTES: that many bytes written to standard output;
//   list: the names in the working directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the probe's allocations go, so that no compiler leaves them out: a
// new or a malloc whose memory is freed unused may be.
void* volatile allocated = nullptr;

void say(const std::string& line)
{
    (void)std::fprintf(stderr, "%s\n", line.c_str());
}

std::string error_name()
{
    const char* const name = strerrorname_np(errno);
    return name == nullptr ? std::to_string(errno) : name;
}

// The result of a call that returns -1 and sets errno on failure.
std::string outcome(long long result)
{
    return result == -1 ? "-1 " + error_name() : std::to_string(result);
}

class files {
public:
    ~files()
    {
        for (const auto& [name, fd] : open_)
            (void)::close(fd);
        for (const int fd : held_)
            (void)::close(fd);
    }
    files() = default;
    files(const files&) = delete;
    files& operator=(const files&) = delete;

    int of(const std::string& name)
    {
        const auto found = open_.find(name);
        if (found != open_.end())
            return found->second;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        open_.emplace(name, fd);
        return fd;
    }

    void forget(const std::string& name) { open_.erase(name); }

    int hold(const std::string& name)
    {
        const int fd = ::open(name.c_str(), O_PATH | O_CLOEXEC);
        held_.push_back(fd);
        return fd;
    }

    struct stat mark = {};

private:
    std::map<std::string, int> open_;
    std::vector<int> held_;
};

std::string reopened(int fd)
{
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int again = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (again == -1)
        return "-1 " + error_name();
    struct stat first = {};
    struct stat second = {};
    const bool read = fstat(fd, &first) == 0 && fstat(again, &second) == 0;
    (void)::close(again);
    if (!read)
        return "unreadable";
    if (first.st_ino == second.st_ino)
        return first.st_dev == second.st_dev ? "same" : "same inode, another device";
    return "another";
}

std::string step(const std::string& text, files& opened)
{
    const std::size_t colon = text.find(':');
    const std::string verb = text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    const std::size_t second_colon = rest.find(':');
    const std::string name = rest.substr(0, second_colon);
    if (verb == "time")
        return std::to_string(static_cast<long long>(std::time(nullptr)));
    if (verb == "sleep")
        return std::to_string(sleep(5));
    if (verb == "rand")
        return std::to_string(std::rand());
    if (verb == "isatty")
        return std::to_string(isatty(rest.empty() ? STDOUT_FILENO : std::stoi(rest)));
    if (verb == "limit") {
        rlimit limit = {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return outcome(-1);
        limit.rlim_cur = std::stoul(rest);
        return outcome(setrlimit(RLIMIT_NOFILE, &limit));
    }
    if (verb == "malloc") {
        allocated = std::malloc(64);
        std::string said = allocated == nullptr ? "null " + error_name() : "memory";
        std::free(allocated);
        return said;
    }
    if (verb == "new") {
        try {
            char* const memory = new char[64];
            allocated = memory;
            delete[] memory;
            return "memory";
        } catch (const std::bad_alloc&) {
            return "bad_alloc";
        }
    }
    if (verb == "write") {
        const std::vector<char> bytes(std::stoul(rest.substr(second_colon + 1)), 'x');
        return outcome(write(opened.of(name), bytes.data(), bytes.size()));
    }
    if (verb == "stdout") {
        const std::vector<char> bytes(std::stoul(rest), 'x');
        return outcome(write(STDOUT_FILENO, bytes.data(), bytes.size()));
    }
    if (verb == "fstat") {
        struct stat status = {};
        return outcome(fstat(opened.of(name), &status));
    }
    if (verb == "mode")
        return outcome(fcntl(opened.of(name), F_GETFL) == -1 ? -1 : 0);
    if (verb == "fsync")
        return outcome(fsync(opened.of(name)));
    if (verb == "close") {
        const int fd = opened.of(name);
        opened.forget(name);
        const std::string said = outcome(::close(fd));
        return fcntl(fd, F_GETFD) == -1 ? said : said + " still open";
    }
    if (verb == "proc")
        return reopened(opened.of(name));
    if (verb == "path") {
        const int fd = ::open(name.c_str(), O_PATH | O_CLOEXEC);
        std::string said = outcome(fd == -1 ? -1 : 0);
        if (fd != -1)
            (void)::close(fd);
        return said;
    }
    if (verb == "hold")
        return outcome(opened.hold(name) == -1 ? -1 : 0);
    if (verb == "mark")
        return outcome(stat(name.c_str(), &opened.mark));
    if (verb == "marked") {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status = {};
        const bool read = fd != -1 && fstat(fd, &status) == 0;
        if (fd != -1)
            (void)::close(fd);
        if (!read)
            return "-1 " + error_name();
        return status.st_dev == opened.mark.st_dev && status.st_ino == opened.mark.st_ino ? "same"
                                                                                          : "another";
    }
    if (verb == "list") {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            names.insert(entry.path().filename().string());
        std::string listing;
        for (const std::string& each : names)
            listing += (listing.empty() ? "" : " ") + each;
        return listing;
    }
    return "no such step: " + text;
}

} // namespace

int main(int argc, char** argv)
{
    files opened;
    for (int index = 1; index < argc; ++index)
        say(step(argv[index], opened));
    return EXIT_SUCCESS;
}
