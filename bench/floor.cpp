// The floor of a generation run: the three calls that make up the per-sample
// path (rand, printf and the stream insertion with the group comma) in a plain
// loop, with nothing checked. The benchmark runs it beside the program.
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
            (void)std::printf("%.6f \n", sample);
            file << sample << '\n';
            if (index % 9 == 8)
                file << ',';
        }
        file << '\n' << std::flush;
    }
}
