#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_reproducible.sh SOURCE_DIR RELEASE_BUILD_DIR
#
# Two clones of the source's last commit, in folders of different names and depths, each
# built the way the release build beside the suites is (its toolchain file, Debian 11's C
# library, here unpacked in two places as well), each packaged with cpack: the .debs of the
# one must be byte for byte those of the other, their times those of the commit's changelog's
# first entry (as dpkg-buildpackage takes them, with no SOURCE_DATE_EPOCH given). Prints the
# checksums. Changes not yet committed are not in the clones; the last commit is what ships.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR RELEASE_BUILD_DIR" >&2; exit 2; }
source=$1 release=$2
. "$(dirname "$0")/../scripts/lib.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

cached() { sed -n "s|^$1:[A-Z]*=||p" "$release/CMakeCache.txt"; }

release_build_read() {
    toolchain=$(basename "$(cached CMAKE_TOOLCHAIN_FILE)")
    libc=$(cached PELLSORN_LIBC_ROOT)
    if [ -z "$toolchain" ] || [ ! -d "$libc" ]; then
        echo "SKIP: $release is no release build (scripts/lib.sh release_build), whose packages ship"
        exit 77
    fi
    commit=$(git -C "$source" rev-parse HEAD) || fail "$source is no git checkout"
    changelog=$(git -C "$source" show HEAD:packaging/changelog)
    epoch=$(date -u -d "$(sed -n 's/^ -- .*>  //p' <<<"$changelog" | head -n 1)" +%s) ||
        fail "no date in the first entry of the commit's packaging/changelog"
}

# build_from DIR LIBC: a clone in DIR, built and packaged in DIR/build with LIBC as the C library.
build_from() {
    local dir=$1
    git clone -q --no-checkout "$source" "$dir" && git -C "$dir" checkout -q "$commit" &&
        configure_build "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$dir/cmake/$toolchain" \
            -DPELLSORN_LIBC_ROOT="$2" -DBUILD_TESTING=OFF &&
        (cd "$dir/build" && cpack --config CPackConfig.cmake -G DEB -B "$dir/out") >"$dir.cpack.log" 2>&1
}

two_clones_built() {
    mkdir -p "$work/b/deeper/still"
    cp -a "$libc" "$work/b/libc"
    # Two at once: each build takes its share of the processors.
    jobs=$(((jobs + 1) / 2))
    build_from "$work/a" "$libc" >"$work/a.log" 2>&1 &
    first=$!
    build_from "$work/b/deeper/still/clone" "$work/b/libc" >"$work/b.log" 2>&1 || { cat "$work/b.log" >&2; fail "the second clone's build"; }
    wait "$first" || { cat "$work/a.log" >&2; fail "the first clone's build"; }
}

packages_alike_and_dated_by_the_commit() {
    made=$(cd "$work/a/out" && ls -- *.deb)
    [ "$(cd "$work/b/deeper/still/clone/out" && ls -- *.deb)" = "$made" ] || fail "not the same packages"
    for deb in $made; do
        cmp "$work/a/out/$deb" "$work/b/deeper/still/clone/out/$deb" ||
            fail "$deb differs between the two clones' builds"
        times=$(dpkg-deb --fsys-tarfile "$work/a/out/$deb" | tar -tvf - --full-time | awk '{print $4 " " $5}' | sort -u)
        [ "$times" = "$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ] || fail "$deb: times not the changelog's: $times"
        echo "reproducible: $(sha256sum "$work/a/out/$deb" | cut -d' ' -f1)  $deb"
    done
}

work=$(mktemp -d /tmp/pellsorn-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
release_build_read
two_clones_built
packages_alike_and_dated_by_the_commit
