// Where a sample's time goes: drawing it, its echo line, and its insertion
// into the calibration file, each on its own.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Samples as a run draws them, so that formatting sees the usual mix of values.
const std::array<double, 4096>& drawn_samples()
{
    static const std::array<double, 4096> samples = [] {
        std::array<double, 4096> drawn{};
        std::srand(1);
        for (double& sample : drawn)
            sample = static_cast<double>(std::rand() % 100'000'000) * 1e-8 - 0.5;
        return drawn;
    }();
    return samples;
}

void draw(benchmark::State& state)
{
    for (auto _ : state) {
        double sample = static_cast<double>(std::rand() % 100'000'000) * 1e-8 - 0.5;
        benchmark::DoNotOptimize(sample);
    }
}

// Standard output carries the benchmark's report, so the echo goes to a
// stream of its own on /dev/null, buffered the same way.
void echo_line(benchmark::State& state)
{
    std::FILE* out = std::fopen("/dev/null", "w");
    if (out == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    const auto& samples = drawn_samples();
    std::size_t next = 0;
    for (auto _ : state) {
        char text[32];
        char* end = std::to_chars(text, text + sizeof text, samples[next], std::chars_format::fixed, 6).ptr;
        *end++ = ' ';
        *end++ = '\n';
        benchmark::DoNotOptimize(std::fwrite(text, 1, static_cast<std::size_t>(end - text), out));
        next = (next + 1) % samples.size();
    }
    (void)std::fclose(out);
}

void file_insertion(benchmark::State& state)
{
    std::ofstream file("/dev/null");
    const auto& samples = drawn_samples();
    std::size_t next = 0;
    int index = 0;
    for (auto _ : state) {
        char text[32];
        char* end = std::to_chars(text, text + sizeof text, samples[next], std::chars_format::general, 6).ptr;
        *end++ = '\n';
        if (index % 9 == 8)
            *end++ = ',';
        file.write(text, end - text);
        next = (next + 1) % samples.size();
        index = (index + 1) % 3'600'000;
    }
}

} // namespace

BENCHMARK(draw);
BENCHMARK(echo_line);
BENCHMARK(file_insertion);

BENCHMARK_MAIN();
