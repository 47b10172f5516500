#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# build_flags.sh SOURCE_DIR
#
# The daemon and the client built on an integrator's terms: with the fortify level a
# distribution or Buildroot sets (in CXXFLAGS, through -Wp, in CPPFLAGS, or by a compiler
# wrapper), each with warnings as errors, must build, take the caller's level and no second
# definition of the project's, and come out fortified as hardening-check sees it. Then warnings
# as errors: on where asked (PELLSORN_WERROR, CMAKE_COMPILE_WARNING_AS_ERROR), off by default
# and where `cmake --compile-no-warning-as-error` says so. CPPFLAGS that debhelper has already
# folded into CXXFLAGS, given once. And BUILD_TESTING without GoogleTest.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source=$1
. "$(dirname "$0")/lib.sh"
command -v hardening-check >/dev/null || skip "no hardening-check (devscripts)"

# build NAME VAR=VALUE CMAKE-ARGS: configures and builds the daemon and the client in $work/NAME
# with VAR=VALUE in the environment (a ~ in VALUE stands for a space); its status.
build() {
    local dir=$work/$1 setting=${2//\~/ } args=$3
    # shellcheck disable=SC2086 # the row's arguments, as words
    env "$setting" cmake -S "$source" -B "$dir" -DBUILD_TESTING=OFF $args >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j "$(build_jobs)" --target pellsorn pellsorn-probe >>"$dir.log" 2>&1
}

# Rows: the environment (VAR=VALUE, ~ for a space) | cmake arguments | the level the compile must see (project: 2 from the
# project) | the fault the row catches.
callers_fortify_level_kept() {
    rows=(
        "CXXFLAGS=-O2~-D_FORTIFY_SOURCE=3|-DPELLSORN_WERROR=ON|3|the project's -D_FORTIFY_SOURCE=2 after the caller's =3: redefined, an error under -Werror"
        "CXXFLAGS=-O2~-D_FORTIFY_SOURCE=1|-DPELLSORN_WERROR=ON|1|the caller's level 1 overridden or redefined"
        "CXXFLAGS=-O2~-Wp,-D_FORTIFY_SOURCE=3|-DPELLSORN_WERROR=ON|3|Fedora's -Wp,-D_FORTIFY_SOURCE=3 not seen as the caller's choice"
        "CPPFLAGS=-D_FORTIFY_SOURCE=3|-DPELLSORN_WERROR=ON|3|CPPFLAGS (Debian's, Yocto's) ignored, or its level redefined"
        "CXX=$work/fortify3-c++|-DPELLSORN_WERROR=ON|3|a level the compiler wrapper adds (Buildroot) redefined by the project"
        "CXXFLAGS=-O2|-DPELLSORN_WERROR=ON|2|no fortify at all where the caller asked for none in particular"
    )
    n=0
    for row in "${rows[@]}"; do
        IFS='|' read -r env_words args level fault <<<"$row"
        n=$((n + 1))
        build "row$n" "$env_words" "$args" || { tail -n 20 "$work/row$n.log" >&2; fail "$fault: the build fails ($env_words)"; }
        flags=$(cat "$work/row$n/CMakeFiles/pellsorn.dir/flags.make")
        ours=$(grep -o -- '-D_FORTIFY_SOURCE=2' <<<"$flags" || true)
        if [ "$level" = 2 ]; then
            [ -n "$ours" ] || fail "$fault: the project adds no -D_FORTIFY_SOURCE"
        else
            [ -z "$ours" ] || fail "$fault: the project adds its own -D_FORTIFY_SOURCE=2"
        fi
        programs="pellsorn pellsorn-probe"
        # Level 1 checks fewer calls, and the client makes none of those.
        [ "$level" != 1 ] || programs=pellsorn
        for program in $programs; do
            report=$(hardening-check --nocfprotection "$work/row$n/$program" 2>/dev/null || true)
            grep -q 'Fortify Source functions: yes' <<<"$report" ||
                fail "$fault: $program not fortified ($env_words):"$'\n'"$report"
        done
        echo "fortify: $env_words: builds with -Werror, level $level, fortified"
    done
}

# Rows: the environment (as above) | cmake arguments | builds (yes/no) | the fault the row catches.
warnings_errors_only_where_asked() {
    rows=(
        "CXXFLAGS=-include~$work/warn.h||yes|warnings are errors in an integrator's build, where a new compiler's warning stops it"
        "CXXFLAGS=-include~$work/warn.h|-DPELLSORN_WERROR=ON|no|PELLSORN_WERROR does not make warnings errors (the project's own builds)"
        "CXXFLAGS=-include~$work/warn.h|-DCMAKE_COMPILE_WARNING_AS_ERROR=ON|no|CMake's CMAKE_COMPILE_WARNING_AS_ERROR ignored"
    )
    if cmake --help 2>/dev/null | grep -q -- --compile-no-warning-as-error; then
        rows+=("CXXFLAGS=-include~$work/warn.h|-DPELLSORN_WERROR=ON --compile-no-warning-as-error|yes|cmake --compile-no-warning-as-error cannot turn the project's -Werror off")
    fi
    for row in "${rows[@]}"; do
        IFS='|' read -r env_words args builds fault <<<"$row"
        n=$((n + 1))
        if build "row$n" "$env_words" "$args"; then built=yes; else built=no; fi
        [ "$built" = "$builds" ] || { tail -n 20 "$work/row$n.log" >&2; fail "$fault: built: $built"; }
        if [ "$built" = no ]; then
            grep -q 'error: #warning' "$work/row$n.log" || { tail -n 20 "$work/row$n.log" >&2; fail "$fault: failed, but not on the warning"; }
        fi
        echo "warnings: ${args:-(no option)}: builds: $built"
    done
}

# debhelper's cmake build folds CPPFLAGS into CXXFLAGS before it configures: each flag once on
# the compile line, as when CPPFLAGS come alone.
cppflags_given_once() {
    local folded="-g -O2 -Wdate-time -D_FORTIFY_SOURCE=2"
    for row in "debhelper's, folded into CXXFLAGS|$folded" "alone|-g -O2"; do
        IFS='|' read -r form cxxflags <<<"$row"
        n=$((n + 1))
        mkdir -p "$work/row$n"
        CPPFLAGS="-Wdate-time -D_FORTIFY_SOURCE=2" CXXFLAGS=$cxxflags \
            cmake -S "$source" -B "$work/row$n" -DBUILD_TESTING=OFF >"$work/row$n.log" 2>&1 ||
            { tail -n 20 "$work/row$n.log" >&2; fail "CPPFLAGS $form: configure"; }
        flags=$(cat "$work/row$n/CMakeFiles/pellsorn.dir/flags.make")
        times=$(grep -o -- '-Wdate-time' <<<"$flags" | wc -l)
        [ "$times" = 1 ] || fail "CPPFLAGS $form: -Wdate-time $times times on the compile line"
        echo "CPPFLAGS $form: each once on the compile line"
    done
}

# A distribution's configure leaves BUILD_TESTING on: without GoogleTest the programs build all
# the same, and configure says why there are no tests.
programs_build_without_googletest() {
    n=$((n + 1))
    build "row$n" "CXXFLAGS=-O2" "-DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DPELLSORN_WERROR=ON" ||
        { tail -n 20 "$work/row$n.log" >&2; fail "BUILD_TESTING on without GoogleTest: the build fails"; }
    grep -q 'GoogleTest is not found' "$work/row$n.log" ||
        fail "BUILD_TESTING on without GoogleTest: configure does not say the tests are left out"
    echo "BUILD_TESTING without GoogleTest: the programs build, configure says so"
}

work=$(mktemp -d /tmp/pellsorn-flags.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Buildroot's toolchain wrapper: the compiler itself adds the level (BR2_FORTIFY_SOURCE_3).
printf '#!/bin/sh\nexec c++ -D_FORTIFY_SOURCE=3 "$@"\n' >"$work/fortify3-c++"
chmod +x "$work/fortify3-c++"
# A warning in every file compiled, to see who turns warnings into errors.
printf '#warning "a warning in every file"\n' >"$work/warn.h"
callers_fortify_level_kept
warnings_errors_only_where_asked
cppflags_given_once
programs_build_without_googletest
