# A build for another of Debian's architectures, on an amd64 machine, with
# Debian's cross compiler for the target's GNU triplet, given as
# CALIBRATION_CROSS_TRIPLET, from the package g++-TRIPLET. The presets name
# the triplet of each architecture. The tests run under qemu-user (the
# package qemu-user), with the target's own libraries from /usr/TRIPLET;
# x32's, which qemu-user cannot run, on an amd64 kernel that runs x32
# (booted with syscall.x32=y), with the libraries of libc6-x32.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CALIBRATION_CROSS_TRIPLET)
if(NOT CALIBRATION_CROSS_TRIPLET)
  message(FATAL_ERROR "set CALIBRATION_CROSS_TRIPLET to the target's GNU triplet, such as aarch64-linux-gnu")
endif()
# The processor as the target's own `uname -m` names it, and the emulator by
# the name Debian's qemu-user gives it.
string(REGEX MATCH "^[^-]+" processor "${CALIBRATION_CROSS_TRIPLET}")
string(REGEX REPLACE "^powerpc" "ppc" processor "${processor}")
set(emulator qemu-${processor})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${CALIBRATION_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CALIBRATION_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${CALIBRATION_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT CALIBRATION_CROSS_TRIPLET MATCHES "x32$")
  find_program(CALIBRATION_QEMU ${emulator} NO_CMAKE_FIND_ROOT_PATH)
endif()
if(CALIBRATION_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CALIBRATION_QEMU} -L /usr/${CALIBRATION_CROSS_TRIPLET})
  # qemu's default arm64 processor has every extension, pointer
  # authentication among them, which it emulates slowly: a Cortex-A72 runs a
  # whole run in two thirds of the time. Branch protection's instructions are
  # hints that do nothing there; the markers are checked apart.
  if(processor STREQUAL "aarch64")
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu cortex-a72)
  endif()
endif()
