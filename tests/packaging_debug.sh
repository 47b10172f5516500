#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# packaging_debug.sh CPACK BUILD_DIR [EMULATOR...]
#
# The debug symbols that ship: cpack's pellsorn-dbgsym and pellsorn-probe-dbgsym hold, under
# /usr/lib/debug/.build-id/, the debug file named by the build ID of the program in the package
# beside them, with its DWARF. Then a field report: the packaged daemon (under EMULATOR in the
# aarch64 build) runs in network, mount and pid namespaces of its own, is sent no probe (so it
# reads no /pref) and is ended by a real SIGSEGV; scripts/symbolize,
# given the two packages unpacked, must turn the report's trace lines of the daemon into their
# functions, each with a source file and line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# Each -dbgsym package holds, for exactly its package's version, the debug file named by its
# program's build ID, with a line table.
dbgsym_packages_hold_the_debug_files() {
    # Rows: package | its program.
    for row in "pellsorn|/usr/sbin/pellsorn" "pellsorn-probe|/usr/bin/pellsorn-probe"; do
        IFS='|' read -r package program <<<"$row"
        deb=$(ls "$work/out/${package}_"*.deb)
        dbgsym=$(ls "$work/out/${package}-dbgsym_"*.deb 2>/dev/null) || fail "no $package-dbgsym package"
        [ "$(dpkg-deb -f "$dbgsym" Depends)" = "$package (= $(dpkg-deb -f "$deb" Version))" ] ||
            fail "$package-dbgsym does not depend on exactly its package's version"
        dpkg-deb -x "$deb" "$root"
        dpkg-deb -x "$dbgsym" "$root"
        notes=$(readelf -n "$root$program" 2>/dev/null)
        id=$(sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p' <<<"$notes")
        [ -n "$id" ] || fail "$program has no build ID"
        files=$(dpkg-deb -c "$dbgsym" | sed -n 's|.* \./usr/lib/debug/\(.*\.debug\)$|\1|p')
        [ "$files" = ".build-id/${id:0:2}/${id:2}.debug" ] ||
            fail "$package-dbgsym holds '$files', not the debug file of $program's build ID $id"
        sections=$(readelf -S "$root/usr/lib/debug/$files" 2>/dev/null)
        grep -q '\.debug_line' <<<"$sections" || fail "$package-dbgsym: its debug file has no line table"
        echo "debug symbols: $program, build ID $id"
    done
}

# The packaged daemon, sent no probe, ended by a real SIGSEGV: its report in $work/report.
crash_ends_in_a_report() {
    "${emulator[@]}" "$daemon" </dev/null >/dev/null 2>"$work/report" &
    # The detached daemon: the session leader whose command line runs it (this pid namespace
    # holds nothing else), once its report's banner is out.
    pid=
    for _ in $(seq 200); do
        if grep -qxF "$start_banner" "$work/report" 2>/dev/null; then
            for entry in /proc/[0-9]*; do
                stat=$(cat "$entry/stat" 2>/dev/null) || continue
                set -- ${stat##*) }
                [ "$4" = "${entry#/proc/}" ] || continue
                case $(tr '\0' ' ' <"$entry/cmdline" 2>/dev/null) in *"$daemon"*) pid=${entry#/proc/} ;; esac
            done
        fi
        [ -z "$pid" ] || break
        sleep 0.05
    done
    [ -n "$pid" ] || fail "the packaged daemon did not start: $(cat "$work/report")"
    kill -SEGV "$pid"
    for _ in $(seq 200); do
        ! grep -qxF "$close_banner" "$work/report" || break
        sleep 0.05
    done
    grep -q "$got_signal 11" "$work/report" || fail "no report of SIGSEGV: $(cat "$work/report")"
}

# scripts/symbolize, given the two packages unpacked, turns the daemon's frames into functions
# with a source file and line.
report_symbolized_to_source_lines() {
    "$here/../scripts/symbolize" -r "$root" "$work/report" >"$work/symbolized" ||
        fail "scripts/symbolize failed"
    # Rows: the function of a frame in the report | the source file its line must be in.
    frames=("disc_server|src/disc_server.cpp" "main|src/main.cpp")
    for row in "${frames[@]}"; do
        IFS='|' read -r function source <<<"$row"
        grep -A 1 "pellsorn($function+0x" "$work/symbolized" | grep -Eq "^    -> [a-z_]+ .*$source:[0-9]+" ||
            fail "the frame of $function has no line in $source:"$'\n'"$(cat "$work/symbolized")"
    done
    sed -n '/pellsorn(disc_server+/,/pellsorn(main+/p' "$work/symbolized"
    echo "symbolize: the report's frames of the daemon have their source lines"
}

declare cpack build emulator  # set by sandbox_suite
sandbox_suite cpack build emulator... -- "$@"
work=$(mktemp -d /tmp/pellsorn-debug.XXXXXX)
end_sandbox_on_exit "$work"
make_debs "$cpack" "$build" "$work/out" || fail "cpack"
root=$work/unpacked
daemon=$root/usr/sbin/pellsorn
dbgsym_packages_hold_the_debug_files
ip link set lo up
crash_ends_in_a_report
report_symbolized_to_source_lines
