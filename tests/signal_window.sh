#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tests/signal_window.sh DAEMON SANDBOX_RUN - a second signal that lands where a report's
# symbol lookup has taken glibc's recursive lock on the loader and not yet written down its
# owner. gdb stops the daemon there, in the SIGTERM report's first lookup, and the second
# signal is sent: a report started in those few instructions would wait on the lock for
# ever. Stress runs of the signal suite hit that window once in some 18,000; this, every time.
# The daemon must end within its bound, the second signal reported after the first, whole.
#
# x86-64 only (the lock's address is the first argument's register), natively, with glibc's
# exported _dl_addr and __pthread_mutex_lock; 77 (skipped) without gdb, on another processor,
# or where the window is not found that way.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

outside_sandbox() {
    need_tools gdb
    [ "$(uname -m)" = x86_64 ] || skip "the lock's address is read from x86-64's first argument register"
}

# window_gdb PID SIGNAL: the gdb commands that let PID's SIGTERM report run to its first
# symbol lookup's lock, step it until the lock word is set with no owner written yet (the
# x86-64 pthread_mutex_t: __lock at 0, __owner at 8), send SIGNAL there and let it go on.
window_gdb() {
    cat <<EOF_GDB
set pagination off
set confirm off
handle SIGTERM nostop noprint pass
handle SIGINT nostop noprint pass
handle SIGSEGV nostop noprint pass
break _dl_addr
shell kill -TERM $1
continue
delete
break __pthread_mutex_lock
continue
set \$lock = (int *) \$rdi
set \$steps = 0
while (\$lock[0] == 0 && \$steps < 1000)
  stepi
  set \$steps = \$steps + 1
end
printf "window: lock %d owner %d\n", \$lock[0], \$lock[2]
shell kill -$2 $1
detach
EOF_GDB
}

# ended PID: PID has ended (gone, or a zombie) within 5 s.
ended() {
    local i state
    for i in $(seq 50); do
        state=$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null) || return 0
        [ "$state" != Z ] || return 0
        [ "$i" -eq 50 ] || sleep 0.1
    done
    return 1
}

# Rows: the second signal | the fault it would catch.
second_signal_in_the_window() {
    local row sig fault pid said
    for row in "$@"; do
        IFS='|' read -r sig fault <<<"$row"
        : >"$work/stderr"
        "$sandbox_run" "$work" "$daemon" 2>>"$work/stderr" || fail "$sig: the daemon did not start"
        wait_for "$work/stderr" "$start_banner"
        pid=$(pgrep -n -x pellsorn) || fail "$sig: no daemon running"
        window_gdb "$pid" "$sig" >"$work/window.gdb"
        said=$(timeout 60 gdb -q -n -p "$pid" -batch -x "$work/window.gdb" 2>&1) || true
        if ! grep -q '^window: lock [1-9][0-9]* owner 0$' <<<"$said"; then
            kill -KILL "$pid" 2>/dev/null || true
            skip "gdb did not stop the report inside the loader's lock: $(tail -n 3 <<<"$said" | tr '\n' ' ')"
        fi
        if ! ended "$pid"; then
            check_failed "$sig in the window: the daemon hangs ($(cat "/proc/$pid/wchan")) ($fault)"
            kill -KILL "$pid"
            continue
        fi
        grep -q "$got_signal 15," "$work/stderr" && grep -q "$got_signal $(kill -l "$sig")," "$work/stderr" &&
            [ "$(tail -n 1 "$work/stderr")" = "$close_banner" ] ||
            check_failed "$sig in the window: not both reports, the last whole ($fault):"$'\n'"$(cat "$work/stderr")"
    done
}

# wait_for FILE TEXT: TEXT in FILE within 5 s.
wait_for() {
    local i
    for i in $(seq 50); do
        ! grep -qF -- "$2" "$1" || return 0
        sleep 0.1
    done
    fail "no '$2' in $1: $(cat "$1")"
}

declare daemon sandbox_run  # set by sandbox_suite
sandbox_suite daemon sandbox_run -- "$@"
work=$(mktemp -d /tmp/pellsorn-window.XXXXXX)
end_sandbox_on_exit "$work"
ip link set lo up
mkdir -p "$work/pref"
printf 'STA_DEVICE_NAME=window\n' >"$work/pref/wifi.conf"
second_signal_in_the_window \
    "INT|a stop in the window starts a report that waits on the loader's lock for ever" \
    "SEGV|a sent SIGSEGV in the window, which cannot be blocked, does the same"
checks_done
echo "signal_window: both signals sent in the loader's lock window reported, the daemon ended"
