# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# shellcheck shell=bash
# tests/guest.sh - what the two suites that boot a machine under qemu-system share (device.sh,
# debian_device.sh): its network card in the suite's namespace, its boot, and the probes the
# build machine's client sends it. Sourced after tests/lib.sh, whose guest_read, guest and
# guest_ok drive the guest's command channel, and whose fail shows the guest's console
# ($guest_console) and qemu's standard error ($qemu_err).

# guest_network HOST_ADDR/PREFIX GUEST_ADDR BROADCAST: the guest's card, for qemu's -netdev
# in $card: a tap on a bridge of the namespace's own holding HOST_ADDR, so that broadcasts
# reach the guest. Where /dev/net/tun is closed to this user, qemu's user-mode network with
# UDP 7877 forwarded from the loopback, unicast only, the guest at 10.0.2.15 and its replies
# coming back from the loopback address. Sets $guest_addr (the guest's own address), $unicast
# and $broadcast (where probes go; no broadcast: empty) and $seen_as (the replies' sender).
# shellcheck disable=SC2034 # read by the suites that source this file
guest_network() {
    ip link set lo up
    if ip tuntap add dev tap0 mode tap 2>/dev/null; then
        ip link add br0 type bridge
        ip link set tap0 master br0
        ip addr add "$1" brd + dev br0
        ip link set tap0 up
        ip link set br0 up
        guest_addr=$2 unicast=$2 broadcast=$3 seen_as=$2
        card=tap,id=net0,ifname=tap0,script=no,downscript=no
    else
        echo "no tap: /dev/net/tun is closed to this user, the guest is on user-mode networking (unicast only)"
        guest_addr=10.0.2.15 unicast=127.0.0.1 broadcast="" seen_as=127.0.0.1
        # restrict=on would drop the replies: keep it off.
        card=user,id=net0,net=10.0.2.0/24,restrict=off,hostfwd=udp:127.0.0.1:7877-10.0.2.15:7877
    fi
}

# guest_started PID: qemu runs as PID, in $qemu_pid. The pid namespace ends every process when
# the suite's shell ends; qemu goes first, on every way out.
guest_started() {
    qemu_pid=$1
    trap 'kill "$qemu_pid" 2>/dev/null || true' EXIT
}

# guest_booted SECONDS: waits for the command channel's "ready" of a (new) boot, within SECONDS;
# a "fail ..." the guest says on the way ends the suite. Sets $boot_time (seconds).
# shellcheck disable=SC2034,SC2154 # boot_time read by the suites; marker set by guest_read
guest_booted() {
    local began=$SECONDS
    while guest_read $(($1 - (SECONDS - began))); do
        case $marker in
        ready) boot_time=$((SECONDS - began)); return 0 ;;
        fail*) fail "the guest: $marker" ;;
        esac
    done
    kill -0 "$qemu_pid" 2>/dev/null || fail "qemu ended"
    fail "the guest did not come up in $1 s"
}

# guest_memory: qemu's peak resident memory, as "N MB".
guest_memory() {
    awk '/^VmHWM:/ { print int($2 / 1024) " MB" }' "/proc/$qemu_pid/status"
}

# answers NAME [ADDRESS]: a probe to ADDRESS ($unicast unless given) gets exactly the reply
# "$seen_as NAME". The client always waits its whole time, so the first wait is short and each
# next one longer (about 16 s in all): a probe may go before a freshly started daemon has bound
# its port, or the emulated lookup may be slow on a busy machine.
# shellcheck disable=SC2154 # probe, work: the client and the run's folder, set by the suite
answers() {
    local to=${2:-$unicast} reply="" wait_ms
    for wait_ms in 250 500 1000 2000 4000 8000; do
        reply=$("$probe" -t "$wait_ms" "$to" 2>"$work/probe.err") && break
    done
    [ "$reply" = "$seen_as $1" ] || fail "probe to $to: '$reply', not '$seen_as $1' $(cat "$work/probe.err")"
}

# silent: nothing answers a probe to the guest within 2 s.
silent() {
    local reply
    # shellcheck disable=SC2154 # probe: set by the suite
    if reply=$("$probe" -t 2000 "$unicast" 2>/dev/null); then fail "a daemon answers: '$reply'"; fi
}
