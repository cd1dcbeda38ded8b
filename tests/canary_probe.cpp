// Never linked: built as the program's objects are, with its flags, for the
// hardening test to read the code of its one function. That function has an
// array, of no characters, whose address it passes on: -fstack-protector-
// strong guards it with a canary, and -fstack-protector, which guards only
// character arrays, does not.
#include <array>

void canary_probe_fill(std::array<int, 4>& values);

extern "C" int canary_probe()
{
    std::array<int, 4> values{};
    canary_probe_fill(values);
    return values[0];
}
