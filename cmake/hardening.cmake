# Every build but Debug is hardened as Debian hardens its packages on the
# architecture: the flags that Debian 12's dpkg-buildflags gives with
# hardening=+all, and the two that Debian 13 adds. That is a guarded stack,
# format strings that cannot be abused, checked C library calls, and a
# read-only relocation table bound at start; then stack clash protection,
# and control-flow protection, which x86 has as -fcf-protection and arm64 as
# -mbranch-protection=standard. Where dpkg-buildflags gives no stack
# protector (alpha, hppa, where GCC emits no canary) or no stack clash
# protection (hppa, whose stack grows up), the build asks for none.
#
# The flags come first in every compile and link line, before CXXFLAGS and
# LDFLAGS (and the CPPFLAGS that debhelper adds to CXXFLAGS): where a
# distributor's flags differ, theirs come later and win. _FORTIFY_SOURCE is
# defined only where those flags leave it alone, and only in an optimised
# build, as the C library checks calls only then (and warns at -O0).
# -DCALIBRATION_HARDENING=OFF leaves the distributor's flags alone.
#
# Sets CALIBRATION_HARDENED, CALIBRATION_FORTIFIED,
# CALIBRATION_STACK_PROTECTED and CALIBRATION_CONTROL_FLOW_PROTECTION, which
# the tests check the build by.

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

option(CALIBRATION_HARDENING
  "Harden every build but Debug as Debian does; the flags of CXXFLAGS and LDFLAGS come after, and win" ON)

set(CALIBRATION_HARDENED OFF)
set(CALIBRATION_FORTIFIED OFF)
set(CALIBRATION_STACK_PROTECTED OFF)
set(CALIBRATION_CONTROL_FLOW_PROTECTION "")
if(NOT CALIBRATION_HARDENING OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()
set(CALIBRATION_HARDENED ON)

set(hardening_flags -Wformat -Werror=format-security)
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(alpha|hppa)")
  set(CALIBRATION_STACK_PROTECTED ON)
  list(APPEND hardening_flags -fstack-protector-strong)
endif()
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^hppa")
  list(APPEND hardening_flags -fstack-clash-protection)
endif()
# Control-flow protection is asked of the compiler by architecture: a
# compiler that cannot give it there stops the configuration, rather than
# leaving a build without it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set(CALIBRATION_CONTROL_FLOW_PROTECTION -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(CALIBRATION_CONTROL_FLOW_PROTECTION -mbranch-protection=standard)
endif()
# Whether the compiler takes flag FLAG, into RESULT, and what it said, into
# OUTPUT. A flag that it only warns about, as clang++ does about one for
# another target, is no flag it takes: probed with -Werror, and with the
# build's flags less their warnings, definitions and undefinitions, which a
# distributor's carry and which can warn of themselves (a fortify level
# where the probe does not optimise, a warning for C only).
function(calibration_takes_flag flag result output)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  list(FILTER flags EXCLUDE REGEX "^-[WDU]")
  list(JOIN flags " " CMAKE_CXX_FLAGS)
  try_compile(takes SOURCE_FROM_CONTENT flag_probe.cpp "int main() { return 0; }\n"
    COMPILE_DEFINITIONS ${flag} -Werror OUTPUT_VARIABLE said NO_CACHE)
  set(${result} ${takes} PARENT_SCOPE)
  set(${output} "${said}" PARENT_SCOPE)
endfunction()

if(CALIBRATION_CONTROL_FLOW_PROTECTION)
  calibration_takes_flag(${CALIBRATION_CONTROL_FLOW_PROTECTION} takes said)
  if(NOT takes)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not take ${CALIBRATION_CONTROL_FLOW_PROTECTION}, the "
      "control-flow protection that every build for ${CMAKE_SYSTEM_PROCESSOR} but Debug is hardened with: "
      "use a compiler that has it (g++ 8 or clang++ 7 and later do), or configure with "
      "-DCALIBRATION_HARDENING=OFF to leave the hardening to your own flags. The compiler said:\n${said}")
  endif()
  list(APPEND hardening_flags ${CALIBRATION_CONTROL_FLOW_PROTECTION})
endif()

# Whether this build optimises, with the flags it is built with; asked anew
# at every configure, as the flags may have changed.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(build_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
unset(CALIBRATION_OPTIMISED CACHE)
cmake_push_check_state(RESET)
set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
check_cxx_source_compiles("
#ifndef __OPTIMIZE__
#error not optimised
#endif
int main() { return 0; }" CALIBRATION_OPTIMISED)
cmake_pop_check_state()
if(CALIBRATION_OPTIMISED AND NOT build_flags MATCHES "_FORTIFY_SOURCE")
  list(APPEND hardening_flags -D_FORTIFY_SOURCE=2)
endif()
# clang++ lacks __builtin_va_arg_pack, so glibc has no checked printf or
# fprintf for it to call: a program it builds has no fortified calls.
if(CALIBRATION_OPTIMISED AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CALIBRATION_FORTIFIED ON)
endif()

list(JOIN hardening_flags " " hardening_flags)
string(PREPEND CMAKE_CXX_FLAGS "${hardening_flags} ")
foreach(kind EXE SHARED MODULE)
  string(PREPEND CMAKE_${kind}_LINKER_FLAGS "-Wl,-z,relro -Wl,-z,now ")
endforeach()
