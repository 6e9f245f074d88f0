# Hardening of every binary of every build tree: what Debian's dpkg-buildflags gives with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, set here once so that the development, release,
# sanitizer and fuzz trees, the package and the tests all run code built the same way.
#
#   -fstack-protector-strong      a canary in every function with arrays or address-taken locals
#   -fstack-clash-protection      stack growth probed page by page, so it cannot jump a guard page
#   -fcf-protection               Intel CET markers (indirect branch tracking, shadow stack),
#                                 where the target has CET
#   -Wformat -Werror=format-security  no format string that is not a literal and has no arguments
#   -D_FORTIFY_SOURCE=2           bounds-checked variants (__memcpy_chk, __read_chk, ...) wherever
#                                 the compiler knows an object's size
#   PIE, -z relro, -z now         position-independent executables; relocations resolved at start,
#                                 then the GOT made read-only
# (Debian 12's dpkg-buildflags gives all of these but the stack-clash and CET options, which later
# releases add; GCC 12 and clang 14 support both.)
#
# _FORTIFY_SOURCE works only when optimising (glibc warns otherwise, and -Werror makes that an
# error), so a Debug tree is built with -Og: optimisation that keeps every variable and line for
# the debugger. The sanitizer trees (QUORBI_SANITIZE, QUORBI_FUZZ) leave _FORTIFY_SOURCE out:
# AddressSanitizer checks each access that fortification would, and more, but the *_chk variants
# bypass its interceptors, so together they would report less. Every other option stays there.
# PIE: code built as -fPIE and executables linked with -pie, as Debian's compilers do by default;
# said here so that no compiler or toolchain file can leave it out. Targets that are
# position-independent for a shared library (quorbi_position_independent) keep CMake's -fPIC.
add_compile_options($<$<NOT:$<BOOL:$<TARGET_PROPERTY:POSITION_INDEPENDENT_CODE>>>:-fPIE>)
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>)

add_compile_options(
  -fstack-protector-strong -fstack-clash-protection
  -Wformat -Werror=format-security)
# CET exists only on x86; elsewhere the compilers refuse the option outright.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcf-protection quorbi_has_cf_protection)
if(quorbi_has_cf_protection)
  add_compile_options(-fcf-protection)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)

set(quorbi_sanitized OFF)
if(QUORBI_SANITIZE OR QUORBI_FUZZ)
  set(quorbi_sanitized ON)
endif()
if(NOT quorbi_sanitized)
  # Undefined first, so that a level given by the environment (CPPFLAGS) cannot clash with it.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  if(CMAKE_BUILD_TYPE STREQUAL "" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-Og)
  endif()
endif()
