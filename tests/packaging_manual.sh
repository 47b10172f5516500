#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_manual.sh CPACK BUILD_DIR ARCH MANPAGE
#
# What pellsorn(8) PACKAGES says a package depends on is what the package says: every
# `libc6 (>= VERSION)` the page gives for a package on an architecture is compared with the
# Depends of that package as the build makes it. Natively the amd64 packages are checked,
# under the cross build the arm64 ones, so the two runs cover every statement.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -eq 4 ] || { echo "usage: $0 CPACK BUILD_DIR ARCH MANPAGE" >&2; exit 2; }
cpack=$1 build=$2 arch=$3 page=$4

# stated_libc6 FILE: one line "PACKAGE ARCH VERSION" for each architecture named after each
# `.Ql libc6 (>= VERSION)` of the PACKAGES section, within the package's `.It Sy PACKAGE`
# item; the architectures are the words of the line after it, from "on" up to the first word
# that is neither an architecture nor "and".
stated_libc6() {
    awk '
        /^\.Sh / { in_section = ($2 == "PACKAGES"); next }
        !in_section { next }
        /^\.It Sy / { package = $3; next }
        /^\.Ql libc6 \(>= [^)]*\)/ {
            version = $0
            sub(/^\.Ql libc6 \(>= /, "", version)
            sub(/\).*/, "", version)
            want_archs = 1
            next
        }
        want_archs {
            want_archs = 0
            if ($1 != "on") next
            for (i = 2; i <= NF; i++) {
                word = $i
                sub(/[,.;]$/, "", word)
                if (word == "and") continue
                if (word !~ /^(amd64|arm64|armhf|armel|i386|riscv64|ppc64el|s390x)$/) break
                print package, word, version
                if ($i != word) break
            }
        }' "$1"
}

# The parser against small pages: a statement it misses would leave the comparison below
# with nothing to compare. Each row: page lines (\n between them), the statements expected,
# the fault it catches.
parser_reads_the_page_as_written() {
    local cases=(
        '.Sh PACKAGES\n.It Sy pellsorn\n.Ql libc6 (>= 2.17)\non arm64,\n.Ql libc6 (>= 2.15)\non amd64 (the newest)|pellsorn arm64 2.17\npellsorn amd64 2.15|one statement per architecture, each with its own version'
        '.Sh PACKAGES\n.It Sy pellsorn\n.Ql libc6 (>= 2.17)\non arm64 and amd64 (the newest)|pellsorn arm64 2.17\npellsorn amd64 2.17|one statement for two architectures read as one'
        '.Sh FILES\n.Ql libc6 (>= 2.1)\non amd64\n.Sh PACKAGES\n.It Sy pellsorn-probe\n.Ql libc6 (>= 2.17)\non amd64.|pellsorn-probe amd64 2.17|a mention outside PACKAGES taken for a statement, or the package item not followed'
        '.Sh PACKAGES\n.It Sy pellsorn\n.Ql libc6 (>= 2.17)\non arm64, and\n.Ql libgcc-s1 .|pellsorn arm64 2.17|words after the architectures taken for one'
    )
    local row lines want why got
    for row in "${cases[@]}"; do
        IFS='|' read -r lines want why <<<"$row"
        printf '%b\n' "$lines" >"$work/page"
        got=$(stated_libc6 "$work/page")
        [ "$got" = "$(printf '%b' "$want")" ] ||
            check_failed "parser: $why: read '${got//$'\n'/; }' from '${lines//\\n/ }'"
    done
}

# The page gives at least one statement for this architecture, and each names a package the
# build makes.
page_states_this_architecture() {
    mapfile -t statements < <(stated_libc6 "$page" | awk -v a="$arch" '$2 == a')
    [ ${#statements[@]} -gt 0 ] ||
        fail "$(basename "$page") PACKAGES gives no 'libc6 (>= ...)' on $arch; rewritten so that this suite cannot read it?"
}

# Each statement for this architecture against the Depends of that package.
statements_match_the_packages() {
    local statement package version deb depends built
    for statement in "${statements[@]}"; do
        read -r package _ version <<<"$statement"
        deb=$(find "$work/out" -maxdepth 1 -name "${package}_*_${arch}.deb" | head -n 1)
        if [ -z "$deb" ]; then
            check_failed "$(basename "$page") names $package on $arch, which the build does not make"
            continue
        fi
        depends=$(dpkg-deb -f "$deb" Depends)
        built=$(grep -o 'libc6 (>= [^)]*)' <<<"$depends" | sed 's/libc6 (>= \(.*\))/\1/' || true)
        if [ "$built" = "$version" ]; then
            echo "$package $arch: libc6 (>= $version) on the page and in Depends"
        else
            check_failed "$(basename "$page") says $package on $arch needs libc6 (>= $version); its Depends: '$depends'"
        fi
    done
}

work=$(mktemp -d /tmp/pellsorn-manual.XXXXXX)
trap 'rm -rf "$work"' EXIT
parser_reads_the_page_as_written
page_states_this_architecture
make_debs "$cpack" "$build" "$work/out" || fail "cpack"
statements_match_the_packages
checks_done
