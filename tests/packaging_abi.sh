#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_abi.sh CPACK BUILD_DIR READELF [BINARY...]
#
# What the shipped binaries ask of a device, in every .deb the build makes and in each BINARY
# given (the client as built): no glibc symbol version above GLIBC_2.17 (aarch64's first glibc,
# and so the oldest a device can have), and Debian's hardening as hardening-check (devscripts)
# sees it. And each package's Depends says what its binaries need: libc6 at their newest
# symbol version and, for the daemon, libgcc_s.so.1, which glibc's backtrace loads for the trace.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -ge 3 ] || { echo "usage: $0 CPACK BUILD_DIR READELF [BINARY...]" >&2; exit 2; }
cpack=$1 build=$2 readelf=$3
shift 3
limit=2.17
libgcc="libgcc-s1 | libgcc1"

# newer A B: true when version A is above B.
newer() { [ "$1" != "$2" ] && [ "$(printf '%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

checked=0
newest=0
# check_binary FILE NAME: its symbol versions (raising newest) and its hardening.
check_binary() {
    local file=$1 name=$2 versions v n report
    # Each readelf output whole before anything reads it (pipefail and SIGPIPE).
    versions=$("$readelf" -V "$file")
    versions=$(sed -n 's/.*Name: \(GLIBC_[^ ]*\) .*/\1/p' <<<"$versions" | sort -uV)
    [ -n "$versions" ] || fail "$name asks for no glibc version at all"
    echo "$name: $(echo $versions)"
    for v in $versions; do
        n=${v#GLIBC_}
        [[ $n =~ ^[0-9]+(\.[0-9]+)*$ ]] || fail "$name needs $v"
        ! newer "$n" "$limit" || fail "$name needs $v, newer than GLIBC_$limit"
        ! newer "$n" "$newest" || newest=$n
    done
    # Debian 12's hardening=+all asks for no control-flow protection, and hardening-check
    # knows only x86's: that line is not judged. Its disassembly for the stack clash line is
    # x86's too, and complains of other machines on standard error.
    if ! report=$(hardening-check --nocfprotection "$file" 2>"$work/hardening.err"); then
        cat "$work/hardening.err" >&2
        fail "hardening-check:"$'\n'"$report"
    fi
    echo "${report/#"$file"/"$name"}"
    checked=$((checked + 1))
}

# The binaries given besides the packages'.
given_binaries_within_the_limit() {
    for binary in "${binaries[@]}"; do
        check_binary "$binary" "$binary"
    done
}

# Each package's ELF files, and its Depends naming the newest glibc they need (and libgcc for
# the daemon's trace).
packaged_binaries_within_the_limit_and_depends_say_so() {
    for deb in "${debs[@]}"; do
        package=$(dpkg-deb -f "$deb" Package)
        # Debug files are no programs: packaging_debug.sh.
        [ "$(dpkg-deb -f "$deb" Section)" != debug ] || continue
        root=$work/$package
        dpkg-deb -x "$deb" "$root"
        newest=0
        daemon=0
        while IFS= read -r -d '' file; do
            name=${file#"$root"}
            # Only ELF files have a header to read; the unit, the init script and the pages do not.
            "$readelf" -h "$file" >/dev/null 2>&1 || continue
            [ "$name" != /usr/sbin/pellsorn ] || daemon=1
            check_binary "$file" "$package $name"
        done < <(find "$root" -type f -print0)

        # The dependencies as a list, one a line.
        depends=$(dpkg-deb -f "$deb" Depends | sed 's/, */\n/g')
        echo "$package Depends: $(dpkg-deb -f "$deb" Depends)"
        if [ "$newest" != 0 ]; then
            [ "$(grep '^libc6 ' <<<"$depends" || true)" = "libc6 (>= $newest)" ] ||
                fail "$package: Depends has no libc6 (>= $newest), the newest version its binaries need"
        fi
        if [ $daemon -eq 1 ]; then
            grep -qxF "$libgcc" <<<"$depends" || fail "$package: the daemon's trace needs $libgcc"
        fi
    done
}

work=$(mktemp -d /tmp/pellsorn-abi.XXXXXX)
trap 'rm -rf "$work"' EXIT
command -v hardening-check >/dev/null ||
    fail "no hardening-check (package devscripts, which scripts/test-native installs)"

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
shopt -s nullglob
debs=("$work/out"/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "cpack made no package"

binaries=("$@")
given_binaries_within_the_limit
packaged_binaries_within_the_limit_and_depends_say_so
[ $checked -gt 0 ] || fail "no ELF file in ${debs[*]}"
echo "abi: $checked binaries need at most GLIBC_$limit, are hardened, and their Depends say so"
