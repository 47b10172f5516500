#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_version.sh SOURCE_DIR BUILD_DIR [EMULATOR...]
#
# One version: project()'s in CMakeLists.txt is the one the build carries (PELLSORN_VERSION),
# the first entry of packaging/changelog (cpack's packages) and of debian/changelog
# (dpkg-buildpackage's) names it, the client says it (--version) and the daemon holds it as
# the plain string `pellsorn VERSION` that strings(1) finds, and README.md's package names
# carry it. Then a recipe's
# -DPELLSORN_VERSION= reaches both programs.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR [EMULATOR...]" >&2; exit 2; }
source=$1 build=$2
shift 2
emulator=("$@")
. "$(dirname "$0")/lib.sh"

# programs_say VERSION DIR: DIR's client and daemon carry VERSION.
programs_say() {
    said=$("${emulator[@]}" "$2/pellsorn-probe" --version) || fail "$2/pellsorn-probe --version failed"
    [ "$said" = "pellsorn-probe $1" ] || fail "$2: the client says '$said', not version $1"
    texts=$(strings -a "$2/pellsorn")
    grep -qxF "pellsorn $1" <<<"$texts" ||
        fail "$2: the daemon holds no 'pellsorn $1': $(grep '^pellsorn [0-9]' <<<"$texts" || true)"
}

# Rows: where the version is written | what it says there.
sources_agree() {
    project=$(sed -n 's/^project(pellsorn VERSION \([^ )]*\).*/\1/p' "$source/CMakeLists.txt")
    [ -n "$project" ] || fail "no project(pellsorn VERSION ...) in CMakeLists.txt"
    built=$(sed -n 's/^PELLSORN_VERSION:STRING=//p' "$build/CMakeCache.txt")
    rows=(
        "the build's PELLSORN_VERSION|$built"
        "packaging/changelog|$(sed -n '1s/^pellsorn (\([^)]*\)) .*/\1/p' "$source/packaging/changelog")"
        "debian/changelog|$(sed -n '1s/^pellsorn (\([^)]*\)) .*/\1/p' "$source/debian/changelog")"
        "the package names in README.md|$(grep -o 'pellsorn[a-z-]*_[0-9][0-9.]*_' "$source/README.md" | sed 's/.*_\([0-9.]*\)_$/\1/' | sort -u | tr '\n' ' ' | sed 's/ $//')"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r where version <<<"$row"
        [ "$version" = "$project" ] || fail "$where says '$version', project() $project"
    done
    programs_say "$project" "$build"
    echo "version: $project in project(), the build, both changelogs, the client and the daemon"
}

# A recipe's version, given at configure, is the one the programs carry.
recipe_sets_the_version() {
    cmake -S "$source" -B "$work/build" -DBUILD_TESTING=OFF -DPELLSORN_VERSION=9.8.7 >"$work/log" 2>&1 &&
        cmake --build "$work/build" -j 4 --target pellsorn pellsorn-probe >>"$work/log" 2>&1 ||
        { tail -n 20 "$work/log" >&2; fail "build with -DPELLSORN_VERSION=9.8.7"; }
    emulator=()
    programs_say 9.8.7 "$work/build"
    echo "version: -DPELLSORN_VERSION=9.8.7 reaches the client and the daemon"
}

work=$(mktemp -d /tmp/pellsorn-version.XXXXXX)
trap 'rm -rf "$work"' EXIT
sources_agree
recipe_sets_the_version
