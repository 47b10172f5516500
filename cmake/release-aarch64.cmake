# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# release-aarch64.cmake - the shipped build for the device, 64-bit ARM Linux: Debian's cross
# compiler (cmake/aarch64-linux-gnu.cmake) against Debian 11's C library (release-libc.cmake),
# so that the daemon starts on glibc 2.17 and later.
#
#   cmake -S . -B build/release-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/release-aarch64.cmake \
#         -DPELLSORN_LIBC_ROOT=<libc6-dev-arm64-cross and libgcc-s1-arm64-cross unpacked> \
#         -DBUILD_TESTING=OFF
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
set(pellsorn_libc_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/release-libc.cmake)
