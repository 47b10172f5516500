#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_lintian.sh CPACK BUILD_DIR
#
# lintian --pedantic, informational tags shown too, on the build's two .debs: not one tag may
# show. A tag the packages keep on purpose is overridden in the package itself
# (usr/share/lintian/overrides/<package>, each with a comment line giving its reason), and
# lintian does not show it; any other, new or old, fails here. Natively for amd64, under the
# cross build for arm64: the four packages that ship.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -eq 2 ] || { echo "usage: $0 CPACK BUILD_DIR" >&2; exit 2; }
cpack=$1 build=$2

packages_lintian_clean() {
    make_debs "$cpack" "$build" "$work/out" || fail "cpack"
    shopt -s nullglob
    debs=("$work/out"/*.deb "$work/out"/*.ddeb)
    # --no-cfg: a lintianrc or a profile of this machine's must not hide a tag. Run as root,
    # lintian says so first, which is no tag. All at once: a debug package's link to its
    # package's documents is checked against that package.
    said=$(lintian --no-cfg --pedantic --display-info "${debs[@]}" 2>&1) || true
    said=$(grep -v '^running with root privileges is not recommended!$' <<<"$said" || true)
    [ -z "$said" ] || fail "lintian:"$'\n'"$said"
    for deb in "${debs[@]}"; do
        # An override without its reason, or one that no longer matches: lintian would say the
        # latter (unused-override, shown by --pedantic --display-info); the former is checked here.
        overrides=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - --wildcards './usr/share/lintian/overrides/*' 2>/dev/null || true)
        if [ -n "$overrides" ]; then
            prev=
            while IFS= read -r line; do
                case $line in '#'* | '') ;; *) [[ $prev == '#'* ]] || fail "$(basename "$deb"): override without a reason: $line" ;; esac
                prev=$line
            done <<<"$overrides"
        fi
        echo "lintian --pedantic --display-info: $(basename "$deb") clean"
    done
}

command -v lintian >/dev/null || skip "no lintian (apt-get install lintian)"
work=$(mktemp -d /tmp/pellsorn-lintian.XXXXXX)
trap 'rm -rf "$work"' EXIT
packages_lintian_clean
