#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_debug.sh CPACK BUILD_DIR [EMULATOR...]
#
# The debug symbols that ship: cpack's pellsorn-dbgsym and pellsorn-probe-dbgsym hold, under
# /usr/lib/debug/.build-id/, the debug file named by the build ID of the program in the package
# beside them, with its DWARF. Then a field report: the packaged daemon (under EMULATOR in the
# aarch64 build) runs in network, mount and pid namespaces of its own, is sent no probe (so it
# reads no /pref) and is ended by a real SIGSEGV; scripts/symbolize,
# given the two packages unpacked, must turn the report's trace lines of the daemon into their
# functions, each with its source file as the checkout names it (src/disc_server.cpp) and a
# line: as the daemon wrote the report and with each prefix the journal and syslog put before
# its lines. A report without a trace line fails, and a daemon of another build ID than the
# one named is said.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# Each -dbgsym package holds, for exactly its package's version, the debug file named by its
# program's build ID, with a line table.
dbgsym_packages_hold_the_debug_files() {
    # Rows: package | its program.
    for row in "pellsorn|/usr/sbin/pellsorn" "pellsorn-probe|/usr/bin/pellsorn-probe" \
        "libnss-pellsorn|/lib/*/libnss_pellsorn.so.2"; do
        IFS='|' read -r package program <<<"$row"
        deb=$(ls "$work/out/${package}_"*.deb)
        dbgsym=$(ls "$work/out/${package}-dbgsym_"*.deb 2>/dev/null) || fail "no $package-dbgsym package"
        [ "$(dpkg-deb -f "$dbgsym" Depends)" = "$package (= $(dpkg-deb -f "$deb" Version))" ] ||
            fail "$package-dbgsym does not depend on exactly its package's version"
        dpkg-deb -x "$deb" "$root"
        dpkg-deb -x "$dbgsym" "$root"
        # shellcheck disable=SC2086 # the module's multiarch folder, a pattern
        program=$(cd "$root" && echo ${program#/}) && program=/$program
        notes=$(readelf -n "$root$program" 2>/dev/null)
        id=$(sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p' <<<"$notes")
        [ -n "$id" ] || fail "$program has no build ID"
        files=$(dpkg-deb -c "$dbgsym" | sed -n 's|.* \./usr/lib/debug/\(.*\.debug\)$|\1|p')
        [ "$files" = ".build-id/${id:0:2}/${id:2}.debug" ] ||
            fail "$package-dbgsym holds '$files', not the debug file of $program's build ID $id"
        sections=$(readelf -S "$root/usr/lib/debug/$files" 2>/dev/null)
        grep -q '\.debug_line' <<<"$sections" || fail "$package-dbgsym: its debug file has no line table"
        if [ "$package" = pellsorn ]; then
            said=$(debug_paths_relative readelf "$root/usr/lib/debug/$files") || fail "$package-dbgsym: $said"
        fi
        # As debhelper's: the build ID in the control file, so that a tool finds the package.
        [ "$(dpkg-deb -f "$dbgsym" Build-Ids)" = "$id" ] ||
            fail "$package-dbgsym: Build-Ids: '$(dpkg-deb -f "$dbgsym" Build-Ids)', not $id"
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

# symbolized REPORT: scripts/symbolize, given the two packages unpacked, turns the daemon's
# frames into functions with their source file, as the checkout names it, and line.
symbolized() {
    "$here/../scripts/symbolize" -r "$root" "$1" >"$work/symbolized" 2>"$work/symbolize.err" ||
        fail "scripts/symbolize failed on $1: $(cat "$work/symbolize.err")"
    # Rows: the function of a frame in the report | the source file its line must be in.
    frames=("disc_server|src/disc_server.cpp" "main|src/main.cpp")
    for row in "${frames[@]}"; do
        IFS='|' read -r function source <<<"$row"
        grep -A 1 "pellsorn($function+0x" "$work/symbolized" | grep -Eq "^    -> [a-z_]+ $source:[0-9]+" ||
            fail "$1: the frame of $function has no line in $source:"$'\n'"$(cat "$work/symbolized")"
    done
}

# The report as the daemon wrote it, and as it reads where a support engineer copies it from.
# Rows: form | the prefix of every line (journalctl's forms, whose -u pellsorn gives the
# unit's identifier and pid, short-iso's offset as systemd 252 writes it and as later ones
# do; the system log's file lines for the init script's `logger -t pellsorn`: rsyslog's
# traditional form, Debian 12's, its RFC 3339 one, and BusyBox syslogd's with facility and
# level; -o cat gives the message alone).
report_symbolized_in_every_form() {
    forms=(
        "as written|"
        "journalctl -o cat|"
        "journalctl -o short|Jan 05 01:27:06 unit-7 pellsorn[1234]: "
        "journalctl -o short-iso|2027-01-05T01:27:06+0000 unit-7 pellsorn[1234]: "
        "journalctl -o short-iso, later systemd|2027-01-05T01:27:06+00:00 unit-7 pellsorn[1234]: "
        "journalctl -o short-precise|Jan 05 01:27:06.253061 unit-7 pellsorn[1234]: "
        "journalctl -o short-full|Tue 2027-01-05 01:27:06 UTC unit-7 pellsorn[1234]: "
        "syslog, rsyslog's traditional file|Jan  5 01:27:06 unit-7 pellsorn: "
        "syslog, rsyslog's RFC 3339 file|2027-01-05T01:27:06.253061+00:00 unit-7 pellsorn: "
        "syslog, BusyBox syslogd|Jan  5 01:27:06 unit-7 user.notice pellsorn: "
    )
    for row in "${forms[@]}"; do
        IFS='|' read -r form prefix <<<"$row"
        while IFS= read -r line; do printf '%s%s\n' "$prefix" "$line"; done <"$work/report" >"$work/form"
        grep -qF -- "${prefix}[backtrace] " "$work/form" || fail "$form: the report has no prefixed trace line"
        symbolized "$work/form"
        echo "symbolize: $form: the daemon's frames have their source lines"
    done
    sed -n '/pellsorn(disc_server+/,/pellsorn(main+/p' "$work/symbolized"
}

# Rows: the report | -b BUILD_ID | status | what standard error must say | the fault.
report_mismatches_said() {
    id=$(readelf -n "$daemon" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    grep -v '\[backtrace\]' "$work/report" >"$work/untraced"
    rows=(
        "$work/untraced||1|no trace line|a report without its trace printed back with status 0"
        "$work/report|$id|0||a warning for the very build the engineer named"
        "$work/report|0123456789abcdef|0|has build ID $id, not 0123456789abcdef|symbols of another build taken without a word"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r report build_id want said fault <<<"$row"
        named=()
        [ -z "$build_id" ] || named=(-b "$build_id")
        status=0
        "$here/../scripts/symbolize" -r "$root" "${named[@]}" "$report" >"$work/symbolized" 2>"$work/symbolize.err" ||
            status=$?
        [ "$status" = "$want" ] || fail "$fault: status $status"
        if [ -n "$said" ]; then
            grep -qF "$said" "$work/symbolize.err" || fail "$fault: said '$(cat "$work/symbolize.err")'"
        else
            [ ! -s "$work/symbolize.err" ] || fail "$fault: said '$(cat "$work/symbolize.err")'"
        fi
        echo "symbolize: ${said:-the build named}: status $status"
    done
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
report_symbolized_in_every_form
report_mismatches_said
