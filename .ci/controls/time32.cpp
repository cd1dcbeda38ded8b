// A program built without _TIME_BITS=64 and _FILE_OFFSET_BITS=64. On a
// 32-bit target it calls the 32-bit time (built with CONTROL_CALLS_TIME) or
// fstat (CONTROL_CALLS_FSTAT), each alone, so that a test that misses
// either one fails its control.
#include <ctime>

#include <sys/stat.h>

int main()
{
#if defined(CONTROL_CALLS_TIME)
    return std::time(nullptr) > 0 ? 0 : 1;
#elif defined(CONTROL_CALLS_FSTAT)
    struct stat status = {};
    return fstat(0, &status) == 0 ? 0 : 1;
#endif
}
