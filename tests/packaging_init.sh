#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_init.sh INIT_SCRIPT SANDBOX_RUN DAEMON PROBE [EMULATOR...]
#
# The init script driving the real daemon in private network, mount and pid namespaces, with
# a /pref, a /run and a /var/log of their own: status before anything, start (answers probes),
# status, stop during a lookup that hangs on a FIFO (SIGTERM, the report in the log file that
# /etc/default/pellsorn names, and nothing of its session left), status, stop again, and a
# pidfile naming some other process. Then what the daemon's standard error becomes (the named
# file, the system log through logger, /var/log/pellsorn.log; never the caller's, so that
# out=$(... start 2>&1) returns), starts at once starting one daemon, stop and restart of a
# daemon that cannot end (SIGSTOPped), force-reload, the daemon's binary gone, and under
# systemd everything handed to systemctl. A process named like the daemon runs beside it all
# along, and the script must never take it for the daemon. All of it once with the system's
# /bin/sh and utilities and once with BusyBox's, as on a small device (and without flock, so
# that its other lock is used). With an emulator the daemon, the probe client and the sandbox
# run through it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# fail MESSAGE: the suite fails here, naming the variant that failed.
fail() { echo "$suite: FAIL (${variant:-set-up}): $*" >&2; exit 1; }

# set_up: the system around the script: its /run and /var/log, the launcher, the decoy, BusyBox,
# the stubs and the system log's sockets.
set_up() {
    ip link set lo up
    # The script's pidfile goes to /run, its default log to /var/log: this namespace's own.
    mount -t tmpfs pellsorn-run /run
    # As a system's: root's alone to write, or the script refuses to log there.
    mount -t tmpfs -o mode=755 pellsorn-log /var/log

    # The script as installed names /usr/sbin/pellsorn; here it starts the build's daemon, through
    # the emulator when there is one, whose process then runs the emulator's file.
    launcher=$work/pellsorn
    if [ ${#emulator[@]} -gt 0 ]; then
        # By its full path: the script's PATH need not hold it.
        emulator[0]=$(command -v "${emulator[0]}")
        printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${emulator[*]}" "$daemon" >"$launcher"
        chmod +x "$launcher"
    else
        launcher=$daemon
    fi
    daemon_exe=${emulator[0]:-$launcher}

    # The decoy: a session leader with the daemon's very name, which must stay untouched.
    mkdir "$work/bin"
    cp "$(command -v sleep)" "$work/bin/pellsorn"
    setsid "$work/bin/pellsorn" 600 &
    decoy=$!

    # BusyBox: its sh runs the script, and its applets alone are on the PATH of the script and so
    # of the daemon (whose lookups take the system's utility folders all the same). No flock: the
    # script's lock is then a directory.
    mkdir "$work/busybox"
    for applet in sh cat tr grep sleep env rm kill cut mkdir mkfifo id readlink ls mv wc; do
        ln -s "$(command -v busybox)" "$work/busybox/$applet"
    done
    # First on the script's PATH: a logger that keeps what it is given (and, as util-linux's does
    # with --socket-errors=on, fails when the socket takes no line), and a systemctl that says what
    # it was asked.
    mkdir "$work/stubs"
    python=$(python3 -c 'import sys; print(sys.executable)')
    printf '#!/bin/sh\ncase $1 in\n--help) echo "  --socket-errors[=<on|off|auto>]"; exit 0 ;;\n--socket-errors=on) exec %s -c "import socket, sys; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.connect(sys.argv[1]); s.send(b\\"line\\")" "$3" ;;\nesac\necho "$*" >%s/logger.args\nexec cat >>%s/syslog\n' \
        "$python" "$work" "$work" >"$work/stubs/logger"
    printf '#!/bin/sh\ncase "$*" in *show*) echo loaded ;; *is-system-running) ;; *) echo "systemctl $*" ;; esac\n' \
        >"$work/stubs/systemctl"
    chmod +x "$work/stubs/logger" "$work/stubs/systemctl"
    # The system log's socket, for the script to find one: a socket that takes lines, and one left
    # by a syslog daemon that has gone, which takes none.
    "$python" -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    s.recv(65536)' "$work/devlog" &
    devlog_reader=$!
    "$python" -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).bind(sys.argv[1])' \
        "$work/deadlog"
    tries=0
    until [ -S "$work/devlog" ]; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { echo "FAIL: no system log socket" >&2; exit 1; }
        sleep 0.05
    done
    printf 'LOGFILE=%s/daemon.log\n' "$work" >"$work/default"
}

# installed_init SCRIPT DAEMON: the script as this variant runs it, into SCRIPT.
installed_init() {
    local path=/sbin:/usr/sbin:/bin:/usr/bin
    [ $variant != busybox ] || path=$work/busybox
    local exe=$2
    [ "$2" != "$launcher" ] || exe=$daemon_exe
    sed -e "s|^DAEMON=.*|DAEMON=$2|" -e "s|^DAEMON_EXE=.*|DAEMON_EXE=$exe|" \
        -e "s|^PATH=.*|PATH=$work/stubs:$path|" \
        -e "s|^DEFAULTS=.*|DEFAULTS=$work/default|" -e "s|^SYSLOG_SOCKET=.*|SYSLOG_SOCKET=$work/nolog|" \
        "$script" >"$1"
    [ $variant != busybox ] || sed -i "1s|.*|#!$work/busybox/sh|" "$1"
    chmod +x "$1"
}
# The daemon's processes: session leaders with the script's mark, as the script finds them.
daemons() {
    local e
    for e in /proc/[0-9]*; do
        [ "$(cut -d' ' -f6 "$e/stat" 2>/dev/null)" = "${e#/proc/}" ] &&
            tr '\0' '\n' <"$e/environ" 2>/dev/null | grep -qx 'PELLSORN_SERVICE=/run/pellsorn.pid' &&
            echo "${e#/proc/}"
    done
    return 0
}
pid_of() { local p=${1##*pid }; echo "${p%)}"; }
# session_left SID: what of session SID still runs, "PID STATE SIZE COMMAND" a line. A zombie
# has ended, and reaping it is its parent's business, not the script's; so has a process
# whose memory is gone (size 0), killed a moment ago: it is closing in the kernel and runs no
# code of its own again.
session_left() {
    ps -o pid=,stat=,vsz=,comm= -s "$1" | awk '$2 !~ /^Z/ && $3 > 0' || true
}
# start_captured: what out=$(init start 2>&1) gets, the caller's standard error captured too,
# which the daemon must not hold open: without that the assignment never returns.
start_captured() {
    rm -f "$work/captured"
    (
        out=$(init start 2>&1) || out="start ended with $?: $out"
        printf '%s\n' "$out" >"$work/captured"
    ) >/dev/null 2>&1 &
    local waiter=$! tries=0
    while kill -0 "$waiter" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -lt 300 ] || fail "out=\$(init start 2>&1) has not returned after 30 s: the daemon holds the caller's pipe"
        sleep 0.1
    done
    cat "$work/captured"
}

# init ACTION: the script as installed for this variant, run with the suite's /pref.
init() { "${emulator[@]}" "$sandbox_run" "$work" "$work/init" "$@"; }
# ask: the daemon's answer to a probe of 127.0.0.1.
ask() { "${emulator[@]}" "$probe" -t 200 127.0.0.1; }

# Status before anything, start, status, a second start, stop during a hung lookup, status and
# stop again, and a pidfile that names another process.
start_status_stop_behave() {
    out=$(init status) && rc=0 || rc=$?
    [ $rc -eq 3 ] && [ "$out" = "pellsorn is stopped" ] || fail "status before start: $rc '$out'"

    out=$(start_captured)
    pid=$(pid_of "$out")
    [ "$out" = "pellsorn started (pid $pid)" ] || fail "start said '$out'"
    [ "$pid" != "$decoy" ] || fail "start took the decoy for the daemon"
    [ "$(cat /run/pellsorn.pid)" = "$pid" ] || fail "pidfile holds '$(cat /run/pellsorn.pid)'"
    wait_answer "${emulator[@]}" "$probe" -t 200 || fail "the started daemon does not answer"
    reply=$(ask)
    [ "$reply" = "127.0.0.1 init-unit" ] || fail "reply '$reply'"

    out=$(init status) || fail "status while running: $out"
    [ "$out" = "pellsorn is running (pid $pid)" ] || fail "status while running said '$out'"
    out=$(init start) || fail "second start: $out"
    [ "$out" = "pellsorn is already running (pid $pid)" ] || fail "second start said '$out'"

    # A lookup that hangs (cat waits on a FIFO that nobody writes): its shell carries the mark
    # as well but is not the daemon, even with its pid in the pidfile; and stop must leave
    # nothing of it behind.
    mv "$work/pref/wifi.conf" "$work/conf"
    mkfifo "$work/pref/wifi.conf"
    ask >/dev/null 2>&1 &
    asking=$!
    tries=0
    until shell=$(pgrep -P "$pid") && [ "$(ps -o pid= -s "$pid" | wc -l)" -ge 5 ]; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || fail "no lookup started"
        sleep 0.05
    done
    echo "$shell" >/run/pellsorn.pid
    out=$(init status) || fail "status during a lookup: $out"
    [ "$out" = "pellsorn is running (pid $pid)" ] || fail "status during a lookup said '$out'"
    echo "$pid" >/run/pellsorn.pid

    out=$(init stop) || fail "stop: $out"
    [ "$out" = "pellsorn stopped (pid $pid)" ] || fail "stop said '$out'"
    left=$(session_left "$pid")
    [ -z "$left" ] || fail "stop left the hung lookup behind:"$'\n'"$left"
    wait "$asking" || true
    rm "$work/pref/wifi.conf"
    mv "$work/conf" "$work/pref/wifi.conf"
    err=$(cat "$work/daemon.log")
    grep -q "^disc_server_destroy\[#[0-9]*\] $got_signal 15, si_code= x0, " <<<"$err" ||
        fail "no SIGTERM report in the log file LOGFILE names:"$'\n'"$err"
    [ "$(tail -n 1 <<<"$err")" = "$close_banner" ] || fail "no close banner last:"$'\n'"$err"
    if ask >/dev/null 2>&1; then fail "something still answers after stop"; fi
    [ ! -e /run/pellsorn.pid ] || fail "stop left the pidfile"

    out=$(init status) && rc=0 || rc=$?
    [ $rc -eq 3 ] && [ "$out" = "pellsorn is stopped" ] || fail "status after stop: $rc '$out'"
    out=$(init stop) || fail "stop when stopped: $out"
    [ "$out" = "pellsorn is not running" ] || fail "stop when stopped said '$out'"

    # A pidfile whose pid now names another process: the script must not believe it.
    echo "$decoy" >/run/pellsorn.pid
    out=$(init status) && rc=0 || rc=$?
    [ $rc -eq 1 ] || fail "status with a stale pidfile: $rc '$out'"
    out=$(init stop) || fail "stop with a stale pidfile: $out"
    kill -0 "$decoy" 2>/dev/null || fail "the decoy named pellsorn was stopped"
    echo "init script ($variant): start, status, stop and status behave, the decoy untouched"
}

# Impostors: session leaders with the mark, in the pidfile, that are not the daemon.
# Rows: whose, and running what | the fault the row catches.
impostors_not_taken_for_the_daemon() {
    rows=(
        "nobody|a session leader of another user with the mark is taken for the daemon"
        "root|a session leader of root's with the mark running another program is taken for the daemon"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r who fault <<<"$row"
        as=()
        if [ "$who" = nobody ]; then
            if ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
                echo "init script ($variant): no user 65534 in this namespace, the other user's impostor is left out"
                continue
            fi
            as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        fi
        "${as[@]}" env PELLSORN_SERVICE=/run/pellsorn.pid setsid sleep 600 &
        impostor=$!
        echo "$impostor" >/run/pellsorn.pid
        out=$(init restart) || fail "$fault: restart ended with $?: $out"
        pid=$(pid_of "$out")
        [ "$out" = "pellsorn is not running"$'\n'"pellsorn started (pid $pid)" ] || fail "$fault: restart said '$out'"
        reply=$(ask) && [ "$reply" = "127.0.0.1 init-unit" ] || fail "$fault: the daemon does not answer: '$reply'"
        kill -0 "$impostor" 2>/dev/null || fail "$fault: the impostor was stopped"
        out=$(init stop) || fail "stop beside an impostor: $out"
        [ "$out" = "pellsorn stopped (pid $pid)" ] || fail "$fault: stop said '$out'"
        kill "$impostor"
        wait "$impostor" 2>/dev/null || true
    done
    echo "init script ($variant): impostors with the mark are not taken for the daemon"
}

# Where the daemon's standard error goes. Rows: defaults file | system log socket | where
# the banners land | the fault the row catches.
standard_error_goes_to_the_log_not_the_caller() {
    rows=(
        "LOGFILE=$work/other.log|nolog|$work/other.log|the file the defaults name ignored"
        "|devlog|$work/syslog|the system log not used when there is one"
        "|nolog|/var/log/pellsorn.log|no log file when there is no system log"
        "|deadlog|/var/log/pellsorn.log|a system log that takes no lines swallows the banners"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r defaults socket logged fault <<<"$row"
        echo "$defaults" >"$work/default"
        rm -f "$work/syslog" "$work/logger.args" "$logged"
        sed -i "s|^SYSLOG_SOCKET=.*|SYSLOG_SOCKET=$work/$socket|" "$work/init"
        out=$(start_captured)
        pid=$(pid_of "$out")
        [ "$out" = "pellsorn started (pid $pid)" ] || fail "start, logging to $logged, said '$out'"
        out=$(init stop) || fail "stop, logging to $logged: $out"
        tries=0
        until [ "$(tail -n 1 "$logged" 2>/dev/null)" = "$close_banner" ]; do
            tries=$((tries + 1))
            [ $tries -lt 50 ] || fail "$fault: no close banner last in $logged: $(cat "$logged" 2>&1)"
            sleep 0.1
        done
        grep -qxF "$start_banner" "$logged" || fail "$fault: no start banner in $logged"
        if [ "$socket" = devlog ]; then
            [ "$(cat "$work/logger.args")" = "-t pellsorn" ] || fail "logger given '$(cat "$work/logger.args")'"
            [ ! -e /run/pellsorn.pid.log ] || fail "the named pipe to logger is left in /run"
        fi
    done
    sed -i "s|^SYSLOG_SOCKET=.*|SYSLOG_SOCKET=$work/nolog|" "$work/init"
    printf 'LOGFILE=%s/daemon.log\n' "$work" >"$work/default"
    echo "init script ($variant): the daemon's standard error goes to the named file, the system log or /var/log, not to the caller"
}

# Log files the script must not write as root. Rows: LOGFILE | a link to another file or
# a file | what the script says | the fault the row catches. Above them all /tmp, which every
# user may write but whose sticky bit keeps each entry its owner's, and which other suites'
# rows log below.
unsafe_log_files_refused() {
    mkdir -p "$work/open" "$work/closed" "$work/above/closed"
    chmod 1777 "$work/open"
    chmod 755 "$work/closed" "$work/above/closed"
    # Root's own folder below one every user may write: a user swaps it for one of their own,
    # holding a link, between the check and the daemon's start. The same reached through a
    # link of root's, which only the folders the path resolves to show.
    chmod 777 "$work/above"
    ln -sfn "$work/above" "$work/via"
    echo precious >"$work/precious"
    local above=$work/above/closed/pellsorn.log via=$work/via/closed/pellsorn.log
    rows=(
        "$work/closed/pellsorn.log|link|pellsorn: $work/closed/pellsorn.log is a symbolic link, not written to|root appends to whatever file a link in LOGFILE names"
        "$work/open/pellsorn.log|link|pellsorn: $work/open/pellsorn.log is a symbolic link, not written to|root appends through a link another user planted"
        "$work/open/pellsorn.log|file|pellsorn: $work/open is writable by every user, $work/open/pellsorn.log not written to|a log in a folder every user can write is written"
        "$above|file|pellsorn: $work/above, a folder above $above, is writable by every user, without the sticky bit; $above not written to|a folder above the log that a user can swap for one of their own is trusted"
        "$via|file|pellsorn: $work/above, a folder above $via, is writable by every user, without the sticky bit; $via not written to|the folders a link in the path leads to are not looked at"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r logfile kind says fault <<<"$row"
        rm -f "$logfile"
        if [ "$kind" = link ]; then ln -s "$work/precious" "$logfile"; else : >"$logfile"; fi
        echo "LOGFILE=$logfile" >"$work/default"
        before=$(wc -c </var/log/pellsorn.log)
        out=$(init start 2>"$work/said") || fail "$fault: start ended with $?: $out $(cat "$work/said")"
        [[ "$out" == "pellsorn started (pid "* ]] || fail "$fault: start said '$out'"
        [ "$(cat "$work/said")" = "$says" ] || fail "$fault: the script said '$(cat "$work/said")'"
        init stop >/dev/null
        [ "$(cat "$work/precious")" = precious ] || fail "$fault: the link's target was written"
        [ "$kind" = link ] || [ ! -s "$logfile" ] || fail "$fault: $logfile was written"
        [ "$(wc -c </var/log/pellsorn.log)" = "$before" ] || fail "$fault: /var/log/pellsorn.log written instead"
    done
    echo "init script ($variant): a LOGFILE that is a link, in a folder anyone can write or below one without the sticky bit, is refused"
}

# The log file at each start: one old file kept, of a bounded size, where logrotate is
# not installed. Rows: logrotate installed | the fault the row catches.
big_log_kept_as_one_old_file() {
    printf 'LOGFILE=%s/big.log\n' "$work" >"$work/default"
    rows=(
        "no|the log grows for ever where logrotate is absent"
        "yes|the log is rotated behind logrotate's back"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r installed fault <<<"$row"
        rm -f "$work/stubs/logrotate"
        if [ "$installed" = yes ]; then
            printf '#!/bin/sh\nexit 0\n' >"$work/stubs/logrotate"
            chmod +x "$work/stubs/logrotate"
        elif (PATH=$(sed -n 's/^PATH=//p' "$work/init") && command -v logrotate >/dev/null); then
            echo "init script ($variant): logrotate is installed here, the row without it is left out"
            continue
        fi
        # Just over a mebibyte, the bound, and an old file from before.
        head -c 1048577 /dev/zero | tr '\0' o >"$work/big.log"
        echo older >"$work/big.log.1"
        out=$(init start) || fail "$fault: start ended with $?: $out"
        init stop >/dev/null
        if [ "$installed" = no ]; then
            [ "$(wc -c <"$work/big.log.1")" -eq 1048577 ] || fail "$fault: big.log.1 is not the old log"
            [ "$(head -n 1 "$work/big.log")" = "$start_banner" ] ||
                fail "$fault: the log does not start afresh: $(head -c 80 "$work/big.log")"
        else
            [ "$(cat "$work/big.log.1")" = older ] || fail "$fault: big.log.1 replaced"
            [ "$(head -c 4 "$work/big.log")" = oooo ] || fail "$fault: big.log moved"
        fi
    done
    rm -f "$work/stubs/logrotate" "$work/big.log" "$work/big.log.1"
    printf 'LOGFILE=%s/daemon.log\n' "$work" >"$work/default"
    echo "init script ($variant): a log above 1 MiB becomes the one old file where logrotate is absent"
}

# Starts at once start one daemon: without the lock each found none running and started
# its own (10 of 10 tries).
starts_at_once_start_one_daemon() {
    for round in 1 2 3; do
        starts=()
        for i in 1 2 3 4; do
            init start >"$work/start.$i" 2>&1 &
            starts+=($!)
        done
        # A start that failed says why in its file, which the checks below show.
        wait "${starts[@]}" || :
        running=$(daemons)
        [ "$(wc -w <<<"$running")" -eq 1 ] || fail "round $round: four starts at once left daemons: $(echo $running)"
        for i in 1 2 3 4; do
            grep -Eqx "pellsorn (started|is already running) \(pid $running\)" "$work/start.$i" ||
                fail "round $round: a start said: $(cat "$work/start.$i")"
        done
        [ "$(cat "$work"/start.* | grep -c started)" -eq 1 ] ||
            fail "round $round: not one start started it: $(cat "$work"/start.*)"
        out=$(init stop) || fail "stop after concurrent starts: $out"
        [ -z "$(daemons)" ] || fail "round $round: a daemon is left after stop"
    done
    echo "init script ($variant): four starts at once start one daemon, three times over"
}

# BusyBox's variant, whose lock is a directory:
# The lock directory of a start that was killed: its holder gone, it is taken over.
killed_starts_lock_taken_over() {
    mkdir /run/pellsorn.lock.d
    # A holder that ended by itself: one killed before its exec would run the suite's exit trap.
    sleep 0 &
    gone=$!
    wait "$gone" || true
    echo "$gone" >/run/pellsorn.lock.d/pid
    out=$(timeout 60 "${emulator[@]}" "$sandbox_run" "$work" "$work/init" start 2>&1) ||
        fail "start with a lock left by a killed start: $out"
    [ "$out" = "pellsorn started (pid $(daemons))" ] || fail "start with a stale lock said '$out'"
    [ ! -e /run/pellsorn.lock.d ] || fail "start left its lock directory"
    init stop >/dev/null
    echo "init script ($variant): a lock left by a killed start is taken over"
}

# Locks that must not wedge, with flock and with the lock directory. Rows: what is left |
# the fault the row catches.
left_locks_wedge_nothing() {
    rows=(
        "nopid|a lock directory without a pid (its holder killed before writing it) wedges every start"
        "reused|a lock whose pid names an unrelated process wedges starts for as long as that lives"
        "readonly|a read-only /run gives the shell's own error and status 2, or 'held by pid ?'"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r left fault <<<"$row"
        other=
        case $left in
        nopid) mkdir /run/pellsorn.lock.d ;;
        reused)
            mkdir /run/pellsorn.lock.d
            sleep 600 &
            other=$!
            echo "$other" >/run/pellsorn.lock.d/pid
            ;;
        # The mount's own flag, not the file system's: the root of a user namespace may change
        # only that one.
        readonly) mount -o remount,bind,ro /run ;;
        esac
        out=$(timeout 60 "${emulator[@]}" "$sandbox_run" "$work" "$work/init" start 2>"$work/said") &&
            rc=0 || rc=$?
        if [ "$left" = readonly ]; then
            mount -o remount,bind,rw /run
            [ $rc -eq 1 ] || fail "$fault: start ended with $rc: $out $(cat "$work/said")"
            grep -Eqx 'pellsorn: cannot make the lock /run/pellsorn\.lock(\.d)? \(is /run missing or read-only\?\)' \
                "$work/said" && [ "$(wc -l <"$work/said")" -eq 1 ] || fail "$fault: start said '$(cat "$work/said")'"
        else
            [ $rc -eq 0 ] || fail "$fault: start ended with $rc: $out $(cat "$work/said")"
            [ "$out" = "pellsorn started (pid $(daemons))" ] || fail "$fault: start said '$out'"
            init stop >/dev/null
        fi
        [ -z "$other" ] || { kill "$other"; wait "$other" 2>/dev/null || true; }
        rm -rf /run/pellsorn.lock.d
        [ -z "$(daemons)" ] || fail "$fault: a daemon is left"
    done
    echo "init script ($variant): a lock directory without a pid or with another's, and a read-only /run, wedge nothing"
}

# A daemon that cannot end (stopped): stop must not give up, and restart must work. Rows:
# action | what it must print last | the fault the row catches.
stuck_daemon_killed_with_its_session() {
    rows=(
        "stop|pellsorn stopped|stop gives up on a daemon that does not end on SIGTERM"
        "restart|pellsorn started|restart fails on a stuck daemon"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r action last fault <<<"$row"
        out=$(init start) || fail "start before a stuck $action: $out"
        pid=$(pid_of "$out")
        wait_answer "${emulator[@]}" "$probe" -t 200 || fail "the daemon to be stopped does not answer"
        kill -STOP "$pid"
        out=$(init "$action" 2>"$work/said") || fail "$fault: $action ended with $?: $out $(cat "$work/said")"
        grep -qx "pellsorn: pid $pid did not stop on SIGTERM, killing it and its session" "$work/said" ||
            fail "$action of a stopped daemon did not say it killed it: $(cat "$work/said")"
        [[ "$(tail -n 1 <<<"$out")" == "$last (pid "* ]] || fail "$fault: $action said '$out'"
        left=$(session_left "$pid")
        [ -z "$left" ] || fail "$fault: $action left its session behind:"$'\n'"$left"
        if [ "$action" = restart ]; then
            new=$(pid_of "$out")
            [ "$(daemons)" = "$new" ] || fail "restart: not the one new daemon running: $(daemons)"
            reply=$(ask) && [ "$reply" = "127.0.0.1 init-unit" ] || fail "restarted daemon: reply '$reply'"
            init stop >/dev/null || fail "stop after restart"
        fi
        [ -z "$(daemons)" ] || fail "$fault: a daemon is left"
    done
    echo "init script ($variant): stop and restart of a SIGSTOPped daemon kill it and its session"
}

# force-reload: a restart (the configuration is read for every probe anyway).
force_reload_restarts() {
    out=$(init start) || fail "start before force-reload"
    pid=$(pid_of "$out")
    out=$(init force-reload) || fail "force-reload: $out"
    new=$(pid_of "$out")
    [ "$out" = "pellsorn stopped (pid $pid)"$'\n'"pellsorn started (pid $new)" ] || fail "force-reload said '$out'"
    [ "$(daemons)" = "$new" ] || fail "force-reload: not the one new daemon"
    init stop >/dev/null
}

# The daemon's binary gone (package removed, not purged): every action quietly succeeds.
without_its_binary_every_action_quiet() {
    installed_init "$work/gone" "$work/no-such-daemon"
    for action in start stop status restart force-reload; do
        out=$("${emulator[@]}" "$sandbox_run" "$work" "$work/gone" "$action" 2>&1) ||
            fail "$action without the daemon's binary ended with $?: $out"
        [ -z "$out" ] || fail "$action without the daemon's binary said '$out'"
    done
    [ -z "$(daemons)" ] || fail "a daemon runs without its binary"
    echo "init script ($variant): force-reload restarts; without its daemon every action succeeds quietly"
}

# Under systemd (its /run/systemd/system there) the script, as /etc/init.d/pellsorn and with
# Debian's /lib/lsb/init-functions, hands every action to systemctl and starts nothing itself:
# without it the unit and the script were two services.
handed_to_systemctl_under_systemd() {
    variant=systemd
    if [ -r /lib/lsb/init-functions ]; then
        mount -t tmpfs pellsorn-initd /etc/init.d
        installed_init /etc/init.d/pellsorn "$launcher"
        mkdir -p /run/systemd/system
        for action in start stop status restart force-reload; do
            # Through sh: the script's parent must not be the namespace's first process, which
            # init-functions takes for init itself.
            out=$(sh -c '"$@"; exit $?' sh "${emulator[@]}" "$sandbox_run" "$work" /etc/init.d/pellsorn "$action" 2>&1) ||
                fail "$action ended with $?: $out"
            # After init-functions' own "Starting pellsorn (via systemctl): pellsorn.service".
            grep -q "systemctl --no-pager $action pellsorn.service\$" <<<"$out" ||
                fail "$action not handed to systemctl: $out"
            [ -z "$(daemons)" ] || fail "$action started a daemon beside the unit"
        done
        rmdir /run/systemd/system
        umount /etc/init.d
        echo "init script under systemd: start, stop, status, restart and force-reload handed to systemctl"
    else
        echo "init script under systemd: not checked, no /lib/lsb/init-functions here"
    fi
}

declare script sandbox_run daemon probe emulator  # set by sandbox_suite
sandbox_suite script sandbox_run daemon probe emulator... -- "$@"
work=$(mktemp -d /tmp/pellsorn-init.XXXXXX)
end_sandbox_on_exit "$work"
mkdir "$work/pref"
printf 'STA_DEVICE_NAME=init-unit\n' >"$work/pref/wifi.conf"
set_up
for variant in system busybox; do
    installed_init "$work/init" "$launcher"
    : >"$work/daemon.log"
    start_status_stop_behave
    impostors_not_taken_for_the_daemon
    standard_error_goes_to_the_log_not_the_caller
    unsafe_log_files_refused
    big_log_kept_as_one_old_file
    starts_at_once_start_one_daemon
    [ $variant != busybox ] || killed_starts_lock_taken_over
    left_locks_wedge_nothing
    stuck_daemon_killed_with_its_session
    force_reload_restarts
    without_its_binary_every_action_quiet
done
handed_to_systemctl_under_systemd
kill "$decoy" "$devlog_reader"
