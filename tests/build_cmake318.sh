#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# build_cmake318.sh SOURCE_DIR ROOT
#
# The oldest CMake the build claims (cmake_minimum_required): Debian 11's CMake 3.18, with its
# GCC 10 and make, from ROOT (Debian 11's cmake, make and g++ unpacked, scripts/lib.sh
# debian11_root), entered as a chroot from the suite's sandbox with the checkout bound in,
# read-only. It configures the daemon and the client without the tests, as a distribution's
# recipe would, with warnings as errors, builds them and installs them with DESTDIR. Faults it
# catches: a command, keyword or module newer than 3.18, and code or warnings only GCC 12
# accepts.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

outside_sandbox() {
    [ -x "$root/usr/bin/cmake" ] && [ -x "$root/usr/bin/g++" ] ||
        skip "no Debian 11 root with cmake and g++ in '$root' (scripts/test-native makes it)"
}

# root_entered: ROOT with the machine's /dev, the sandbox's /proc, the checkout at /src and
# $work at /work.
root_entered() {
    mkdir -p "$root/src" "$root/work" "$root/dev" "$root/proc" "$root/tmp"
    mount --rbind /dev "$root/dev"
    mount --rbind /proc "$root/proc"
    mount --bind "$source" "$root/src"
    mount -o remount,bind,ro "$root/src"
    mount --bind "$work" "$root/work"
    mount -t tmpfs pellsorn-tmp "$root/tmp"
}

# in_root CMD...: CMD in ROOT, with an environment of its own.
in_root() {
    # chroot lives in sbin, outside the PATH of an ordinary user.
    PATH=$PATH:/usr/sbin:/sbin chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/work "$@"
}

# build_in_root: the versions, then configure, build and install, each as a distribution's
# recipe runs them; stops at the first that fails.
build_in_root() {
    in_root cmake --version | head -n 1 &&
        in_root g++ --version | head -n 1 &&
        in_root cmake -S /src -B /work/build -DCMAKE_CXX_COMPILER=g++ -DBUILD_TESTING=OFF \
            -DPELLSORN_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr &&
        in_root cmake --build /work/build -j "$(build_jobs)" &&
        in_root DESTDIR=/work/dest cmake --build /work/build --target install
}

cmake_318_builds_and_installs() {
    build_in_root >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "CMake 3.18 in $root"; }
    head -n 2 "$work/build.log"
    for f in usr/sbin/pellsorn usr/bin/pellsorn-probe etc/init.d/pellsorn; do
        [ -x "$work/dest/$f" ] || fail "CMake 3.18's install has no /$f"
    done
    echo "CMake 3.18: configured, built and installed the daemon and the client"
}

declare source root  # set by sandbox_suite
sandbox_suite source root -- "$@"
source=$(realpath "$source")
work=$(mktemp -d /tmp/pellsorn-cmake318.XXXXXX)
end_sandbox_on_exit "$work"
root_entered
cmake_318_builds_and_installs
