// The floor of a generation run: the calls that make up the per-sample path
// (rand, std::to_chars twice, the echo line's fwrite and the file's stream
// write with the group comma) in a plain loop, with nothing checked. The
// benchmark runs it beside the program.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

int main()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (const char* name : {"cam1_callibration.txt", "cam2_callibration.txt"}) {
        std::ofstream file(name);
        for (int index = 0; index < 3'600'000; ++index) {
            const double sample = static_cast<double>(std::rand() % 100'000'000) * 1e-8 - 0.5;
            char text[32];
            char* end = std::to_chars(text, text + sizeof text, sample, std::chars_format::fixed, 6).ptr;
            *end++ = ' ';
            *end++ = '\n';
            (void)std::fwrite(text, 1, static_cast<std::size_t>(end - text), stdout);
            end = std::to_chars(text, text + sizeof text, sample, std::chars_format::general, 6).ptr;
            *end++ = '\n';
            if (index % 9 == 8)
                *end++ = ',';
            file.write(text, end - text);
        }
        file << '\n' << std::flush;
    }
}
