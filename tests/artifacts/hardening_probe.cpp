// Never linked: built as the program's objects are, with its flags, for the
// hardening test to read the code of its functions, which tell what those
// flags ask for.
#include <array>

void canary_probe_fill(std::array<int, 4>& values);
void stack_clash_probe_fill(std::array<char, 65536>& bytes);

// It has an array, of no characters, whose address it passes on:
// -fstack-protector-strong guards it with a canary, and -fstack-protector,
// which guards only character arrays, does not.
extern "C" int canary_probe()
{
    std::array<int, 4> values{};
    canary_probe_fill(values);
    return values[0];
}

// Its frame spans many pages: -fstack-clash-protection touches each page as
// the frame grows, so that the stack cannot jump over its guard page.
extern "C" int stack_clash_probe()
{
    std::array<char, 65536> bytes{};
    stack_clash_probe_fill(bytes);
    return bytes[0];
}
