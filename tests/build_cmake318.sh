#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# build_cmake318.sh SOURCE_DIR ROOT
#
# The oldest CMake the build claims (cmake_minimum_required): Debian 11's CMake 3.18, with its
# GCC 10 and make, from ROOT (Debian 11's cmake, make and g++ unpacked, scripts/lib.sh
# debian11_root), entered as a chroot in a mount namespace of its own with the checkout
# bound in, read-only. It configures the daemon and the client without the tests, as a
# distribution's recipe would, with warnings as errors, builds them and installs them with
# DESTDIR. Faults it catches: a command, keyword or module newer
# than 3.18, and code or warnings only GCC 12 accepts.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR ROOT" >&2; exit 2; }
source=$(realpath "$1") root=$2
. "$(dirname "$0")/lib.sh"
[ -x "$root/usr/bin/cmake" ] && [ -x "$root/usr/bin/g++" ] ||
    skip "no Debian 11 root with cmake and g++ in '$root' (scripts/test-native makes it)"
user=()
[ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
unshare "${user[@]}" --mount true 2>/dev/null || skip "no mount namespace for the chroot"

work=$(mktemp -d /tmp/pellsorn-cmake318.XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2016 # expanded in the namespace's shell
unshare "${user[@]}" --mount --propagation private bash -c '
set -euo pipefail
root=$1 source=$2 work=$3
mkdir -p "$root/src" "$root/work" "$root/dev" "$root/proc" "$root/tmp"
mount --rbind /dev "$root/dev"
mount --rbind /proc "$root/proc"
mount --bind "$source" "$root/src"
mount -o remount,bind,ro "$root/src"
mount --bind "$work" "$root/work"
mount -t tmpfs pellsorn-tmp "$root/tmp"
# chroot lives in sbin, outside the PATH of an ordinary user.
PATH=$PATH:/usr/sbin:/sbin
exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/work /bin/bash -c "
set -e
cmake --version | head -n 1
g++ --version | head -n 1
cmake -S /src -B /work/build -DCMAKE_CXX_COMPILER=g++ -DBUILD_TESTING=OFF -DPELLSORN_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build /work/build -j 4
DESTDIR=/work/dest cmake --build /work/build --target install
"
' inner "$root" "$source" "$work" >"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; rm -f "$work.log"; fail "CMake 3.18 in $root"; }
head -n 2 "$work.log"
rm -f "$work.log"
for f in usr/sbin/pellsorn usr/bin/pellsorn-probe etc/init.d/pellsorn; do
    [ -x "$work/dest/$f" ] || fail "CMake 3.18's install has no /$f"
done
echo "CMake 3.18: configured, built and installed the daemon and the client"
