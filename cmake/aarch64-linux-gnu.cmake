# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# aarch64-linux-gnu.cmake - cross build for the device: 64-bit ARM Linux with glibc, with
# Debian's cross compiler (g++-aarch64-linux-gnu). Binaries built here run on this machine
# through user-mode qemu, which ctest puts in front of every test command.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DPELLSORN_TARGET_ROOT=<prefix of target libraries, e.g. GoogleTest>
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's libc lives here; the emulator's -L makes its loader find it as well.
set(PELLSORN_TARGET_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${PELLSORN_TARGET_SYSROOT})

# Libraries and packages come from the target's trees only, so a host GoogleTest is never
# picked up by mistake; programs (the emulator, dpkg, systemd-analyze) from the host.
set(CMAKE_FIND_ROOT_PATH ${PELLSORN_TARGET_SYSROOT})
if(PELLSORN_TARGET_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PELLSORN_TARGET_ROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
