#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# tests/signal_window.sh DAEMON SANDBOX_RUN - a second signal that lands where a report's
# symbol lookup has taken glibc's recursive lock on the loader and not yet written down its
# owner. gdb stops the daemon there, in the SIGTERM report's first lookup, and the second
# signal is sent: a report started in those few instructions would wait on the lock for
# ever. Stress runs of the signal suite hit that window once in some 18,000; this, every time.
# The daemon must end within its bound, with a report of each signal, the last whole; the
# signals after SIGTERM are a stop, a sent SIGSEGV, and both.
#
# x86-64 only (the lock's address is the first argument's register), natively, with glibc's
# exported _dl_addr and __pthread_mutex_lock; 77 (skipped) without gdb, on another processor,
# or where the first row does not find the window that way (a later row that misses it fails).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

outside_sandbox() {
    need_tools gdb
    [ "$(uname -m)" = x86_64 ] || skip "the lock's address is read from x86-64's first argument register"
}

# window_gdb PID SIGNAL...: the gdb commands that let PID's SIGTERM report run to its first
# symbol lookup's lock, step it until the lock word is set with no owner written yet (the
# x86-64 pthread_mutex_t: __lock at 0, __owner at 8), send each SIGNAL there and let it go on.
window_gdb() {
    local pid=$1 sig
    shift
    cat <<EOF_GDB
set pagination off
set confirm off
handle SIGTERM nostop noprint pass
handle SIGINT nostop noprint pass
handle SIGSEGV nostop noprint pass
break _dl_addr
shell kill -TERM $pid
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
EOF_GDB
    for sig in "$@"; do echo "shell kill -$sig $pid"; done
    echo detach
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

# Rows: the signals sent in the window, in order | the fault it would catch.
second_signal_in_the_window() {
    local row sigs sig fault pid said reported s rows_in_window=0
    for row in "$@"; do
        IFS='|' read -r sigs fault <<<"$row"
        sig=${sigs// /, then }
        : >"$work/stderr"
        "$sandbox_run" "$work" "$daemon" 2>>"$work/stderr" || fail "$sig: the daemon did not start"
        wait_for "$work/stderr" "$start_banner"
        pid=$(pgrep -n -x pellsorn) || fail "$sig: no daemon running"
        # shellcheck disable=SC2086 # the row's signals, one word each
        window_gdb "$pid" $sigs >"$work/window.gdb"
        said=$(timeout 60 gdb -q -n -p "$pid" -batch -x "$work/window.gdb" 2>&1) || true
        if ! grep -q '^window: lock [1-9][0-9]* owner 0$' <<<"$said"; then
            kill -KILL "$pid" 2>/dev/null || true
            # Only the first row may find that gdb cannot stop there: once a row has stopped the
            # daemon in the window, missing it is that row's failure.
            [ "$rows_in_window" -gt 0 ] ||
                skip "gdb did not stop the report inside the loader's lock: $(tail -n 3 <<<"$said" | tr '\n' ' ')"
            check_failed "$sig: gdb did not stop the report inside the loader's lock, as it did before: $(tail -n 3 <<<"$said" | tr '\n' ' ')"
            continue
        fi
        rows_in_window=$((rows_in_window + 1))
        if ! ended "$pid"; then
            check_failed "$sig in the window: the daemon hangs ($(cat "/proc/$pid/wchan")) ($fault)"
            kill -KILL "$pid"
            continue
        fi
        reported=1
        for s in TERM $sigs; do
            grep -q "$got_signal $(kill -l "$s")," "$work/stderr" || reported=0
        done
        [ "$reported" -eq 1 ] && [ "$(tail -n 1 "$work/stderr")" = "$close_banner" ] ||
            check_failed "$sig in the window: not a report of each, the last whole ($fault):"$'\n'"$(cat "$work/stderr")"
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
    "SEGV|a sent SIGSEGV in the window, which cannot be blocked, does the same" \
    "SEGV INT|the stop that comes in as the lookup ends drops the SIGSEGV kept during it: the crash ends as a clean stop"
checks_done
echo "signal_window: every signal sent in the loader's lock window reported, the daemon ended"
