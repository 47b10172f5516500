# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# hardening.cmake - the hardening Debian's packages get (dpkg-buildflags with hardening=+all):
# stack protector, the checked variants of string and stdio calls, format checks, PIE (in
# CMakeLists.txt), relocations read-only and bound at start. Sets PELLSORN_HARDENING (compile
# options) and PELLSORN_HARDENING_LINK.
#
# The caller's choice wins: the project's options come after the caller's flags on every
# command line, so an option the caller has already set one way (-D_FORTIFY_SOURCE=3,
# -fno-stack-protector) is not added again, or it would override theirs or, for a macro, be a
# redefinition, which is a warning and under -Werror an error. The caller's flags are
# CMAKE_CXX_FLAGS (CXXFLAGS at the first configure) with those of the build type, CPPFLAGS
# (which CMake itself does not read; see PELLSORN_CPPFLAGS), and whatever the compiler adds by
# itself: a wrapper such as Buildroot's (BR2_FORTIFY_SOURCE_*) or a distribution's compiler
# that defines _FORTIFY_SOURCE by default, which only a compile can tell.
#
# Not in the sanitizer and fuzz builds, which check those calls themselves: there the checked
# variants would come between the calls and ASan's interceptors.

# Autotools builds read CPPFLAGS, and Debian's and Yocto's recipes set their fortify there;
# CMake does not, so they would be lost. Taken at the first configure, as CXXFLAGS are.
set(PELLSORN_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
    "preprocessor flags for every compile (the environment's CPPFLAGS at the first configure)")
# debhelper's cmake build folds CPPFLAGS into CXXFLAGS itself: where CXXFLAGS already hold
# them, whole and in order, they are not given a second time.
string(STRIP "${PELLSORN_CPPFLAGS}" pellsorn_cppflags_text)
string(FIND " ${CMAKE_CXX_FLAGS} " " ${pellsorn_cppflags_text} " pellsorn_cppflags_at)
if(pellsorn_cppflags_text AND pellsorn_cppflags_at EQUAL -1)
  separate_arguments(pellsorn_cppflags UNIX_COMMAND "${PELLSORN_CPPFLAGS}")
  add_compile_options(${pellsorn_cppflags})
endif()

set(PELLSORN_HARDENING "")
set(PELLSORN_HARDENING_LINK "")
if(NOT PELLSORN_SANITIZE AND NOT PELLSORN_FUZZ)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" pellsorn_build_type)
  set(pellsorn_caller_flags
      "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${pellsorn_build_type}} ${PELLSORN_CPPFLAGS}")

  # Defined or undefined on the command line in any form (-D, -U, -Wp,-D), or by the compiler.
  set(pellsorn_fortify_set OFF)
  if(pellsorn_caller_flags MATCHES "_FORTIFY_SOURCE")
    set(pellsorn_fortify_set ON)
  else()
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "${pellsorn_caller_flags}")
    set(CMAKE_REQUIRED_QUIET ON)
    # One result per set of flags: changed flags are checked again.
    string(MD5 pellsorn_flags_key "${CMAKE_CXX_COMPILER} ${pellsorn_caller_flags}")
    check_cxx_source_compiles("#ifndef _FORTIFY_SOURCE
#error not defined
#endif
int main() { return 0; }" PELLSORN_COMPILER_FORTIFIES_${pellsorn_flags_key})
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_QUIET)
    if(PELLSORN_COMPILER_FORTIFIES_${pellsorn_flags_key})
      set(pellsorn_fortify_set ON)
    endif()
  endif()
  if(NOT pellsorn_fortify_set)
    list(APPEND PELLSORN_HARDENING -D_FORTIFY_SOURCE=2)
  endif()

  if(NOT pellsorn_caller_flags MATCHES "-f(no-)?stack-protector")
    list(APPEND PELLSORN_HARDENING -fstack-protector-strong)
  endif()
  if(NOT pellsorn_caller_flags MATCHES "format-security")
    list(APPEND PELLSORN_HARDENING -Wformat -Werror=format-security)
  endif()
  # Given twice, these say the same: no choice of the caller's to override.
  set(PELLSORN_HARDENING_LINK -Wl,-z,relro -Wl,-z,now)
endif()
