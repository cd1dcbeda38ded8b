// A program built without _TIME_BITS=64 and _FILE_OFFSET_BITS=64, for the
// negative control of tests/time64_test.sh: on a 32-bit target it calls the
// 32-bit time and fstat.
#include <ctime>

#include <sys/stat.h>

int main()
{
    struct stat status = {};
    return std::time(nullptr) > 0 && fstat(0, &status) == 0 ? 0 : 1;
}
