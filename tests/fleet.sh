#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# tests/fleet.sh - a network of N devices (250 unless told), each running the real daemon with
# a name of its own, found by the probe client, run with its defaults, once per round.
#
#   tests/fleet.sh [-n DEVICES] [-r ROUNDS]     (or PELLSORN_FLEET_SIZE, PELLSORN_FLEET_ROUNDS)
#
# Every device is a network namespace of its own, linked by a veth pair to one Linux bridge
# in a namespace of the test's; a client namespace on the same bridge runs pellsorn-probe once
# per round with its defaults (three probes to its interface's broadcast, 10.77.255.255, over
# the wait), as a user would. Each round must bring back every device's name from
# that device's address, no more and no less. Besides ROUNDS plain rounds (10 unless told):
# one after a device's address changed under its running daemon, one while a device's
# interface is gone, and one after it came back. All of it lives in private mount, network
# and pid namespaces, so nothing outlives the test, whatever way it ends; a trap also stops
# the daemons and deletes the namespaces on every way out.
#
# Under ctest, PELLSORN_DAEMON, PELLSORN_PROBE and PELLSORN_SANDBOX_RUN name the programs: the
# shipped daemon and client and the test build's sandbox-run. Run by hand it takes the same:
# build/release-amd64's pellsorn and pellsorn-probe and build/native's sandbox-run
# (scripts/test-native makes them). Exit 0: every round right; 1: a round went wrong; 77: no
# namespaces to be had (skipped). Not root, it runs as the root of a user namespace.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# outside_sandbox: the programs to run, by hand those scripts/test-native makes, and the
# machine's pid_max, which bounds the pids of every namespace below it.
outside_sandbox() {
    if [ -z "${PELLSORN_DAEMON-}" ]; then
        top=$(cd "$(dirname "$0")/.." && pwd)
        export PELLSORN_DAEMON=$top/build/release-amd64/pellsorn
        export PELLSORN_PROBE=$top/build/release-amd64/pellsorn-probe
        export PELLSORN_SANDBOX_RUN=$top/build/native/sandbox-run
        [ -x "$PELLSORN_SANDBOX_RUN" ] || fail "no $PELLSORN_SANDBOX_RUN: run scripts/test-native first"
    fi
    fleet_pid_max=$(cat /proc/sys/kernel/pid_max)
    export fleet_pid_max
}

# options_read OPTION...: the fleet's size and rounds, from the options and the environment.
options_read() {
    local opt
    devices=${PELLSORN_FLEET_SIZE:-250}
    rounds=${PELLSORN_FLEET_ROUNDS:-10}
    while getopts n:r: opt; do
        case $opt in
        n) devices=$OPTARG ;;
        r) rounds=$OPTARG ;;
        *) echo "usage: tests/fleet.sh [-n DEVICES] [-r ROUNDS]" >&2; exit 2 ;;
        esac
    done
    # 1000 at most: the client keeps one neighbour entry per device, and a namespace's table
    # holds 1024 before the kernel starts refusing them.
    case $devices in '' | *[!0-9]*) devices=0 ;; esac
    case $rounds in '' | *[!0-9]*) rounds=0 ;; esac
    if [ "$devices" -lt 2 ] || [ "$devices" -gt 1000 ] || [ "$rounds" -lt 1 ] || [ "$rounds" -gt 100 ]; then
        echo "fleet: 2 to 1000 devices and 1 to 100 rounds" >&2
        exit 2
    fi
}

addr_of() { echo "10.77.$(( ($1 - 1) / 200 + 1 )).$(( ($1 - 1) % 200 + 1 ))"; }
name_of() { printf 'unit-%04d' "$1"; }

# The daemons' pids, one a line, "device pid".
daemon_pids() {
    local p n link
    declare -A device_of
    for n in $(seq "$devices"); do
        device_of[$(stat -L -c %i "/run/netns/$ns-d$n" 2>/dev/null || echo none)]=$n
    done
    for p in /proc/[0-9]*; do
        read -r n <"$p/comm" 2>/dev/null || continue
        [ "$n" = pellsorn ] || continue
        link=$(readlink "$p/ns/net" 2>/dev/null) || continue
        link=${link#net:[}
        n=${device_of[${link%]}]-}
        [ -z "$n" ] || echo "$n ${p#/proc/}"
    done | sort -n
}

# Whether any of the pids is still running (a zombie has ended: it only waits to be reaped).
any_alive() {
    local p state
    for p in "$@"; do
        state=$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null) || continue
        [ "$state" = Z ] || return 0
    done
    return 1
}

# cleanup STATUS: stops the daemons, deletes the namespaces and ends with STATUS.
cleanup() {
    local rc=$1 pids teardown_from=$EPOCHREALTIME
    set +e
    trap - EXIT
    pids=$(daemon_pids | cut -d' ' -f2)
    if [ -n "$pids" ]; then
        # shellcheck disable=SC2086 # one pid a word
        kill -TERM $pids 2>/dev/null
        for _ in $(seq 300); do any_alive $pids || break; sleep 0.01; done
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null
    fi
    for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null; done
    rm -rf "$work"
    echo "teardown: $(ms_since "$teardown_from") ms"
    exit $rc
}

# add_fleet_ns NAME: a namespace of the fleet's, deleted by cleanup.
add_fleet_ns() {
    add_ns "$1"
    namespaces+=("$1")
}

# link_device I: device I's veth pair, its bridge end on the bridge, its address on its end.
link_device() {
    local i=$1
    ip -n "$br" -batch - <<EOF
link add d$i type veth peer name eth0 netns $ns-d$i
link set d$i addrgenmode none
link set d$i master br0
link set d$i up
EOF
    # No IPv6: its router and neighbour solicitations would flood the bridge for nothing.
    ip -n "$ns-d$i" -batch - <<EOF
link set eth0 addrgenmode none
addr add $(addr_of "$i")/16 brd + dev eth0
link set eth0 up
EOF
}

# round TITLE: one run of the client with its defaults but the wait; every name must come
# back from its address, as $work/expected says, and nothing else. Prints one summary line.
round_times=()
round() {
    local title=$1 from got last first
    quiet_fleet
    from=$EPOCHREALTIME
    in_ns "$client" "$probe" -t "$wait_ms" 2>"$work/probe.err" |
        while read -r a n; do echo "$EPOCHREALTIME $a $n"; done >"$work/round.out" || true
    got=$(wc -l <"$work/round.out")
    first=$(head -n 1 "$work/round.out" | awk -v t="$from" '{ printf "%.0f", ($1 - t) * 1000 }')
    last=$(tail -n 1 "$work/round.out" | awk -v t="$from" '{ printf "%.0f", ($1 - t) * 1000 }')
    if ! diff <(sort "$work/expected") <(cut -d' ' -f2- "$work/round.out" | sort) >"$work/diff"; then
        echo "$title: $got replies, not the $(wc -l <"$work/expected") expected ones:" >&2
        grep '^[<>]' "$work/diff" | head -n 20 >&2
        cat "$work/probe.err" >&2
        fail "$title"
    fi
    round_times+=("${last:-0}")
    printf '%-34s %4d/%-4d right   first reply %5s ms   last reply %5s ms\n' "$title:" \
        "$got" "$(wc -l <"$work/expected")" "${first:--}" "${last:--}"
}

# processes: how many the fleet's pid namespace holds now.
processes() {
    set -- /proc/[0-9]*
    echo $#
}

# quiet_fleet: until no pipeline of an earlier probe runs, a bounded wait. A client that ends
# within a second of its last probe (receive_buffer_seen's) leaves its pipelines running on a
# machine of few cores, and the next round's replies would queue behind them; a user's
# probes come seconds apart. The fleet's pid namespace holds the daemons and this suite's few
# processes when it is quiet.
quiet_fleet() {
    local _
    for _ in $(seq $(( 300 * ${PELLSORN_TIME_SCALE:-1} ))); do
        [ "$(processes)" -gt $(( devices + 10 )) ] || return 0
        sleep 0.02
    done
}

expect_all() {
    local i
    for i in $(seq "$devices"); do echo "$(addr_of "$i") $(name_of "$i")"; done >"$work/expected"
}

# The bridge, the client, the devices.
fleet_linked() {
    add_fleet_ns "$br"
    ip -n "$br" link add br0 type bridge
    ip -n "$br" link set br0 addrgenmode none
    ip -n "$br" link set br0 up
    add_fleet_ns "$client"
    ip -n "$br" link add c0 type veth peer name eth0 netns "$client"
    ip -n "$br" -batch - <<EOF
link set c0 addrgenmode none
link set c0 master br0
link set c0 up
EOF
    ip -n "$client" -batch - <<EOF
link set eth0 addrgenmode none
addr add 10.77.0.1/16 brd + dev eth0
link set eth0 up
EOF
    for i in $(seq "$devices"); do
        add_fleet_ns "$ns-d$i"
        link_device "$i"
        mkdir -p "$work/d$i/pref"
        printf '# device %d of the fleet\nSTA_SSID=fleet-net\n# STA_DEVICE_NAME=old-%d\nSTA_DEVICE_NAME=%s\n' \
            "$i" "$i" "$(name_of "$i")" >"$work/d$i/pref/wifi.conf"
    done
    echo "namespaces and links: $(ms_since "$started") ms"
}

daemons_started() {
    from=$EPOCHREALTIME
    for i in $(seq "$devices"); do
        ip netns exec "$ns-d$i" "$sandbox_run" "$work/d$i" "$daemon" 2>"$work/d$i/stderr" ||
            fail "device $i: the daemon did not start (status $?)"
    done
    daemon_pids >"$work/pids"
    [ "$(wc -l <"$work/pids")" -eq "$devices" ] ||
        fail "$(wc -l <"$work/pids") daemons running, not $devices"
    echo "$devices daemons started: $(ms_since "$from") ms"
}

# Ready when one probe finds them all; the first probe also fills the neighbour tables.
every_device_answers() {
    expect_all
    for tries in $(seq 10); do
        in_ns "$client" "$probe" -r 1 -t "$wait_ms" "$broadcast" 2>/dev/null | sort >"$work/ready" || true
        [ "$(wc -l <"$work/ready")" -lt "$devices" ] || break
        [ "$tries" -lt 10 ] || fail "only $(wc -l <"$work/ready") of $devices devices ever answered"
    done
}

# The storm of replies lands in the probe client's receive buffer: see how big it is.
receive_buffer_seen() {
    in_ns "$client" "$probe" -r 1 -t 1000 "$broadcast" >/dev/null 2>&1 &
    probing=$!
    rb=
    for _ in $(seq 100); do
        rb=$(in_ns "$client" ss -u -a -m -n 2>/dev/null | sed -n 's/.*skmem:(r[0-9]*,rb\([0-9]*\),.*/\1/p' | head -n 1)
        [ -z "$rb" ] || break
        sleep 0.005
    done
    wait "$probing" || true
    echo "probe client receive buffer: ${rb:-unseen} bytes for $devices replies"
}

# Each round starts one shell pipeline, five processes (sh, cat, grep, grep, cut), on every
# device at once: sample the number of processes through the first round, and set the most
# there can be against the machine's limit.
count_peak() {
    local peak=0 n
    for _ in $(seq 300); do
        n=$(processes)
        [ "$n" -le "$peak" ] || peak=$n
        sleep 0.005
    done
    echo "$peak" >"$work/peak"
}

# ROUNDS plain rounds, the processes counted through the first.
plain_rounds_right() {
    count_peak &
    counting=$!
    for r in $(seq "$rounds"); do
        round "round $r"
        if [ "$r" -eq 1 ]; then
            wait "$counting"
            echo "processes in round 1: $(cat "$work/peak") at the sampled peak, at most" \
                "$(( devices * 6 )) ($devices daemons and their pipelines), pid_max $pid_max"
        fi
    done
}

# A device's address changes while its daemon runs: it answers from the new one.
moved_device_answers_from_its_new_address() {
    moved=$(( devices / 2 ))
    moved_pid=$(awk -v d="$moved" '$1 == d { print $2 }' "$work/pids")
    ip -n "$ns-d$moved" addr del "$(addr_of "$moved")/16" dev eth0
    ip -n "$ns-d$moved" addr add 10.77.254.1/16 brd + dev eth0
    sed -i "s/^$(addr_of "$moved") /10.77.254.1 /" "$work/expected"
    round "device $moved moved to 10.77.254.1"
    any_alive "$moved_pid" || fail "device $moved: the daemon did not outlive its address change"
}

# A device's interface goes away, and the device is missing; it comes back, and so does it.
device_missing_while_its_interface_is_gone() {
    gone=$(( devices / 3 + 1 ))
    [ "$gone" -ne "$moved" ] || gone=$(( gone + 1 ))
    gone_pid=$(awk -v d="$gone" '$1 == d { print $2 }' "$work/pids")
    ip -n "$br" link del "d$gone"
    grep -v " $(name_of "$gone")\$" "$work/expected" >"$work/expected.less"
    cp "$work/expected" "$work/expected.all"
    mv "$work/expected.less" "$work/expected"
    round "device $gone's interface gone"
    link_device "$gone"
    mv "$work/expected.all" "$work/expected"
    round "device $gone's interface back"
    any_alive "$gone_pid" || fail "device $gone: the daemon did not outlive its interface"
}

# Nothing was lost on the way in, and no daemon had a lookup fail (a fork refused, say).
nothing_lost_and_only_banners_written() {
    read -r -a udp < <(in_ns "$client" awk '/^Udp: [0-9]/ { print $4, $6 }' /proc/net/snmp)
    echo "client UDP: receive errors ${udp[0]}, receive buffer errors ${udp[1]}"
    [ "${udp[0]}" = 0 ] && [ "${udp[1]}" = 0 ] || fail "replies were dropped at the client"
    for i in $(seq "$devices"); do
        [ "$(cat "$work/d$i/stderr")" = "$start_banner" ] || {
            head -n 5 "$work/d$i/stderr" >&2
            fail "device $i: the daemon wrote more than its start banner"
        }
    done
}

declare options  # set by sandbox_suite
sandbox_suite options... -- "$@"
options_read "${options[@]}"
pid_max=$fleet_pid_max
daemon=$PELLSORN_DAEMON
probe=$PELLSORN_PROBE
sandbox_run=$PELLSORN_SANDBOX_RUN
# The probe client listens this long, its three probes a third of it apart. A probe costs the
# machine a pipeline a device, about 8 ms of a CPU each, and the fleet shares the machine's
# CPUs where real devices have one each: the probes are at least twice as far apart as one
# probe's pipelines take to run, so that the next probe's never run beside them. The last
# reply comes after about 0.2 s on 15 CPUs (a wait of 3 s) and 1.3 s on 2 (6 s).
# PELLSORN_TIME_SCALE stretches the wait, as it stretches the harness's.
wait_ms=$(awk -v s="${PELLSORN_TIME_SCALE:-1}" -v n="$devices" -v c="$(nproc)" \
    'BEGIN { w = 48 * n / c; if (w < 3000) w = 3000; if (s > 1) w *= s; print int(w) }')
broadcast=10.77.255.255
# ip keeps the names of its namespaces under /run/netns: a private /run keeps them, and every
# namespace bound there, inside this test.
private_run
work=$(mktemp -d /tmp/pellsorn-fleet.XXXXXX)
ns=pf$run_id            # prefix of every namespace name of this run
br=$ns-br               # the bridge's namespace
client=$ns-c            # the client's
namespaces=()
started=$EPOCHREALTIME
trap 'cleanup $?' EXIT

echo "fleet: $devices devices, $rounds rounds, probe wait $wait_ms ms, $(nproc) CPUs"
fleet_linked
daemons_started
every_device_answers
receive_buffer_seen
plain_rounds_right
moved_device_answers_from_its_new_address
device_missing_while_its_interface_is_gone
nothing_lost_and_only_banners_written
sorted=$(printf '%s\n' "${round_times[@]}" | sort -n)
echo "last reply over $(( rounds + 3 )) rounds: min $(head -n 1 <<<"$sorted") ms," \
    "median $(sed -n "$(( (${#round_times[@]} + 1) / 2 ))p" <<<"$sorted") ms, max $(tail -n 1 <<<"$sorted") ms"
echo "fleet: all rounds right in $(ms_since "$started") ms before teardown"
