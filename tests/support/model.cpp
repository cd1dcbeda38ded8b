#include "model.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <unistd.h>

glibc_rand::glibc_rand(std::uint32_t seed)
{
    constexpr std::int64_t lcg_modulus = 2147483647; // 2^31 - 1
    constexpr std::int64_t lcg_multiplier = 16807;
    std::array<std::uint32_t, 31> state{};
    state[0] = seed == 0 ? 1 : seed;
    // The recurrence reads the seed as a signed 32-bit word and keeps the
    // non-negative residue.
    std::int64_t word = static_cast<std::int32_t>(state[0]);
    for (std::size_t i = 1; i < state.size(); ++i) {
        word = (word * lcg_multiplier % lcg_modulus + lcg_modulus) % lcg_modulus;
        state[i] = static_cast<std::uint32_t>(word);
    }
    // r[i] = r[i-31] + r[i-3], started from the 31 state words; outputs are
    // r[i] >> 1 from i = 344 on. The ring keeps the last 34 values of r.
    std::array<std::uint32_t, 344> r{};
    for (std::size_t i = 0; i < 31; ++i)
        r[i] = state[i];
    for (std::size_t i = 31; i < 34; ++i)
        r[i] = r[i - 31];
    for (std::size_t i = 34; i < r.size(); ++i)
        r[i] = r[i - 31] + r[i - 3];
    for (std::size_t i = 0; i < ring_.size(); ++i)
        ring_[i] = r[r.size() - ring_.size() + i];
}

int glibc_rand::operator()()
{
    // ring_[next_] holds r[i-34]; r[i-31] and r[i-3] are 3 and 31 places on.
    const std::size_t size = ring_.size();
    const std::uint32_t value = ring_[(next_ + 3) % size] + ring_[(next_ + 31) % size];
    ring_[next_] = value;
    next_ = (next_ + 1) % size;
    return static_cast<int>(value >> 1);
}

// Each operation is rounded to double on its own: std::fma(a, b, c) is
// a * b + c rounded once, whatever the floating-point unit, so the model is
// exact on the x87 too, where a plain expression keeps extended precision.
double model_sample(int drawn)
{
    const double remainder = drawn % 100000000;
    const double scaled = std::fma(remainder, 1e-8, 0.0);
    return std::fma(scaled, 1.0, -0.5);
}

namespace {

std::string formatted(double value, std::chars_format format)
{
    std::array<char, 64> text{};
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value, format, 6);
    if (error != std::errc{})
        throw std::runtime_error("to_chars failed");
    return {text.data(), end};
}

} // namespace

std::string model_echo_line(double sample)
{
    return formatted(sample, std::chars_format::fixed) + " \n";
}

std::string model_file_text(double sample)
{
    return formatted(sample, std::chars_format::general);
}

namespace {

// What the run writes of one sample: its echo line, and its text in a file with the line end.
struct sample_texts {
    std::string echo_line;
    std::string file_line;
};

sample_texts texts_of(int drawn)
{
    const double sample = model_sample(drawn);
    return {model_echo_line(sample), model_file_text(sample) + "\n"};
}

// The outputs of a whole run, the texts of each sample in turn from `next`.
template <typename Texts>
run_outputs laid_out(Texts next)
{
    run_outputs outputs;
    for (std::string* file : {&outputs.camera1, &outputs.camera2}) {
        for (int index = 0; index < model_samples_per_pass; ++index) {
            const sample_texts& texts = next();
            outputs.echo += texts.echo_line;
            *file += texts.file_line;
            if (index % model_samples_per_group == model_samples_per_group - 1)
                *file += ",";
        }
        *file += "\n";
    }
    return outputs;
}

} // namespace

run_outputs model_run(const std::function<int()>& draw)
{
    sample_texts texts;
    return laid_out([&]() -> const sample_texts& {
        texts = texts_of(draw());
        return texts;
    });
}

run_outputs model_run_repeating(const std::vector<int>& draws)
{
    std::vector<sample_texts> texts;
    texts.reserve(draws.size());
    for (const int drawn : draws)
        texts.push_back(texts_of(drawn));
    std::size_t next = 0;
    return laid_out([&]() -> const sample_texts& {
        const sample_texts& these = texts[next];
        next = (next + 1) % texts.size();
        return these;
    });
}

namespace {

// A seeded run's model, as kept in the cache: the seed and the three sizes on
// a line, then the three texts. A file of another seed, or cut short, is none.
std::optional<run_outputs> cached_model(const std::filesystem::path& path, std::uint32_t seed)
{
    std::ifstream in(path, std::ios::binary);
    std::uint32_t kept_seed = 0;
    std::size_t sizes[3] = {};
    if (!(in >> kept_seed >> sizes[0] >> sizes[1] >> sizes[2]) || in.get() != '\n' || kept_seed != seed)
        return std::nullopt;
    run_outputs outputs;
    for (auto [text, size] : {std::pair{&outputs.echo, sizes[0]}, std::pair{&outputs.camera1, sizes[1]},
                              std::pair{&outputs.camera2, sizes[2]}}) {
        text->resize(size);
        if (!in.read(text->data(), static_cast<std::streamsize>(size)))
            return std::nullopt;
    }
    if (in.peek() != std::ifstream::traits_type::eof())
        return std::nullopt;
    return outputs;
}

// Written under a name of this process's own and then renamed, so that a
// test running beside this one reads a whole model or none.
void keep_model(const std::filesystem::path& path, std::uint32_t seed, const run_outputs& outputs)
{
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const std::filesystem::path written = path.string() + "." + std::to_string(getpid());
    {
        std::ofstream out(written, std::ios::binary);
        out << seed << ' ' << outputs.echo.size() << ' ' << outputs.camera1.size() << ' '
            << outputs.camera2.size() << '\n'
            << outputs.echo << outputs.camera1 << outputs.camera2;
        if (!out.flush())
            return (void)std::filesystem::remove(written, ignored);
    }
    std::filesystem::rename(written, path, ignored);
}

} // namespace

run_outputs model_run_seeded(std::uint32_t seed)
{
#ifdef MODEL_CACHE_DIR
    // Many tests compare a run with the model of the same seed, each in a
    // process of its own; under an emulator a model takes as long to compute
    // as a run. The build empties its cache whenever it links the tests anew.
    // CALIBRATION_MODEL_CACHE names another: CI gives a build for another
    // architecture the models made natively, which are the same bytes
    // anywhere, as the model's own tests prove on each.
    const char* const other_cache = std::getenv("CALIBRATION_MODEL_CACHE");
    const std::filesystem::path path =
        std::filesystem::path(other_cache != nullptr && *other_cache != '\0' ? other_cache
                                                                             : MODEL_CACHE_DIR) /
        ("seed-" + std::to_string(seed));
    if (std::optional<run_outputs> cached = cached_model(path, seed))
        return std::move(*cached);
#endif
    glibc_rand draw(seed);
    run_outputs outputs = model_run(std::ref(draw));
#ifdef MODEL_CACHE_DIR
    keep_model(path, seed, outputs);
#endif
    return outputs;
}
