// Failures to write a calibration file or standard output, whatever form they
// take: each is reported once, when it happens, with its own reason, and
// makes the exit status 1. An output that failed holds an exact beginning of
// what it should, and everything else the run writes stays exact. The
// fixtures fail for root too.
#include "support/cannot_run_here.hpp"
#include "support/fake_system_requests.hpp"
#include "support/model.hpp"
#include "support/program_run.hpp"
#include "support/shared_run.hpp"
#include "support/text_compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The stream's buffer of a calibration file, whose blocks its writes take.
constexpr long long file_block = 8192;

// With every sample zero, the size of a calibration file: a line for each
// sample of the pass, a comma for each group, and the last line feed.
constexpr int zero_draw = 50'000'000;
const long long zero_file_size =
    model_samples_per_pass * static_cast<long long>(model_file_text(model_sample(zero_draw)).size() + 1) +
    model_samples_per_pass / model_samples_per_group + 1;
// Its last flush, of what is left after the whole blocks, is its last write.
const int zero_file_last_flush = static_cast<int>((zero_file_size + file_block - 1) / file_block);

// What a file keeps when its write number `write` takes half of its bytes
// and the next fails: the whole blocks before it, and that half.
constexpr long long kept_at_write(int write, long long bytes_of_that_write)
{
    return (write - 1) * file_block + bytes_of_that_write / 2;
}
constexpr long long kept_at_third_write = kept_at_write(3, file_block);
constexpr long long kept_at_twentieth_write = kept_at_write(20, file_block);
const long long kept_at_last_flush =
    kept_at_write(zero_file_last_flush, zero_file_size - (zero_file_last_flush - 1) * file_block);
// What a device that takes no more keeps: the 2000 bytes it took.
constexpr long long kept_by_a_stalled_file = 2000;

// Every sample 0.0001 ("0.0001\n"), so that a group with its comma is 64
// bytes and the stream's buffer of 8,192 bytes fills on a comma.
constexpr int ten_thousandth_draw = 50'010'000;

// What an output ends up as: a calibration file's name, read through any
// links, or standard output.
enum class ends_as : std::uint8_t {
    whole,        // its camera's whole text, or the whole echo
    beginning,    // an exact beginning of its camera's text or the echo, the row's `kept` bytes long
    camera1_text, // camera 1's whole text: it is camera 1's file under another name
    camera2_text, // camera 2's whole text
    // Not written by its camera: whatever the fixture made there (a
    // directory, a link) is still that.
    untouched,
    // The file that standard output or standard error writes to, which
    // that output's own check reads.
    another_output,
    as_made, // the fixture's regular file, its text unchanged
    // Standard output's alone:
    after_earlier, // the fixture's text, then the whole echo appended to it
    flushed,       // an exact beginning of the echo: what was written by the last pause, no more
    first_lines,   // an exact beginning of at least three whole lines: what the reader read before it left
    cut_short,     // an exact beginning of the echo, shorter than the whole
    nothing_kept,  // closed, a device or open for reading only, with nothing to read back
};

// What a case needs that a system may lack.
struct requirement {
    bool (*met)();
    const char* what; // what it takes, for the reason of a skip
};

const requirement close_of_output_can_fail{
    can_fail_close_of_output,
    "a seccomp filter that makes close(1) fail, which this kernel, or the container or emulator it runs in, "
    "does not allow"};
const requirement dev_can_be_hidden{
    can_hide_dev, "a private mount namespace, which only root may make, and /dev to be a mount point"};

struct failure_case {
    const char* name;
    // Makes the fixture in the working directory and sets up the run.
    std::function<void(const fs::path& work, run_setup& setup)> prepare;
    // What standard error receives during camera 1's pass, during camera
    // 2's, and after the last pause.
    std::array<const char*, 3> diagnostics;
    // What camera 1's and camera 2's names end up as, and standard output.
    std::array<ends_as, 3> outputs;
    // The bytes that a file which ends as a beginning keeps: whole blocks and
    // the part of a block that reached it, or the file-size limit.
    long long kept = -1;
    // What the case needs that a system may lack, where it does.
    const requirement* needs = nullptr;
};

void directory_as(const fs::path& work, const char* name)
{
    fs::create_directory(work / name);
}

void full_disk_as(const fs::path& work, const char* name)
{
    fs::create_symlink("/dev/full", work / name);
}

void missing_directory_as(const fs::path& work, const char* name)
{
    fs::create_symlink(std::string("missing/") + name, work / name);
}

void fifo_as(const fs::path& work, const char* name)
{
    if (mkfifo((work / name).c_str(), 0644) != 0)
        throw std::runtime_error("cannot make the FIFO " + (work / name).string());
}

void link_as(const fs::path& work, const char* name, const char* target)
{
    fs::create_symlink(target, work / name);
}

void output_into(run_setup& setup, const char* name)
{
    setup.output = standard_output::named;
    setup.output_name = name;
}

void earlier_files(const fs::path& work)
{
    for (const char* name : {camera1_file, camera2_file})
        std::ofstream(work / name) << earlier_text;
}

// Where several outputs fail in one pass, the order is that of their first
// failed writes: standard output writes 4 KiB blocks (a file's or a device's
// block size), a calibration file 8 KiB ones (the stream's buffer), and an
// echo line is longer than a sample's text in the file.
const failure_case failure_cases[] = {
    {"Camera1FileIsADirectory",
     [](const fs::path& w, run_setup&) { directory_as(w, camera1_file); },
     {"calibration: cam1_callibration.txt: Is a directory\n", "", ""},
     {ends_as::untouched, ends_as::whole, ends_as::whole}},
    {"Camera1FileOnAFullDisk",
     [](const fs::path& w, run_setup&) { full_disk_as(w, camera1_file); },
     {"calibration: cam1_callibration.txt: No space left on device\n", "", ""},
     {ends_as::untouched, ends_as::whole, ends_as::whole}},
    // A disk that fills in the middle of a block and is freed at once: the
    // file keeps the bytes that did reach it, and not one more.
    {"Camera1FileOnADiskFullForAMoment",
     [](const fs::path&, run_setup& s) { s.ask(fake_system::file_fault_at, std::to_string(3)); },
     {"calibration: cam1_callibration.txt: No space left on device\n", "", ""},
     {ends_as::beginning, ends_as::whole, ends_as::whole},
     kept_at_third_write},
    {"Camera1FileOnADiskFullAtItsLastFlush",
     [](const fs::path&, run_setup& s) {
         s.ask(fake_system::rand_values, std::to_string(zero_draw));
         s.ask(fake_system::file_fault_at, std::to_string(zero_file_last_flush));
     },
     {"calibration: cam1_callibration.txt: No space left on device\n", "", ""},
     {ends_as::beginning, ends_as::whole, ends_as::whole},
     kept_at_last_flush},
    // The write that fails is the one a group's comma makes.
    {"Camera1FileOnAFullDiskFilledByAComma",
     [](const fs::path& w, run_setup& s) {
         full_disk_as(w, camera1_file);
         s.ask(fake_system::rand_values, std::to_string(ten_thousandth_draw));
     },
     {"calibration: cam1_callibration.txt: No space left on device\n", "", ""},
     {ends_as::untouched, ends_as::whole, ends_as::whole}},
    {"Camera2FileInAMissingDirectory",
     [](const fs::path& w, run_setup&) { missing_directory_as(w, camera2_file); },
     {"", "calibration: cam2_callibration.txt: No such file or directory\n", ""},
     {ends_as::whole, ends_as::untouched, ends_as::whole}},
    // Every output, standard output included, reaches the limit.
    {"FileSizeLimit",
     [](const fs::path&, run_setup& s) { s.file_size_limit = 1'000'003; },
     {"calibration: standard output: File too large\n"
      "calibration: cam1_callibration.txt: File too large\n",
      "calibration: cam2_callibration.txt: File too large\n", ""},
     {ends_as::beginning, ends_as::beginning, ends_as::beginning},
     1'000'003},
    // Only the flush that ends each file crosses this limit.
    {"FileSizeLimitAtTheLastFlush",
     [](const fs::path&, run_setup& s) {
         s.ask(fake_system::rand_values, std::to_string(zero_draw));
         s.file_size_limit = zero_file_size - 1;
     },
     {"calibration: standard output: File too large\n"
      "calibration: cam1_callibration.txt: File too large\n",
      "calibration: cam2_callibration.txt: File too large\n", ""},
     {ends_as::beginning, ends_as::beginning, ends_as::beginning},
     zero_file_size - 1},
    {"StandardOutputOnAFullDisk",
     [](const fs::path&, run_setup& s) { output_into(s, "/dev/full"); },
     {"calibration: standard output: No space left on device\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::nothing_kept}},
    {"StandardOutputFullAtTheLastFlush",
     [](const fs::path&, run_setup& s) { s.output = standard_output::full_at_exit; },
     {"", "", "calibration: standard output: No space left on device\n"},
     {ends_as::whole, ends_as::whole, ends_as::flushed}},
    // A file that failed does not spare standard output its last flush.
    {"Camera1FileADirectoryAndStandardOutputFullAtTheEnd",
     [](const fs::path& w, run_setup& s) {
         directory_as(w, camera1_file);
         s.output = standard_output::full_at_exit;
     },
     {"calibration: cam1_callibration.txt: Is a directory\n", "",
      "calibration: standard output: No space left on device\n"},
     {ends_as::untouched, ends_as::whole, ends_as::flushed}},
    // Standard output is closed, not merely flushed: a close that fails is a failure too.
    {"StandardOutputFailsToClose",
     [](const fs::path&, run_setup& s) { s.close_of_output_fails = true; },
     {"", "", "calibration: standard output: Input/output error\n"},
     {ends_as::whole, ends_as::whole, ends_as::whole},
     -1,
     &close_of_output_can_fail},
    {"StandardOutputReaderLeaves",
     [](const fs::path&, run_setup& s) { s.output = standard_output::reader_leaves; },
     {"calibration: standard output: Broken pipe\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::first_lines}},
    // A write that would block fails once; the pipe takes writes again soon after.
    {"StandardOutputBlocksForAMoment",
     [](const fs::path&, run_setup& s) { s.output = standard_output::stalled_reader; },
     {"calibration: standard output: Resource temporarily unavailable\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::cut_short}},
    {"StandardOutputClosed",
     [](const fs::path&, run_setup& s) { s.output = standard_output::closed; },
     {"calibration: standard output: Bad file descriptor\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::nothing_kept}},
    // The files must not take the place of the closed descriptors.
    {"StandardInputAndStandardOutputClosed",
     [](const fs::path&, run_setup& s) {
         s.input_closed = true;
         s.output = standard_output::closed;
     },
     {"calibration: standard output: Bad file descriptor\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::nothing_kept}},
    // A calibration file that standard output writes to is left to the echo lines.
    {"StandardOutputIntoCamera2File",
     [](const fs::path&, run_setup& s) { output_into(s, camera2_file); },
     {"", "calibration: cam2_callibration.txt: is standard output\n", ""},
     {ends_as::whole, ends_as::another_output, ends_as::whole}},
    {"StandardOutputAppendedToCamera1File",
     [](const fs::path& w, run_setup& s) {
         std::ofstream(w / camera1_file) << earlier_text;
         output_into(s, camera1_file);
         s.output_appends = true;
     },
     {"calibration: cam1_callibration.txt: is standard output\n", "", ""},
     {ends_as::another_output, ends_as::whole, ends_as::after_earlier}},
    // The same object, whatever leads to it, and whatever kind of file it is.
    {"StandardOutputThroughALinkNamedCamera1File",
     [](const fs::path& w, run_setup& s) {
         link_as(w, camera1_file, "echo");
         output_into(s, "echo");
     },
     {"calibration: cam1_callibration.txt: is standard output\n", "", ""},
     {ends_as::untouched, ends_as::whole, ends_as::whole}},
    {"StandardOutputIntoAFifoNamedCamera1File",
     [](const fs::path&, run_setup& s) {
         s.output = standard_output::fifo;
         s.output_name = camera1_file;
     },
     {"calibration: cam1_callibration.txt: is standard output\n", "", ""},
     {ends_as::another_output, ends_as::whole, ends_as::whole}},
    {"Camera1FileALinkToDevStdoutWhichIsAPipe",
     [](const fs::path& w, run_setup& s) {
         link_as(w, camera1_file, "/dev/stdout");
         s.output = standard_output::pipe;
     },
     {"calibration: cam1_callibration.txt: is standard output\n", "", ""},
     {ends_as::untouched, ends_as::whole, ends_as::whole}},
    // The run's own input, which it never reads: written, it would fill and wait for ever.
    {"Camera1FileALinkToDevStdinWhichIsAPipe",
     [](const fs::path& w, run_setup& s) {
         link_as(w, camera1_file, "/dev/stdin");
         s.input_a_pipe = true;
     },
     {"calibration: cam1_callibration.txt: is standard input\n", "", ""},
     {ends_as::untouched, ends_as::whole, ends_as::whole}},
    {"Camera2FileTheFifoThatStandardInputReads",
     [](const fs::path& w, run_setup& s) {
         fifo_as(w, camera2_file);
         s.input_name = camera2_file;
     },
     {"", "calibration: cam2_callibration.txt: is standard input\n", ""},
     {ends_as::whole, ends_as::untouched, ends_as::whole}},
    {"StandardErrorIntoCamera1File",
     [](const fs::path& w, run_setup& s) {
         directory_as(w, camera2_file);
         output_into(s, "/dev/null");
         s.error_name = camera1_file;
     },
     {"calibration: cam1_callibration.txt: is standard error\n",
      "calibration: cam2_callibration.txt: Is a directory\n", ""},
     {ends_as::another_output, ends_as::untouched, ends_as::nothing_kept}},
    {"StandardErrorIntoCamera1FileAndOutputOnAFullDisk",
     [](const fs::path&, run_setup& s) {
         output_into(s, "/dev/full");
         s.error_name = camera1_file;
     },
     {"calibration: cam1_callibration.txt: is standard error\n"
      "calibration: standard output: No space left on device\n",
      "", ""},
     {ends_as::another_output, ends_as::whole, ends_as::nothing_kept}},
    // Camera 2's file under another name is still camera 1's, which keeps its samples.
    {"Camera2FileALinkToCamera1File",
     [](const fs::path& w, run_setup&) { link_as(w, camera2_file, camera1_file); },
     {"", "calibration: cam2_callibration.txt: is cam1_callibration.txt\n", ""},
     {ends_as::whole, ends_as::untouched, ends_as::whole}},
    {"Camera2FileHardLinkedToCamera1File",
     [](const fs::path& w, run_setup&) {
         std::ofstream(w / camera1_file) << earlier_text;
         fs::create_hard_link(w / camera1_file, w / camera2_file);
     },
     {"", "calibration: cam2_callibration.txt: is cam1_callibration.txt\n", ""},
     {ends_as::whole, ends_as::camera1_text, ends_as::whole}},
    // Camera 1's file stays camera 1's after a failed write: camera 2 does not
    // empty what reached it.
    {"Camera2FileHardLinkedToAFailedCamera1File",
     [](const fs::path& w, run_setup& s) {
         std::ofstream(w / camera1_file) << earlier_text;
         fs::create_hard_link(w / camera1_file, w / camera2_file);
         s.ask(fake_system::rand_values, std::to_string(zero_draw));
         s.ask(fake_system::file_fault_at, std::to_string(3));
     },
     {"calibration: cam1_callibration.txt: No space left on device\n",
      "calibration: cam2_callibration.txt: is cam1_callibration.txt\n", ""},
     {ends_as::beginning, ends_as::untouched, ends_as::whole},
     kept_at_third_write},
    // Every output fails in one run, each reported once, as it happens, and
    // the run goes on to its end. Standard output fails at its first flush,
    // a buffer of a page or so into the echo, and camera 1's file at its 20th
    // write, some 16,000 samples and 170 kB of echo in.
    {"EveryOutputFailsWithStandardOutputClosed",
     [](const fs::path& w, run_setup& s) {
         std::ofstream(w / camera1_file) << earlier_text;
         fs::create_hard_link(w / camera1_file, w / camera2_file);
         s.ask(fake_system::file_fault_at, std::to_string(20));
         s.output = standard_output::closed;
     },
     {"calibration: standard output: Bad file descriptor\n"
      "calibration: cam1_callibration.txt: No space left on device\n",
      "calibration: cam2_callibration.txt: is cam1_callibration.txt\n", ""},
     {ends_as::beginning, ends_as::untouched, ends_as::nothing_kept},
     kept_at_twentieth_write},
    // Both names link to one file, which keeps camera 1's samples.
    {"BothFilesLinksToOneFile",
     [](const fs::path& w, run_setup&) {
         std::ofstream(w / "data") << earlier_text;
         link_as(w, camera1_file, "data");
         link_as(w, camera2_file, "data");
     },
     {"", "calibration: cam2_callibration.txt: is cam1_callibration.txt\n", ""},
     {ends_as::camera1_text, ends_as::camera1_text, ends_as::whole}},
    // A file whose identity cannot be read is not written: it might be any of the others.
    {"Camera2FileHardLinkedWhoseStatusIsUnreadable",
     [](const fs::path& w, run_setup& s) {
         std::ofstream(w / camera1_file) << earlier_text;
         fs::create_hard_link(w / camera1_file, w / camera2_file);
         s.ask(fake_system::status_fault, camera2_file);
     },
     {"", "calibration: cam2_callibration.txt: Input/output error\n", ""},
     {ends_as::whole, ends_as::camera1_text, ends_as::whole}},
    // Camera 1 wrote nothing there, so camera 2 may.
    {"Camera1FileHardLinkedWhoseStatusIsUnreadable",
     [](const fs::path& w, run_setup& s) {
         std::ofstream(w / camera1_file) << earlier_text;
         fs::create_hard_link(w / camera1_file, w / camera2_file);
         s.ask(fake_system::status_fault, camera1_file);
     },
     {"calibration: cam1_callibration.txt: Input/output error\n", "", ""},
     {ends_as::camera2_text, ends_as::whole, ends_as::whole}},
    // Every sample reached the file before its close failed; the failure is still one.
    {"Camera1FileFailsToClose",
     [](const fs::path&, run_setup& s) {
         s.ask(fake_system::rand_values, std::to_string(zero_draw));
         s.ask(fake_system::close_fault, camera1_file);
     },
     {"calibration: cam1_callibration.txt: Input/output error\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::whole}},
    // Only an output that can write is one: a read-only standard output writes nothing to the file.
    {"StandardOutputReadOnlyFromCamera1File",
     [](const fs::path& w, run_setup& s) {
         std::ofstream(w / camera1_file) << earlier_text;
         output_into(s, camera1_file);
         s.output_read_only = true;
     },
     {"calibration: standard output: Bad file descriptor\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::nothing_kept}},
    // The placeholder of a closed standard output is no output either: the
    // root directory is reported as what it is.
    {"Camera1FileALinkToTheRootWithNoDevNull",
     [](const fs::path& w, run_setup& s) {
         link_as(w, camera1_file, "/");
         s.output = standard_output::closed;
         s.without_dev = true;
     },
     {"calibration: cam1_callibration.txt: Is a directory\n"
      "calibration: standard output: Bad file descriptor\n",
      "", ""},
     {ends_as::untouched, ends_as::whole, ends_as::nothing_kept},
     -1,
     &dev_can_be_hidden},
    // Each failure keeps the reason of its own first failed write.
    {"Camera1FileOnAFullDiskAndStandardOutputClosed",
     [](const fs::path& w, run_setup& s) {
         full_disk_as(w, camera1_file);
         s.output = standard_output::closed;
     },
     {"calibration: standard output: Bad file descriptor\n"
      "calibration: cam1_callibration.txt: No space left on device\n",
      "", ""},
     {ends_as::untouched, ends_as::whole, ends_as::nothing_kept}},
    {"EverythingFails",
     [](const fs::path& w, run_setup& s) {
         full_disk_as(w, camera1_file);
         directory_as(w, camera2_file);
         output_into(s, "/dev/full");
     },
     {"calibration: standard output: No space left on device\n"
      "calibration: cam1_callibration.txt: No space left on device\n",
      "calibration: cam2_callibration.txt: Is a directory\n", ""},
     {ends_as::untouched, ends_as::untouched, ends_as::nothing_kept}},
    // The disk cannot keep what was written: that shows only when the file
    // is synced, before it is closed.
    {"Camera1FileFailsToSync",
     [](const fs::path&, run_setup& s) { s.ask(fake_system::sync_fault, camera1_file); },
     {"calibration: cam1_callibration.txt: Input/output error\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::whole}},
    {"StandardOutputFailsToSync",
     [](const fs::path&, run_setup& s) {
         output_into(s, "echo");
         s.ask(fake_system::sync_fault, "echo");
     },
     {"", "", "calibration: standard output: Input/output error\n"},
     {ends_as::whole, ends_as::whole, ends_as::whole}},
    // A file system that cannot sync a regular file (some FUSE ones) leaves
    // it not known to be on its disk; only a pipe, a FIFO or a terminal has
    // no disk to sync to.
    {"Camera1FileOnAFileSystemThatCannotSync",
     [](const fs::path&, run_setup& s) { s.ask(fake_system::sync_unsupported, camera1_file); },
     {"calibration: cam1_callibration.txt: Invalid argument\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::whole}},
    {"StandardOutputOnAFileSystemThatCannotSync",
     [](const fs::path&, run_setup& s) {
         output_into(s, "echo");
         s.ask(fake_system::sync_unsupported, "echo");
     },
     {"", "", "calibration: standard output: Invalid argument\n"},
     {ends_as::whole, ends_as::whole, ends_as::whole}},
    // Once a file has failed, it is neither synced nor closed into a second report.
    {"Camera1FileFullForAMomentFailsToSyncAndClose",
     [](const fs::path&, run_setup& s) {
         s.ask(fake_system::file_fault_at, std::to_string(3));
         s.ask(fake_system::sync_fault, camera1_file);
         s.ask(fake_system::close_fault, camera1_file);
     },
     {"calibration: cam1_callibration.txt: No space left on device\n", "", ""},
     {ends_as::beginning, ends_as::whole, ends_as::whole},
     kept_at_third_write},
    // The reason is the first failure's.
    {"Camera1FileFullAtItsLastFlushFailsToSyncAndClose",
     [](const fs::path&, run_setup& s) {
         s.ask(fake_system::rand_values, std::to_string(zero_draw));
         s.ask(fake_system::file_fault_at, std::to_string(zero_file_last_flush));
         s.ask(fake_system::sync_fault, camera1_file);
         s.ask(fake_system::close_fault, camera1_file);
     },
     {"calibration: cam1_callibration.txt: No space left on device\n", "", ""},
     {ends_as::beginning, ends_as::whole, ends_as::whole},
     kept_at_last_flush},
    {"StandardOutputOnAFullDiskFailsToClose",
     [](const fs::path&, run_setup& s) {
         output_into(s, "/dev/full");
         s.close_of_output_fails = true;
     },
     {"calibration: standard output: No space left on device\n", "", ""},
     {ends_as::whole, ends_as::whole, ends_as::nothing_kept},
     -1,
     &close_of_output_can_fail},
    // A device that takes 2000 bytes and then nothing more, with no error,
    // as a console's screen memory does, is full.
    {"Camera1FileTakesNoMore",
     [](const fs::path&, run_setup& s) { s.ask(fake_system::stalled_file, camera1_file); },
     {"calibration: cam1_callibration.txt: No space left on device\n", "", ""},
     {ends_as::beginning, ends_as::whole, ends_as::whole},
     kept_by_a_stalled_file},
    // Where the status of standard output or error cannot be read, no file
    // can be shown to be apart from it, and none is written.
    {"StandardOutputWhoseStatusCannotBeRead",
     [](const fs::path& w, run_setup& s) {
         earlier_files(w);
         output_into(s, "echo");
         s.ask(fake_system::status_fault, "echo");
     },
     {"calibration: cam1_callibration.txt: cannot tell whether it is standard output: Input/output error\n",
      "calibration: cam2_callibration.txt: cannot tell whether it is standard output: Input/output error\n",
      ""},
     {ends_as::as_made, ends_as::as_made, ends_as::whole}},
    {"StandardErrorWhoseStatusCannotBeRead",
     [](const fs::path& w, run_setup& s) {
         earlier_files(w);
         s.error_name = "errors";
         s.ask(fake_system::status_fault, "errors");
     },
     {"calibration: cam1_callibration.txt: cannot tell whether it is standard error: Input/output error\n",
      "calibration: cam2_callibration.txt: cannot tell whether it is standard error: Input/output error\n",
      ""},
     {ends_as::as_made, ends_as::as_made, ends_as::whole}},
    // Where an output's access mode cannot be read, it may write: the rule
    // fails closed, for the file its status shows it is on.
    {"StandardOutputWhoseAccessModeCannotBeRead",
     [](const fs::path&, run_setup& s) {
         output_into(s, camera1_file);
         s.ask(fake_system::access_mode_fault, camera1_file);
     },
     {"calibration: cam1_callibration.txt: cannot tell whether standard output writes to it: "
      "Input/output error\n",
      "", ""},
     {ends_as::another_output, ends_as::whole, ends_as::whole}},
    {"StandardErrorWhoseAccessModeCannotBeRead",
     [](const fs::path&, run_setup& s) {
         s.error_name = camera1_file;
         s.ask(fake_system::access_mode_fault, camera1_file);
     },
     {"calibration: cam1_callibration.txt: cannot tell whether standard error writes to it: "
      "Input/output error\n",
      "", ""},
     {ends_as::another_output, ends_as::whole, ends_as::whole}},
    // A FIFO that standard input may read from, whose status cannot be read,
    // is not written: it would fill and leave the run waiting for ever.
    {"Camera2FileAFifoWhereStandardInputsStatusCannotBeRead",
     [](const fs::path& w, run_setup& s) {
         fifo_as(w, camera2_file);
         fs::create_hard_link(w / camera2_file, w / "input");
         s.input_name = "input";
         s.ask(fake_system::status_fault, "input");
     },
     {"", "calibration: cam2_callibration.txt: cannot tell whether it is standard input: Input/output error\n", ""},
     {ends_as::whole, ends_as::untouched, ends_as::whole}},
    // Opened for reading and writing, standard output writes.
    {"StandardOutputReadWriteOntoCamera1File",
     [](const fs::path& w, run_setup& s) {
         std::ofstream(w / camera1_file) << earlier_text;
         output_into(s, camera1_file);
         s.output_read_write = true;
     },
     {"calibration: cam1_callibration.txt: is standard output\n", "", ""},
     {ends_as::another_output, ends_as::whole, ends_as::whole}},
    // A run allocates no memory once it has started, so that none lacking
    // can cut a report short: each is made in full, and the run goes on,
    // whatever the error; the C library names 524 with a text it makes.
    {"Camera1FileFailsWithAnUnnamedErrorWithNoMemory",
     [](const fs::path&, run_setup& s) {
         s.ask(fake_system::file_fault_at, "3:524");
         s.ask(fake_system::no_memory_after_pause, std::to_string(0));
     },
     {"calibration: cam1_callibration.txt: Unknown error 524\n", "", ""},
     {ends_as::beginning, ends_as::whole, ends_as::whole},
     kept_at_third_write},
    {"StandardOutputIntoCamera2FileWithNoMemory",
     [](const fs::path&, run_setup& s) {
         output_into(s, camera2_file);
         s.ask(fake_system::no_memory_after_pause, std::to_string(0));
     },
     {"", "calibration: cam2_callibration.txt: is standard output\n", ""},
     {ends_as::whole, ends_as::another_output, ends_as::whole}},
    {"Camera2FileHardLinkedWithNoMemoryAfterTheFirstPause",
     [](const fs::path& w, run_setup& s) {
         std::ofstream(w / camera1_file) << earlier_text;
         fs::create_hard_link(w / camera1_file, w / camera2_file);
         s.ask(fake_system::no_memory_after_pause, std::to_string(1));
     },
     {"", "calibration: cam2_callibration.txt: is cam1_callibration.txt\n", ""},
     {ends_as::whole, ends_as::camera1_text, ends_as::whole}},
    {"StandardOutputWhoseStatusCannotBeReadWithNoMemory",
     [](const fs::path& w, run_setup& s) {
         earlier_files(w);
         output_into(s, "echo");
         s.ask(fake_system::status_fault, "echo");
         s.ask(fake_system::no_memory_after_pause, std::to_string(0));
     },
     {"calibration: cam1_callibration.txt: cannot tell whether it is standard output: Input/output error\n",
      "calibration: cam2_callibration.txt: cannot tell whether it is standard output: Input/output error\n",
      ""},
     {ends_as::as_made, ends_as::as_made, ends_as::whole}},
};

// Test names say enough; gtest would otherwise print the bytes of the case.
void PrintTo(const failure_case& failure, std::ostream* out)
{
    *out << failure.name;
}

// What the run would write with nothing failing.
run_outputs model_of(const run_setup& setup)
{
    const auto scripted = setup.requests.find(fake_system::rand_values);
    if (scripted == setup.requests.end())
        return model_run_seeded(static_cast<std::uint32_t>(setup.clock));
    return model_run_repeating({std::stoi(scripted->second)});
}

class WriteFailure : public ::testing::TestWithParam<failure_case> {};

} // namespace

TEST_P(WriteFailure, IsReportedOnce)
{
    const failure_case& failure = GetParam();
    if (failure.needs != nullptr && !failure.needs->met())
        CANNOT_RUN_HERE(std::string("it needs ") + failure.needs->what);
    scratch_directory dir;
    run_setup setup{run_clock};
    failure.prepare(dir.work(), setup);
    const fs::file_type camera1_before = fs::symlink_status(dir.work() / camera1_file).type();
    const fs::file_type camera2_before = fs::symlink_status(dir.work() / camera2_file).type();
    const std::string output_file_before = dir.file(setup.output_name.c_str()).value_or("");
    const std::optional<std::string> camera1_text_before = dir.file(camera1_file);
    const std::optional<std::string> camera2_text_before = dir.file(camera2_file);
    const run_result result = dir.run(setup);

    const auto& [in_pass1, in_pass2, at_end] = failure.diagnostics;
    const std::string diagnostics = std::string(in_pass1) + in_pass2 + at_end;
    ASSERT_FALSE(result.timed_out) << "the run hung";
    EXPECT_EQ(result.exit_status, 1) << "killed by signal " << result.killed_by;
    EXPECT_TRUE(same_text(result.diagnostics, diagnostics));
    ASSERT_EQ(result.pauses.size(), 2U);
    for (const pause_record& pause : result.pauses) {
        EXPECT_EQ(pause.seconds, pause_seconds);
        // A file refused, or failed, is closed before the pause as any other.
        EXPECT_EQ(pause.open_calibration_files, 0) << "a calibration file still open at a pause";
    }
    const auto reported_in_pass1 = static_cast<long long>(std::strlen(in_pass1));
    EXPECT_EQ(result.pauses[0].stderr_offset, reported_in_pass1) << "reported by the first pause";
    EXPECT_EQ(result.pauses[1].stderr_offset,
              reported_in_pass1 + static_cast<long long>(std::strlen(in_pass2)))
        << "reported by the second pause";

    const run_outputs expected = model_of(setup);
    // What standard output ends up as, as the row says, read back from what
    // the run collected or from the file it was named.
    // Read back from the file it was named, or from what the run collected.
    const std::string echo = setup.output == standard_output::named
                                 ? dir.file(setup.output_name.c_str()).value_or("")
                                 : result.echo;
    switch (failure.outputs[2]) {
    case ends_as::whole:
        EXPECT_TRUE(same_text(echo, expected.echo));
        break;
    case ends_as::after_earlier:
        EXPECT_TRUE(same_text(echo, output_file_before + expected.echo));
        break;
    case ends_as::beginning:
        ASSERT_GE(failure.kept, 0) << "the row gives no length for an echo that ends as a beginning";
        EXPECT_TRUE(same_text(echo, expected.echo.substr(0, static_cast<std::size_t>(failure.kept))));
        break;
    case ends_as::flushed:
        EXPECT_EQ(static_cast<long long>(echo.size()), result.pauses[1].stdout_offset);
        EXPECT_TRUE(cut_short(echo, expected.echo));
        break;
    case ends_as::first_lines:
        EXPECT_GE(std::count(echo.begin(), echo.end(), '\n'), 3);
        EXPECT_TRUE(same_text(echo, expected.echo.substr(0, echo.size())));
        break;
    case ends_as::cut_short:
        EXPECT_TRUE(cut_short(echo, expected.echo));
        break;
    case ends_as::nothing_kept:
        EXPECT_TRUE(setup.output == standard_output::closed || setup.output_read_only ||
                    setup.output_name.rfind("/dev/", 0) == 0)
            << "standard output is kept, so the row must say what it ends up as";
        break;
    default:
        ADD_FAILURE() << "standard output cannot end up as a calibration file does";
        break;
    }
    // What each calibration file's name ends up as, as the row says.
    for (const auto& [name, before, text_before, text, ends] :
         {std::tuple{camera1_file, camera1_before, &camera1_text_before, &expected.camera1,
                     failure.outputs[0]},
          std::tuple{camera2_file, camera2_before, &camera2_text_before, &expected.camera2,
                     failure.outputs[1]}}) {
        SCOPED_TRACE(name);
        switch (ends) {
        case ends_as::whole:
            EXPECT_TRUE(same_text(dir.file(name), *text));
            break;
        case ends_as::beginning:
            ASSERT_GE(failure.kept, 0) << "the row gives no length for a file that ends as a beginning";
            EXPECT_EQ(static_cast<long long>(file_contents(dir.work() / name).size()), failure.kept)
                << "the length of " << name;
            EXPECT_TRUE(same_text(dir.file(name), text->substr(0, static_cast<std::size_t>(failure.kept))));
            break;
        case ends_as::camera1_text:
            EXPECT_TRUE(same_text(file_contents(dir.work() / name), expected.camera1));
            break;
        case ends_as::camera2_text:
            EXPECT_TRUE(same_text(file_contents(dir.work() / name), expected.camera2));
            break;
        case ends_as::untouched:
            EXPECT_EQ(fs::symlink_status(dir.work() / name).type(), before);
            break;
        case ends_as::another_output:
            EXPECT_TRUE(setup.output_name == name || setup.error_name == name)
                << "the row takes " << name << " for another output's file, which the setup does not make it";
            break;
        case ends_as::as_made:
            if (!*text_before)
                FAIL() << "the fixture made no regular file " << name;
            EXPECT_TRUE(same_text(dir.file(name), **text_before));
            break;
        default:
            ADD_FAILURE() << "a calibration file's name cannot end up as standard output alone does";
            break;
        }
    }
    // A directory in place of a file is left empty.
    for (const char* name : {camera1_file, camera2_file}) {
        if (fs::is_directory(fs::symlink_status(dir.work() / name))) {
            EXPECT_TRUE(fs::is_empty(dir.work() / name));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calibration, WriteFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case>& param_info) {
                             return param_info.param.name;
                         });

// Where /dev/null cannot be opened (a chroot or container without /dev), the
// closed standard descriptors must still not be taken by the files.
TEST(StandardDescriptors, AreHeldWhereThereIsNoDevNull)
{
    if (!can_hide_dev())
        CANNOT_RUN_HERE("hiding /dev takes a private mount namespace, which only root may make, "
                        "and /dev to be a mount point");
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.output = standard_output::closed;
    setup.error_closed = true;
    setup.without_dev = true;
    const run_result result = dir.run(setup);

    EXPECT_EQ(result.exit_status, 1) << "killed by signal " << result.killed_by;
    EXPECT_EQ(result.pauses.size(), 2U);
    const run_outputs expected = model_run_seeded(static_cast<std::uint32_t>(run_clock));
    EXPECT_TRUE(same_text(dir.file(camera1_file), expected.camera1));
    EXPECT_TRUE(same_text(dir.file(camera2_file), expected.camera2));
}

// The comma row's premise, which the layout decides: with every sample
// 0.0001, the stream's buffer fills on a group's comma.
TEST(FailureRows, Camera1FileFilledByACommaFillsOnAComma)
{
    const std::string camera1 = model_run_repeating({ten_thousandth_draw}).camera1;
    ASSERT_GT(camera1.size(), static_cast<std::size_t>(file_block));
    EXPECT_EQ(camera1[file_block - 1], ',') << "the comma row no longer fills the buffer on a comma";
}

namespace {

// A write of camera 1's file that fails: the one that takes out the text up
// to byte `write * 8192`, with every draw `draw` (0: the generator's own).
struct failed_write {
    const char* name;
    int write;
    int draw;
};

// Where the report of a failed write stands among the echo lines, with
// standard error and standard output in one file: at `reported_at`; the
// echo line of the sample whose text that write was to take out ends at
// `echoed`.
struct report_place {
    std::size_t reported_at = std::string::npos;
    std::size_t echoed = 0;
};

report_place place_of_the_report(const failed_write& failed, bool on_a_terminal)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.error_to_output = true;
    if (on_a_terminal)
        setup.ask(fake_system::output_a_terminal);
    if (failed.draw != 0)
        setup.ask(fake_system::rand_values, std::to_string(failed.draw));
    setup.ask(fake_system::file_fault_at, std::to_string(failed.write));
    const run_result result = dir.run(setup);

    const run_outputs expected = model_of(setup);
    const std::string report = "calibration: cam1_callibration.txt: No space left on device\n";
    EXPECT_EQ(result.exit_status, 1) << "killed by signal " << result.killed_by;
    report_place place;
    place.reported_at = result.echo.find(report);
    if (place.reported_at == std::string::npos)
        return place;
    EXPECT_TRUE(same_text(std::string(result.echo).erase(place.reported_at, report.size()), expected.echo));
    // The write's last byte is a sample's, or the comma after a group's last sample.
    const long long last_byte = failed.write * file_block - 1;
    const auto samples = static_cast<std::size_t>(
        std::count(expected.camera1.begin(), expected.camera1.begin() + last_byte, '\n') +
        (expected.camera1.at(static_cast<std::size_t>(last_byte)) == ',' ? 0 : 1));
    for (std::size_t line = 0; line < samples; ++line)
        place.echoed = expected.echo.find('\n', place.echoed) + 1;
    return place;
}

const failed_write failed_writes[] = {
    {"ItsOwnSample", 3, 0},
    // The comma row's: the comma that fills the buffer belongs to the sample before it.
    {"AGroupsComma", 1, ten_thousandth_draw},
};

void PrintTo(const failed_write& failed, std::ostream* out)
{
    *out << failed.name;
}

class FailedFileWriteOnATerminal : public ::testing::TestWithParam<failed_write> {};

} // namespace

// A failed write to a file is reported when it happens: its report stands
// among the echo lines of its sample, not after its pass. Standard output
// has then written all but what its buffer, a few KiB, holds.
TEST(FailedFileWrite, IsReportedAmongTheEchoLinesOfItsSample)
{
    const report_place place = place_of_the_report(failed_writes[0], false);
    ASSERT_NE(place.reported_at, std::string::npos) << "no report among the echo lines";
    EXPECT_LE(place.reported_at, place.echoed) << "reported after the echo line of its sample";
    EXPECT_LT(place.echoed - std::min(place.echoed, place.reported_at), 65'536U)
        << "reported long before its sample";
}

// On a terminal, standard output is written a line at a time, so the report
// comes right after the echo line of its sample: that sample is echoed
// before it is appended to its file, and its group's comma with it.
TEST_P(FailedFileWriteOnATerminal, IsReportedRightAfterItsSample)
{
    const report_place place = place_of_the_report(GetParam(), true);
    ASSERT_NE(place.reported_at, std::string::npos) << "no report among the echo lines";
    EXPECT_EQ(place.reported_at, place.echoed) << "not reported right after the echo line of its sample";
}

INSTANTIATE_TEST_SUITE_P(Calibration, FailedFileWriteOnATerminal, ::testing::ValuesIn(failed_writes),
                         [](const ::testing::TestParamInfo<failed_write>& param_info) {
                             return param_info.param.name;
                         });
