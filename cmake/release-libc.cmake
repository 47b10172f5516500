# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# release-libc.cmake - the C library of the shipped build, included by the release toolchain
# files: Debian 11's glibc 2.31, from its cross packages unpacked into PELLSORN_LIBC_ROOT, in
# place of the build machine's. A binary linked against it needs no symbol version newer
# than the oldest glibc of its architecture (GLIBC_2.17 on aarch64), so it starts on every
# device with glibc 2.17 or later; linked against Debian 12's it would need 2.34.
#
# Before including this, the toolchain file sets CMAKE_CXX_COMPILER and pellsorn_libc_triplet.
#
# A sysroot alone changes nothing: Debian's compiler drivers search their own libc (the cross
# compiler /usr/<triplet>, the native one /usr/include/<triplet> and /usr/lib/<triplet>) ahead
# of any sysroot. So the header search starts empty (-nostdinc) and is rebuilt as the compiler
# has it, its own directories in their order with the root's libc headers in place of the
# machine's; the start files come from the root (-B), and so do the libraries (-L first; the
# linker's --sysroot for libc.so, a script that names its files by absolute paths). All of it
# goes into the compiler flags, which CMake passes to every link as well: linker flags given
# on the command line (-DCMAKE_EXE_LINKER_FLAGS=...) replace the toolchain's, and would drop a
# -B there without a word, leaving the machine's start files in.
#
# GCC 12's own libraries stay: libgcc's static part, and libstdc++ and libgcc_s, which the
# daemon and the client link only as needed, that is not at all. Programs that do use
# libstdc++ (the tests) cannot link here: GCC 12's libstdc++ needs a newer glibc.

if(NOT PELLSORN_LIBC_ROOT OR NOT EXISTS "${PELLSORN_LIBC_ROOT}/usr/${pellsorn_libc_triplet}/lib/crt1.o")
  message(FATAL_ERROR "PELLSORN_LIBC_ROOT='${PELLSORN_LIBC_ROOT}' holds no C library for "
          "${pellsorn_libc_triplet}: it must name the folder with Debian 11's cross libc packages "
          "unpacked, as scripts/lib.sh (release_build) makes it")
endif()
# try_compile projects read this file again, and see only the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELLSORN_LIBC_ROOT)

set(pellsorn_libc ${PELLSORN_LIBC_ROOT}/usr/${pellsorn_libc_triplet})

# pellsorn_libc_flags(LANG SOURCE_LANG OUT): the flags for one language.
function(pellsorn_libc_flags lang source_lang out)
  execute_process(COMMAND ${CMAKE_${lang}_COMPILER} -x ${source_lang} -E -v /dev/null
                  OUTPUT_QUIET ERROR_VARIABLE said RESULT_VARIABLE failed)
  execute_process(COMMAND ${CMAKE_${lang}_COMPILER} -print-search-dirs
                  OUTPUT_VARIABLE dirs RESULT_VARIABLE failed_dirs)
  if(failed OR failed_dirs)
    message(FATAL_ERROR "${CMAKE_${lang}_COMPILER} does not tell its search paths")
  endif()
  string(REGEX MATCH "install: ([^\n]*)" _ "${dirs}")
  get_filename_component(gcc_dir "${CMAKE_MATCH_1}" REALPATH)
  string(REGEX MATCH "search starts here:\n(.*)\nEnd of search list" _ "${said}")
  string(REGEX REPLACE "\n *" ";" listed "${CMAKE_MATCH_1}")
  list(FILTER listed EXCLUDE REGEX "^#include|^ *$")
  # The compiler's own directories (C++ headers, then GCC's) come first; the list ends with
  # the last directory of GCC's own, and what follows it is the machine's libc.
  set(kept "")
  set(compiler_dirs "")
  foreach(dir IN LISTS listed)
    string(STRIP "${dir}" dir)
    get_filename_component(dir "${dir}" REALPATH)
    list(APPEND compiler_dirs "${dir}")
    string(FIND "${dir}" "${gcc_dir}" at)
    if(at EQUAL 0)
      set(kept "${compiler_dirs}")
    endif()
  endforeach()
  if(NOT kept)
    message(FATAL_ERROR "no directory of GCC's own (${gcc_dir}) in ${listed}")
  endif()
  set(flags "-nostdinc")
  foreach(dir IN LISTS kept)
    string(APPEND flags " -isystem ${dir}")
  endforeach()
  string(APPEND flags " -isystem ${pellsorn_libc}/include")
  string(APPEND flags " -B${pellsorn_libc}/lib/ -L${pellsorn_libc}/lib -Wl,--sysroot=${PELLSORN_LIBC_ROOT}")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

pellsorn_libc_flags(CXX c++ pellsorn_cxx_flags)
set(CMAKE_CXX_FLAGS_INIT "${pellsorn_cxx_flags}")
if(CMAKE_C_COMPILER)
  pellsorn_libc_flags(C c pellsorn_c_flags)
  set(CMAKE_C_FLAGS_INIT "${pellsorn_c_flags}")
endif()

# Nothing but the root's libraries and headers is ever looked up.
set(CMAKE_FIND_ROOT_PATH ${PELLSORN_LIBC_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
