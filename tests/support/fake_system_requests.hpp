// What the test library (fake_system.cpp, preloaded into the program under
// test) can be asked to do: one environment variable a request. A test asks
// for a request by name (run_setup::ask in program_run.hpp); the harness
// sets it, and the library reads it. This is their one list and their one
// description. Whatever is not asked for falls through to the C library.
#ifndef CALIBRATION_TESTS_FAKE_SYSTEM_REQUESTS_HPP
#define CALIBRATION_TESTS_FAKE_SYSTEM_REQUESTS_HPP

namespace fake_system {

// time: the clock reads these seconds since the epoch, as a 32-bit or a
// 64-bit time_t reads it (the 32-bit one failing after 2038).
inline constexpr char clock_seconds[] = "CALIBRATION_TEST_CLOCK";

// The file that records are appended to:
//   sleep returns at once and appends a record of the pause, with what the
//   working directory holds at that moment, whether a descriptor that cannot
//   write holds camera 1's file, how far standard output and standard error
//   have got, the process's descriptors and its limit on them, and the peak
//   memory so far;
//   every fsync appends the descriptor and its offset then;
//   at draw number list_at_draw, rand appends what the directory holds, how
//   far standard output has got, and how many writes the process has made
//   since the first draw.
inline constexpr char log_file[] = "CALIBRATION_TEST_LOG";

// rand: at this draw, the working directory is listed in the log.
inline constexpr char list_at_draw[] = "CALIBRATION_TEST_LIST_AT_DRAW";

// rand: a comma-separated list of values, returned in turn, over and over;
// rand also leaves errno set, as a library call may.
inline constexpr char rand_values[] = "CALIBRATION_TEST_RAND";

// sleep: after this pause, standard output goes to /dev/full, so that only
// its last flush fails.
inline constexpr char full_after_pause[] = "CALIBRATION_TEST_FULL_AFTER_PAUSE";

// sleep: at this pause, SIGINT is raised.
inline constexpr char interrupt_at_pause[] = "CALIBRATION_TEST_INTERRUPT_AT_PAUSE";

// operator new and malloc: from this pause on (0: from the start, once the
// program is loaded), no memory can be allocated; operator new throws
// std::bad_alloc, and malloc returns null with ENOMEM.
inline constexpr char no_memory_after_pause[] = "CALIBRATION_TEST_NO_MEMORY_AFTER_PAUSE";

// isatty: when set, descriptor 1 is a terminal, as on a console.
inline constexpr char output_a_terminal[] = "CALIBRATION_TEST_OUTPUT_A_TERMINAL";

// write: on a calibration file, this write (counting from 1) takes only half
// of its bytes and the next one fails with ENOSPC, as on a disk that fills
// and is freed; "WRITE:ERROR" fails it with error number ERROR instead.
inline constexpr char file_fault_at[] = "CALIBRATION_TEST_FILE_FAULT_AT";

// write: on the file opened by this name, takes 2000 bytes in all and then
// nothing more, returning 0, as a console's screen memory does.
inline constexpr char stalled_file[] = "CALIBRATION_TEST_STALL";

// fstat: of the file opened by this name, fails with EIO, as on a failing disk.
inline constexpr char status_fault[] = "CALIBRATION_TEST_STATUS_FAULT";

// fcntl: F_GETFL, the access mode, of the file opened by this name fails
// with EIO.
inline constexpr char access_mode_fault[] = "CALIBRATION_TEST_ACCESS_MODE_FAULT";

// fsync: of the file opened by this name, fails with EIO, as when the disk
// cannot keep what was written.
inline constexpr char sync_fault[] = "CALIBRATION_TEST_SYNC_FAULT";

// fsync: of the file opened by this name, fails with EINVAL, as on a file
// system that cannot sync (some FUSE ones).
inline constexpr char sync_unsupported[] = "CALIBRATION_TEST_SYNC_UNSUPPORTED";

// close: of the file opened by this name, closes it and then fails with EIO,
// as a network file system may when the writes it held fail.
inline constexpr char close_fault[] = "CALIBRATION_TEST_CLOSE_FAULT";

// open of a name in /proc/self/fd: "absent", it does not open (ENOENT), as
// where there is no /proc; "other", it opens the root directory instead, as
// a /proc of another's would give another file; "elsewhere", it opens /proc
// instead, whose fstat then gives the inode number of the file the name led
// to: a file with the same number on another file system.
inline constexpr char proc_fds[] = "CALIBRATION_TEST_PROC_FDS";

// open: when set, nothing opens as a mere path (O_PATH fails with EACCES).
inline constexpr char no_path_opens[] = "CALIBRATION_TEST_NO_PATH_OPENS";

// sleep: when set, at the first pause camera 1's file is deleted and camera
// 2's made in its place; where no descriptor of the process holds camera
// 1's file then, fstat gives camera 2's file camera 1's numbers from then
// on, as a file system that hands the number out again (ext4) would.
inline constexpr char replace_camera1[] = "CALIBRATION_TEST_REPLACE_CAMERA1";

} // namespace fake_system

#endif
