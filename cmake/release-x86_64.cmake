# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# release-x86_64.cmake - the shipped build for x86_64 Linux: the machine's compiler against
# Debian 11's C library (release-libc.cmake). Not a cross build: its binaries run here.
#
#   cmake -S . -B build/release-amd64 -DCMAKE_TOOLCHAIN_FILE=cmake/release-x86_64.cmake \
#         -DPELLSORN_LIBC_ROOT=<libc6-dev-amd64-cross unpacked> -DBUILD_TESTING=OFF
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
set(pellsorn_libc_triplet x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/release-libc.cmake)
