#!/usr/bin/env bash
# packaging_init.sh INIT_SCRIPT SANDBOX_RUN DAEMON PROBE [EMULATOR...]
#
# The init script driving the real daemon in private network, mount and pid namespaces, with
# a /pref and a /run of their own: status before anything, start (answers probes), status,
# stop during a lookup that hangs on a FIFO (SIGTERM, the report on the daemon's standard
# error, and nothing of its session left), status, stop again, and a pidfile naming some
# other process. A process named like the daemon runs beside it all
# along, and the script must never take it for the daemon. All of it once with the system's
# /bin/sh and utilities and once with BusyBox's, as on a small device. With an emulator the
# daemon, the probe client and the sandbox run through it.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 INIT_SCRIPT SANDBOX_RUN DAEMON PROBE [EMULATOR...]" >&2; exit 2; }
. "$(dirname "$0")/../scripts/lib.sh"

work=$(mktemp -d /tmp/pellsorn-init.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pref"
printf 'STA_DEVICE_NAME=init-unit\n' >"$work/pref/wifi.conf"

in_sandbox_ns bash -s "$work" "$@" <<'INNER'
set -euo pipefail
work=$1 script=$2 sandbox_run=$3 daemon=$4 probe=$5
shift 5
emulator=("$@")
fail() { echo "FAIL ($variant): $*" >&2; exit 1; }

ip link set lo up
# The script's pidfile goes to /run: this namespace's own.
mount -t tmpfs pellsorn-run /run

# The script as installed names /usr/sbin/pellsorn; here it starts the build's daemon, through
# the emulator when there is one.
launcher=$work/pellsorn
if [ ${#emulator[@]} -gt 0 ]; then
    # By its full path: the script's PATH need not hold it.
    emulator[0]=$(command -v "${emulator[0]}")
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${emulator[*]}" "$daemon" >"$launcher"
    chmod +x "$launcher"
else
    launcher=$daemon
fi
ask() { "${emulator[@]}" "$probe" -t 200 127.0.0.1; }

# The decoy: a session leader with the daemon's very name, which must stay untouched.
mkdir "$work/bin"
cp "$(command -v sleep)" "$work/bin/pellsorn"
setsid "$work/bin/pellsorn" 600 &
decoy=$!

# BusyBox: its sh runs the script, and its applets alone are on the PATH of the script and so
# of the daemon (whose lookups take the system's utility folders all the same).
mkdir "$work/busybox"
for applet in sh cat tr grep sleep env rm kill cut; do
    ln -s "$(command -v busybox)" "$work/busybox/$applet"
done

for variant in system busybox; do
    if [ $variant = busybox ]; then
        sed -e "s|^DAEMON=.*|DAEMON=$launcher|" -e "s|^PATH=.*|PATH=$work/busybox|" \
            -e "1s|.*|#!$work/busybox/sh|" "$script" >"$work/init"
    else
        sed "s|^DAEMON=.*|DAEMON=$launcher|" "$script" >"$work/init"
    fi
    chmod +x "$work/init"
    init() { "${emulator[@]}" "$sandbox_run" "$work" "$work/init" "$@"; }

    out=$(init status) && rc=0 || rc=$?
    [ $rc -eq 3 ] && [ "$out" = "pellsorn is stopped" ] || fail "status before start: $rc '$out'"

    out=$(init start 2>"$work/stderr") || fail "start: $out"
    pid=${out##*pid }
    pid=${pid%)}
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
    left=$(ps -o pid=,comm= -s "$pid" || true)
    [ -z "$left" ] || fail "stop left the hung lookup behind:"$'\n'"$left"
    wait "$asking" || true
    rm "$work/pref/wifi.conf"
    mv "$work/conf" "$work/pref/wifi.conf"
    err=$(cat "$work/stderr")
    grep -q '^disc_server_destroy\[#[0-9]*\] Got signal 15, si_code= x0, ' <<<"$err" ||
        fail "no SIGTERM report on the daemon's standard error:"$'\n'"$err"
    [ "$(tail -n 1 <<<"$err")" = "@ close halvane pellsorn" ] || fail "no close banner last:"$'\n'"$err"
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
done
kill "$decoy"
INNER
