// A calibration file that another output of the run writes to is left to
// it, however the two are reached, and only such a file. These are the
// cases that take a file system, a device or a view of the system of their
// own; the failure table has the others.
#include "support/cannot_run_here.hpp"
#include "support/model.hpp"
#include "support/program_run.hpp"
#include "support/shared_run.hpp"
#include "support/text_compare.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Says on standard error which checks failed, for a test child; its exit status.
int report(std::initializer_list<std::pair<const char*, ::testing::AssertionResult>> checks)
{
    int status = 0;
    for (const auto& [what, check] : checks) {
        if (!check) {
            (void)std::fprintf(stderr, "%s: %s\n", what, check.message());
            status = 1;
        }
    }
    return status;
}

::testing::AssertionResult is(int actual, int expected)
{
    return same_text(std::to_string(actual), std::to_string(expected));
}

// A run whose standard output goes to the first file of a new tmpfs and whose
// camera 1 name links to the first file of another: the two have the same
// inode number. For a child of its own, whose mounts go with it; says what
// went wrong on standard error, and returns the child's exit status.
int run_across_two_file_systems(const scratch_directory& dir)
{
    struct stat echo = {};
    struct stat camera1 = {};
    const bool ready = hide_dev() && mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                       mkdir("/dev/echo-fs", 0755) == 0 && mkdir("/dev/camera1-fs", 0755) == 0 &&
                       mount("calibration-test", "/dev/echo-fs", "tmpfs", 0, nullptr) == 0 &&
                       mount("calibration-test", "/dev/camera1-fs", "tmpfs", 0, nullptr) == 0 &&
                       std::ofstream("/dev/echo-fs/echo") && std::ofstream("/dev/camera1-fs/camera1") &&
                       stat("/dev/echo-fs/echo", &echo) == 0 &&
                       stat("/dev/camera1-fs/camera1", &camera1) == 0;
    if (!ready || echo.st_ino != camera1.st_ino || echo.st_dev == camera1.st_dev) {
        (void)std::fputs("cannot make two files of one inode number on two file systems\n", stderr);
        return 2;
    }
    fs::create_symlink("/dev/camera1-fs/camera1", dir.work() / camera1_file);
    run_setup setup{run_clock};
    setup.output = standard_output::named;
    setup.output_name = "/dev/echo-fs/echo";
    const run_result result = dir.run(setup);

    const run_outputs expected = model_at_run_clock();
    return report(
        {{"exit status", is(result.exit_status, 0)},
         {"diagnostics", same_text(result.diagnostics, "")},
         {"echo", same_text(file_contents("/dev/echo-fs/echo"), expected.echo)},
         {"camera 1's file", same_text(file_contents("/dev/camera1-fs/camera1"), expected.camera1)}});
}

// The size of the loop device: far less than an output, so that each fills it.
constexpr long disk_size = 1 << 20;

// A loop device over a file of disk_size bytes in `dir`'s root, with two
// nodes of its own, /dev/disk-a and /dev/disk-b, on a /dev of this process's
// own; the device is detached when the last descriptor of it closes. The
// descriptor returned, of the device, holds it until then; -1 where it
// cannot be made.
int attach_loop_device(const fs::path& backing)
{
    std::ofstream(backing).close();
    fs::resize_file(backing, disk_size);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing_fd = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    int device = -1;
    struct stat node = {};
    // Another test, or another program, may take the free device first.
    for (int attempt = 0; attempt < 10 && control != -1 && backing_fd != -1 && device == -1; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        const std::string name = "/dev/loop" + std::to_string(number);
        device = number < 0 ? -1 : open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (device != -1 && (fstat(device, &node) != 0 || ioctl(device, LOOP_SET_FD, backing_fd) != 0)) {
            close(device);
            device = -1;
        }
    }
    if (control != -1)
        close(control);
    if (backing_fd != -1)
        close(backing_fd);
    loop_info64 info = {};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (device == -1 || ioctl(device, LOOP_SET_STATUS64, &info) != 0 || !hide_dev() ||
        mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod("/dev/disk-a", S_IFBLK | 0600, node.st_rdev) != 0 ||
        mknod("/dev/disk-b", S_IFBLK | 0600, node.st_rdev) != 0) {
        if (device != -1)
            close(device);
        return -1;
    }
    return device;
}

// Two runs, through two nodes of one loop device: one with standard output
// on the device and camera 1's name a link to the other node, one with the
// two names links to the two nodes. For a child of its own.
int run_on_a_block_device(const scratch_directory& dir)
{
    const int device = attach_loop_device(dir.work().parent_path() / "disk");
    if (device == -1) {
        (void)std::fprintf(stderr, "cannot attach a loop device: %s\n", std::strerror(errno));
        return 2;
    }
    const run_outputs expected = model_at_run_clock();
    const auto disk_holds = [&](const std::string& text) {
        return same_text(file_contents("/dev/disk-a"), text.substr(0, disk_size));
    };

    fs::create_symlink("/dev/disk-b", dir.work() / camera1_file);
    run_setup echo_on_the_disk{run_clock};
    echo_on_the_disk.output = standard_output::named;
    echo_on_the_disk.output_name = "/dev/disk-a";
    const run_result first = dir.run(echo_on_the_disk);
    const int first_status =
        report({{"standard output on the disk: exit status", is(first.exit_status, 1)},
                {"standard output on the disk: diagnostics",
                 same_text(first.diagnostics, "calibration: cam1_callibration.txt: is standard output\n"
                                              "calibration: standard output: No space left on device\n")},
                {"standard output on the disk: the disk", disk_holds(expected.echo)},
                {"standard output on the disk: camera 2's file",
                 same_text(dir.file(camera2_file), expected.camera2)}});

    fs::remove(dir.work() / camera2_file);
    fs::create_symlink("/dev/disk-a", dir.work() / camera2_file);
    const run_result second = dir.run(run_setup{run_clock});
    const int second_status = report(
        {{"both files on the disk: exit status", is(second.exit_status, 1)},
         {"both files on the disk: diagnostics",
          same_text(second.diagnostics, "calibration: cam1_callibration.txt: No space left on device\n"
                                        "calibration: cam2_callibration.txt: is cam1_callibration.txt\n")},
         {"both files on the disk: the disk", disk_holds(expected.camera1)},
         {"both files on the disk: echo", same_text(second.echo, expected.echo)}});
    close(device);
    return first_status != 0 || second_status != 0 ? 1 : 0;
}

} // namespace

// Two file systems number their files apart: a file of one is not a file of
// another that has the same inode number.
TEST(SameObject, ComparesTheDeviceAsWellAsTheInode)
{
    if (!can_hide_dev())
        CANNOT_RUN_HERE("new file systems take a private mount namespace, which only root may make, "
                        "and /dev to be a mount point");
    const scratch_directory dir;
    EXPECT_EXIT(std::_Exit(run_across_two_file_systems(dir)), ::testing::ExitedWithCode(0), "");
}

// A block device keeps what is written to it, through whichever of its nodes.
TEST(SameObject, ABlockDeviceIsTheDeviceItIsThroughAnyNode)
{
    if (geteuid() != 0 || !can_hide_dev() || access("/dev/loop-control", R_OK | W_OK) != 0)
        CANNOT_RUN_HERE("a loop device takes root, /dev/loop-control and a private mount namespace");
    const scratch_directory dir;
    EXPECT_EXIT(std::_Exit(run_on_a_block_device(dir)), ::testing::ExitedWithCode(0), "");
}

// A file that is standard output and standard error at once is reported as
// standard output; the report, written at once, comes before the echo lines.
TEST(SameObject, AFileThatIsBothStandardOutputAndErrorIsStandardOutput)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.output = standard_output::named;
    setup.output_name = camera1_file;
    setup.error_to_output = true;
    const run_result result = dir.run(setup);

    const run_outputs expected = model_at_run_clock();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(same_text(dir.file(camera1_file),
                          "calibration: cam1_callibration.txt: is standard output\n" + expected.echo));
    EXPECT_TRUE(same_text(dir.file(camera2_file), expected.camera2));
}

// A standard input open on camera 2's FIFO as a mere path reads nothing, so
// the FIFO is no input of the run's: its reader waits for camera 2's file,
// which the run writes there whole.
TEST(SameObject, AStandardInputThatCannotReadIsNoReaderOfAFifo)
{
    scratch_directory dir;
    run_setup setup{run_clock};
    setup.calibration_fifos = true;
    setup.input_name = camera2_file;
    setup.input_path_only = true;
    const run_result result = dir.run(setup);

    expect_clean_fifo_run(result, model_at_run_clock());
}

// A regular file that standard input reads from is no output of the run's:
// camera 1's file, given as standard input, is written whole.
TEST(SameObject, ARegularFileThatStandardInputReadsIsNoClash)
{
    scratch_directory dir;
    std::ofstream(dir.work() / camera1_file) << earlier_text;
    run_setup setup{run_clock};
    setup.input_name = camera1_file;
    const run_result result = dir.run(setup);

    expect_clean_run(dir, result, model_at_run_clock());
}
