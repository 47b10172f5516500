#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_install.sh BUILD_DIR READELF SANDBOX_RUN PROBE [EMULATOR...]
#
# `cmake --install` into a scratch prefix: exactly the daemon in sbin, the client in bin, the
# unit and the init script, each naming the installed daemon, the two manual pages, and each
# package's copyright and changelog; each component alone installs its own files only; the
# programs need libc alone; the unit passes `systemd-analyze verify` and keeps its `systemd-analyze security` exposure. Natively, the
# daemon also serves under strace, and every system call that it and its lookup pipeline make
# must pass the unit's system call filter and address family list.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
# The unit's exposure level as systemd-analyze security gives it, in tenths: any hardening
# dropped raises it. PrivateUsers= is out (the unit must start where the kernel has no user
# namespaces), which costs 0.2.
max_exposure=18
# The client's watch, on a host: PrivateUsers= is in, but it reads /proc/net/arp (no
# ProcSubset=pid), its folder is for others to read (UMask=0022) and it needs a local socket
# beside netlink and IPv4.
max_watch_exposure=13

# Rows: component (all: none named) | the files it installs.
# Every unit in packaging/ is installed.
components_install_their_files_only() {
    local unit
    units=
    for unit in "$(dirname "$0")"/../packaging/*.service "$(dirname "$0")"/../packaging/*.socket; do
        [ ! -f "$unit" ] || units+="./lib/systemd/system/$(basename "$unit") "
    done
    daemon_files="./etc/init.d/pellsorn ./etc/logrotate.d/pellsorn $units./sbin/pellsorn ./share/man/man8/pellsorn.8.gz ./share/doc/pellsorn/copyright ./share/doc/pellsorn/changelog.gz"
    probe_files="./etc/default/pellsorn-watch ./lib/systemd/system/pellsorn-watch.service ./bin/pellsorn-probe ./share/bash-completion/completions/pellsorn-probe ./share/man/man1/pellsorn-probe.1.gz ./share/doc/pellsorn-probe/copyright ./share/doc/pellsorn-probe/changelog.gz"
    # The name-service module's multiarch folder, that of the build's architecture; lintian's
    # overrides are the Debian package's alone, not the system's.
    triplet=x86_64-linux-gnu
    "$readelf" -h "$build/pellsorn-probe" | grep -q 'Machine: *AArch64' && triplet=aarch64-linux-gnu
    nss_files="./lib/$triplet/libnss_pellsorn.so.2 ./share/man/man8/libnss_pellsorn.8.gz ./share/doc/libnss-pellsorn/copyright ./share/doc/libnss-pellsorn/changelog.gz"
    components=(
        "all|$daemon_files $probe_files $nss_files"
        "daemon|$daemon_files"
        "probe|$probe_files"
        "nss|$nss_files"
    )
    for row in "${components[@]}"; do
        IFS='|' read -r component files <<<"$row"
        only=()
        [ "$component" = all ] || only=(--component "$component")
        cmake --install "$build" --prefix "$work/$component" "${only[@]}" >"$work/install.log"
        got=$(cd "$work/$component" && find . ! -type d | sort)
        # shellcheck disable=SC2086 # a list of words
        want=$(printf '%s\n' $files | sort)
        [ "$got" = "$want" ] || fail "installed files of $component:"$'\n'"$got"$'\n'"wanted:"$'\n'"$want"
    done
}

# The installed programs run and are executable, and the unit and the init script name the
# installed daemon.
installed_files_name_the_installed_daemon() {
    [ -x "$prefix/sbin/pellsorn" ] && [ -x "$prefix/etc/init.d/pellsorn" ] && [ -x "$prefix/bin/pellsorn-probe" ] ||
        fail "not executable"
    version=$("${emulator[@]}" "$prefix/bin/pellsorn-probe" --version) || fail "the installed client does not run"
    echo "installed client: $version"
    grep -qx "ExecStart=$prefix/sbin/pellsorn" "$unit" || fail "the unit does not start $prefix/sbin/pellsorn"
    grep -qx "DAEMON=$prefix/sbin/pellsorn" "$prefix/etc/init.d/pellsorn" || fail "the init script's DAEMON"
}

programs_need_libc_alone() {
    for program in sbin/pellsorn bin/pellsorn-probe "lib/$triplet/libnss_pellsorn.so.2"; do
        needed=$(needed_libs "$readelf" "$prefix/$program")
        [ "$needed" = "libc.so.6" ] || fail "$program needs more than libc: $(echo $needed)"
    done
}

# verify also looks up each unit's Documentation= page: the one installed beside it. Rows:
# unit | its highest exposure.
units_verify_and_keep_their_exposure() {
    local row file max
    for row in "$unit|$max_exposure" "$prefix/lib/systemd/system/pellsorn-watch.service|$max_watch_exposure"; do
        IFS='|' read -r file max <<<"$row"
        said=$(MANPATH=$prefix/share/man systemd-analyze verify "$file" 2>&1) || fail "systemd-analyze verify $file: $said"
        [ -z "$said" ] || fail "systemd-analyze verify $file warns: $said"
        systemd-analyze security --offline=yes --threshold="$max" "$file" >"$work/security" 2>&1 ||
            fail "$(basename "$file"): exposure over $max/10: $(tail -n 1 "$work/security")"
        tail -n 1 "$work/security"
    done
}

# The groups of a SystemCallFilter= line, expanded to the calls they hold.
expand_calls() {
    local item
    for item in "$@"; do
        case $item in
        @*) systemd-analyze syscall-filter "$item" </dev/null | sed -n '2,$s/^    \([@a-z0-9_-]*\)$/\1/p' |
            while read -r sub; do expand_calls "$sub"; done ;;
        *) echo "$item" ;;
        esac
    done
}

# trace_keeps_to_the_filter UNIT TRACE WHAT: every system call in strace's TRACE passes UNIT's
# system call filter, and its sockets are of UNIT's address families.
trace_keeps_to_the_filter() {
    local unit_file=$1 trace=$2 what=$3 allow deny
    allow=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit_file")
    deny=$(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit_file")
    # shellcheck disable=SC2086 # the lines are lists of words
    expand_calls $allow | sort -u >"$work/allowed"
    # shellcheck disable=SC2086 # the lines are lists of words
    expand_calls $deny | sort -u >"$work/denied"
    [ -s "$work/allowed" ] || fail "no system call filter in $unit_file"
    sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$trace" | sort -u >"$work/used"
    outside=$(comm -23 "$work/used" "$work/allowed")
    [ -z "$outside" ] || fail "$what: calls outside the unit's filter: $(echo $outside)"
    blocked=$(comm -12 "$work/used" "$work/denied")
    [ -z "$blocked" ] || fail "$what: calls the unit's filter denies: $(echo $blocked)"
    families=$(sed -n 's/.* socket(\([A-Z0-9_]*\),.*/\1/p' "$trace" | sort -u | tr '\n' ' ')
    for family in $families; do
        [[ " $(sed -n 's/^RestrictAddressFamilies=//p' "$unit_file") " == *" $family "* ]] ||
            fail "$what: a socket of $family, which the unit does not allow"
    done
    echo "system call filter: all $(wc -l <"$work/used") calls of $what pass"
}

# Natively, the daemon under strace: every call it and its lookup pipeline make passes the
# unit's system call filter and address family list; then the client's watch, writing both
# its files for two searches of the traced daemon, passes its own unit's.
traced_programs_keep_to_their_unit_filters() {
    mkdir "$work/pref"
    printf 'STA_DEVICE_NAME=traced\n' >"$work/pref/wifi.conf"
    ip link set lo up
    "$sandbox_run" "$work" strace -f -qq -o "$work/trace" "$prefix/sbin/pellsorn" 2>"$work/stderr" &
    wait_answer "$probe" -t 200 || fail "the traced daemon does not answer"
    "$probe" -w 127.0.0.1 >/dev/null
    mkdir "$work/watch"
    timeout -s TERM 5 strace -f -qq -o "$work/watch-trace" "$prefix/bin/pellsorn-probe" -W --interval 1 -t 200 \
        --sd-file "$work/watch/targets.json" --metrics-file "$work/watch/pellsorn.prom" 127.0.0.1 >"$work/watch.out" || true
    grep -qx '+ 127.0.0.1 traced' "$work/watch.out" && grep -q 'pellsorn_last_search_timestamp_seconds' "$work/watch/pellsorn.prom" ||
        fail "the traced watch: $(cat "$work/watch.out" "$work/watch/pellsorn.prom" 2>&1)"
    # A failed lookup takes the shell's error path too.
    mv "$work/pref/wifi.conf" "$work/pref/away"
    "$probe" 127.0.0.1 >/dev/null
    # Alone in this pid namespace, so the name is the daemon's.
    kill -TERM "$(pgrep -x pellsorn)"
    wait
    grep -q "$got_signal 15" "$work/stderr" || fail "the traced daemon did not report SIGTERM"
    trace_keeps_to_the_filter "$unit" "$work/trace" "the daemon and its pipeline"
    families=$(sed -n 's/.* socket(\([A-Z0-9_]*\),.*/\1/p' "$work/trace" | sort -u)
    want_families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
    [ "$families" = "$want_families" ] || fail "socket families used: $families; allowed: $want_families"
    trace_keeps_to_the_filter "$prefix/lib/systemd/system/pellsorn-watch.service" "$work/watch-trace" "the watch"
}

declare build readelf sandbox_run probe emulator  # set by sandbox_suite
sandbox_suite build readelf sandbox_run probe emulator... -- "$@"
work=$(mktemp -d /tmp/pellsorn-install.XXXXXX)
end_sandbox_on_exit "$work"
# systemd-analyze may create /run/systemd: with a /run of the sandbox's own it touches nothing
# of the machine's.
mount -t tmpfs pellsorn-run /run
prefix=$work/all
unit=$prefix/lib/systemd/system/pellsorn.service
components_install_their_files_only
installed_files_name_the_installed_daemon
programs_need_libc_alone
units_verify_and_keep_their_exposure
if [ ${#emulator[@]} -gt 0 ]; then
    echo "system call filter: checked on the native build only (strace sees the emulator's calls)"
else
    traced_programs_keep_to_their_unit_filters
fi
