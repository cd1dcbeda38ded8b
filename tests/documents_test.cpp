// What the documents, the package descriptions, the benchmark, the
// program's comments, the model and the harness state of a run is what the
// program does. The pause, the samples of a pass, their groups and the file
// names are read off one run; a change made in the code alone fails here,
// naming each place that still states the old.
#include "support/fake_system_requests.hpp"
#include "support/model.hpp"
#include "support/program_run.hpp"
#include "support/shared_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every sample zero: the run is quick, and its files' layout plain to read.
constexpr int zero_draw = 50'000'000;

// What a run does, as its outputs show it.
struct run_facts {
    long long pause_seconds = 0;
    long long samples_per_pass = 0;
    long long samples_per_group = 0;
    std::string file_names; // the working directory's entries, comma-separated

    bool operator==(const run_facts& other) const
    {
        return pause_seconds == other.pause_seconds && samples_per_pass == other.samples_per_pass &&
               samples_per_group == other.samples_per_group && file_names == other.file_names;
    }
};

std::ostream& operator<<(std::ostream& out, const run_facts& facts)
{
    return out << "a pause of " << facts.pause_seconds << " s, " << facts.samples_per_pass
               << " samples a pass in groups of " << facts.samples_per_group << ", files "
               << facts.file_names;
}

// The samples of a pass, and of a group: the lines of camera 1's file
// before the first that begins with the group's comma.
void read_layout(const std::string& echo, const std::string& camera1, run_facts& facts)
{
    facts.samples_per_pass = std::count(echo.begin(), echo.end(), '\n') / 2;
    std::istringstream lines(camera1);
    long long before_comma = 0;
    for (std::string line; std::getline(lines, line) && line.rfind(',', 0) != 0;)
        ++before_comma;
    facts.samples_per_group = before_comma;
}

// The names of a directory listing of the test library's, "name:size,...".
std::string names_in(const std::string& listing)
{
    std::string names;
    std::istringstream entries(listing);
    for (std::string entry; std::getline(entries, entry, ',');)
        names += (names.empty() ? "" : ",") + entry.substr(0, entry.find(':'));
    return names;
}

run_facts facts_of_a_run()
{
    const scratch_directory dir;
    run_setup setup{run_clock};
    setup.ask(fake_system::rand_values, std::to_string(zero_draw));
    const run_result result = dir.run(setup);
    run_facts facts;
    if (result.exit_status != 0 || result.pauses.size() != 2)
        return facts;
    facts.pause_seconds = result.pauses[0].seconds;
    read_layout(result.echo, dir.file(camera1_file).value_or(""), facts);
    facts.file_names = names_in(result.pauses[1].files);
    return facts;
}

const run_facts& program_facts()
{
    static const run_facts facts = facts_of_a_run();
    return facts;
}

// 3600000 as "3,600,000", or with another separator.
std::string grouped(long long number, char separator = ',')
{
    std::string digits = std::to_string(number);
    for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), 1, separator);
    return digits;
}

// Small numbers as the prose spells them, counting ("nine") and ordinal
// ("ninth"); larger ones in digits.
constexpr std::array<std::array<const char*, 2>, 13> spellings = {{
    {"zero", "zeroth"},
    {"one", "first"},
    {"two", "second"},
    {"three", "third"},
    {"four", "fourth"},
    {"five", "fifth"},
    {"six", "sixth"},
    {"seven", "seventh"},
    {"eight", "eighth"},
    {"nine", "ninth"},
    {"ten", "tenth"},
    {"eleven", "eleventh"},
    {"twelve", "twelfth"},
}};

std::string spelled(long long number, bool ordinal)
{
    if (number < 0 || number >= static_cast<long long>(spellings.size()))
        return std::to_string(number) + (ordinal ? "th" : "");
    return spellings.at(static_cast<std::size_t>(number)).at(ordinal ? 1 : 0);
}

std::string in_words(long long number)
{
    return spelled(number, false);
}

std::string ordinal(long long number)
{
    return spelled(number, true);
}

// A file of the source tree as one line of words: line breaks and runs of
// white space are one space, and the manual page's escaped minus a minus.
std::string words_of(const char* path)
{
    std::string text = file_contents(fs::path(CALIBRATION_SOURCE_DIR) / path);
    for (std::size_t at = 0; (at = text.find("\\-", at)) != std::string::npos;)
        text.erase(at, 1);
    std::string words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words += (words.empty() ? "" : " ") + word;
    return words;
}

// A statement of the last line's comma alone, which holds where the last
// sample ends a group; where it does not, what must be stated is that the
// last line is a sample's, which no place states yet.
std::string last_line(const run_facts& f, const std::string& statement)
{
    return f.samples_per_pass % f.samples_per_group == 0 ? statement
                                                         : "the last line holds the last sample, not a comma";
}

// What each place must state, for a run that does what `facts` say.
std::vector<std::pair<const char*, std::vector<std::string>>> statements(const run_facts& f)
{
    const long long lines = f.samples_per_pass + 1;
    const long long commas = f.samples_per_pass / f.samples_per_group;
    const std::string pass = grouped(f.samples_per_pass);
    const std::string run = grouped(2 * f.samples_per_pass);
    const std::string in_code = grouped(f.samples_per_pass, '\'');
    const std::string groups =
        "% " + std::to_string(f.samples_per_group) + " == " + std::to_string(f.samples_per_group - 1);
    return {
        {"README.md",
         {camera1_file, camera2_file,
          "pauses " + std::to_string(f.pause_seconds) + " seconds after each file",
          "Each holds " + pass + " pseudo-random samples", "prints " + run + " lines",
          std::to_string(2 * f.samples_per_pass) + " echo.txt",
          std::to_string(lines) + " cam1_callibration.txt", std::to_string(lines) + " cam2_callibration.txt",
          "cam1_callibration.txt " + std::to_string(commas) + " $ tail",
          "After every " + ordinal(f.samples_per_group) + " sample comes a",
          "following group of " + in_words(f.samples_per_group),
          "A file has " + grouped(lines) + " lines and " + grouped(commas) + " commas",
          "its two pauses, " + std::to_string(2 * f.pause_seconds) + " seconds", "write " + run + " samples",
          "one line per sample, " + run + " in all",
          "(lines 1 to " + std::to_string(f.samples_per_group) + ": samples 1 to " +
              std::to_string(f.samples_per_group) + ")",
          "(line " + std::to_string(f.samples_per_group + 1) + ": the comma, then sample " +
              std::to_string(f.samples_per_group + 1) + ")",
          last_line(f, "(the last line: the last group's comma alone)")}},
        {"man/calibration.1.in",
         {camera1_file, camera2_file, "Each holds " + pass + " pseudo-random samples",
          pass + " times draw a sample", "Pause " + std::to_string(f.pause_seconds) + " seconds with",
          "Pause " + std::to_string(f.pause_seconds) + " seconds.", "A run echoes " + run + " lines",
          "the two pauses, " + std::to_string(2 * f.pause_seconds) + " seconds", "write " + run + " samples",
          "A comma follows every " + ordinal(f.samples_per_group) + " sample",
          "later group of " + in_words(f.samples_per_group),
          "lines 1 to " + std::to_string(f.samples_per_group) + " hold samples 1 to " +
              std::to_string(f.samples_per_group),
          "line " + std::to_string(f.samples_per_group + 1) + " holds a comma",
          "A file has " + grouped(lines) + " lines and " + grouped(commas) + " commas",
          "each of its " + run + " lines", "groups of " + in_words(f.samples_per_group) + " samples",
          last_line(f, "The last sample ends a group too, so the last line holds a comma alone.")}},
        // The package that CPack makes takes its description from here.
        {"packaging/debian/control",
         {camera1_file, camera2_file, "each holding " + pass + " pseudo-random samples",
          "pauses " + in_words(f.pause_seconds) + " seconds after each file"}},
        // The benchmark's count of the samples it times, at the tests' clock.
        {"bench/measure",
         {"samples=" + std::to_string(2 * f.samples_per_pass),
          "CALIBRATION_TEST_CLOCK=" + std::to_string(run_clock)}},
        {"tests/artifacts/package_test.sh", {"CALIBRATION_TEST_CLOCK=" + std::to_string(run_clock)}},
        {"bench/floor.cpp", {in_code, groups}},
        {"bench/sample_steps.cpp", {in_code, groups}},
        // The program's own comments.
        {"src/calibration_file.hpp", {"after every " + ordinal(f.samples_per_group) + " sample"}},
    };
}

} // namespace

TEST(Documents, StateWhatTheProgramDoes)
{
    const run_facts& facts = program_facts();
    ASSERT_GT(facts.samples_per_group, 0) << "the run did not end as a clean run: " << facts;
    EXPECT_EQ(facts.file_names, std::string(camera1_file) + "," + camera2_file);
    for (const auto& [place, stated] : statements(facts)) {
        const std::string words = words_of(place);
        for (const std::string& statement : stated)
            EXPECT_NE(words.find(statement), std::string::npos)
                << place << " does not state what the program does: \"" << statement << "\"";
    }
}

// The model and the harness are the tests' own statements of a run.
TEST(Documents, TheModelAndTheHarnessStateWhatTheProgramDoes)
{
    const run_facts& facts = program_facts();
    ASSERT_GT(facts.samples_per_group, 0) << "the run did not end as a clean run: " << facts;
    run_facts modelled = facts;
    const run_outputs model = model_run_repeating({zero_draw});
    read_layout(model.echo, model.camera1, modelled);
    EXPECT_EQ(modelled, facts) << "tests/support/model.* models another run than the program's";
    EXPECT_EQ(static_cast<long long>(pause_seconds), facts.pause_seconds)
        << "tests/support/program_run.hpp's pause_seconds is another pause";
}
