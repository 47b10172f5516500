#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# tests/probe_network.sh DAEMON PROBE SANDBOX_RUN [EMULATOR...] - the probe client on a host
# with three bridged networks and six daemons: a client namespace with eth1 on br1, eth2 on
# br2 and eth3 on br3; four devices running the real daemon, alpha and bravo on br1, charlie
# and delta on br2, with a second daemon beside alpha's on d1; and golf on br3 alone. It must
# find every device with no default route and with one, keep to the interfaces named, go on
# by the others when one cannot send, print a device with two daemons once and a renamed one
# again, end a unicast probe at its answer, write JSON that Python reads, and still find
# everything when 40% of the probes on one link are lost - which one probe a run does not.
# br3 holds the networks people really have: addresses without a broadcast (/24, /31, /32),
# an alias, a second interface in the same subnet; and the client meets a firewall that
# refuses every second probe, a stateful input filter, a flood, more than 32 interfaces and
# 64 addresses, and -n.
#
# All of it lives in private mount, network and pid namespaces (tests/fleet.sh does the same),
# so nothing outlives the test. PELLSORN_TIME_SCALE stretches the waits. Exit 0: every check
# passed; 1: one failed; 77: no namespaces to be had, or a tool missing (skipped).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/net.sh"

outside_sandbox() {
    need_tools nft python3 conntrack
}

# The devices: namespace, bridge, address, name.
devices=(
    "d1 br1 10.81.1.11 alpha"
    "d2 br1 10.81.1.12 bravo"
    "d3 br2 10.81.2.13 charlie"
    "d4 br2 10.81.2.14 delta"
)

networks_built() {
    add_ns "$net"
    for b in br1 br2 br3; do
        ip -n "$net" link add "$b" type bridge
        ip -n "$net" link set "$b" addrgenmode none
        ip -n "$net" link set "$b" up
    done
    add_ns "$client"
    ip -n "$client" link set lo up
    plug "$client" c1 br1 eth1 10.81.1.1/24
    plug "$client" c2 br2 eth2 10.81.2.1/24
    # eth3 gets its addresses row by row, below.
    plug "$client" c3 br3 eth3
}

devices_started() {
    for d in "${devices[@]}"; do
        read -r n bridge addr name <<<"$d"
        add_ns "$ns-$n"
        plug "$ns-$n" "$n" "$bridge" eth0 "$addr/24"
        set_name "$n" "$name"
        start_daemon "$n"
        address_of[$name]=$addr
    done
    # Address reuse: a second daemon on d1 answers every probe as well.
    start_daemon d1
    # golf, on br3 alone, in a network of its own and in eth1's subnet; eth3 has no address yet,
    # so the runs above and below do not see it.
    add_ns "$ns-d5"
    plug "$ns-d5" d5 br3 eth0 10.81.5.15/24
    ip -n "$ns-d5" addr add 10.81.1.15/24 dev eth0
    set_name d5 golf
    start_daemon d5
    address_of[golf]=10.81.5.15
    echo "namespaces, links and 6 daemons: $(ms_since "$started") ms"
    all=$(printed alpha bravo charlie delta)
}

# Every daemon answers before the checks begin, d1's two among them; unicast probes end at
# the answer. Two daemons on d1 answer every probe: the rows want alpha once.
devices_answer() {
    local d addrs=()
    for d in "${devices[@]}"; do
        read -r _ _ addr _ <<<"$d"
        addrs+=("$addr")
    done
    every_daemon_answers "${addrs[@]}"
    [ "$(in_ns "$ns-d1" ss -u -a -n 'sport = :7877' | grep -c 7877)" -eq 2 ] ||
        check_failed "d1 does not have its two daemons"
    echo "all daemons answer: $(ms_since "$started") ms"
}

# With no default route: every device found once, alpha too with its two daemons; -i keeps to
# the interfaces named.
found_on_every_network() {
    check_rows \
        "no default route||0|alpha bravo charlie delta||a device missed, or alpha printed twice" \
        "limited broadcast, no route|255.255.255.255|3||send to 255.255.255.255: Network is unreachable|a failed send counted as silence" \
        "-i eth2|-i eth2|0|charlie delta||-i ignored" \
        "-i eth1 -i nosuch|-i eth1 -i nosuch|0|alpha bravo|interface nosuch: no such interface, not probed|an unusable interface ends the run, or goes unsaid" \
        "-i nosuch|-i nosuch|3||interface nosuch: no such interface|nothing to probe counted as silence" \
        "unicast to nobody|10.81.1.99|1||no reply from 10.81.1.99 within $wait_ms ms|silence counted as success" \
        "directed broadcast|10.81.2.255|0|charlie delta||an explicit broadcast address no longer works"
}

# A default route by eth1: the limited broadcast now leaves there only; the interfaces'
# directed broadcasts still find all.
found_with_a_default_route() {
    ip -n "$client" route add default via 10.81.1.254 dev eth1
    check_rows \
        "default route||0|alpha bravo charlie delta||devices off the default route's interface missed" \
        "limited broadcast, default route|255.255.255.255|0|alpha bravo||the limited broadcast taken for every interface's"
    echo "found with and without a default route: $(ms_since "$started") ms"
}

# refuse IFACES: the client's own firewall refuses its probes out of IFACES (nft's set
# elements), and sendmsg fails with EPERM.
refuse() {
    nft_rules "$client" "refuse $1" <<EOF
table inet refuse {
    chain out {
        type filter hook output priority 0;
        oifname { $1 } udp dport 7877 drop
    }
}
EOF
}

# Sends refused by the client's own firewall: on eth2 alone, the run goes on by eth1; on both,
# no probe left, status 3.
refused_sends_leave_out_their_interface() {
    refuse eth2
    check_rows \
        "sends on eth2 refused||0|alpha bravo|send to 10.81.2.255 on eth2: Operation not permitted|one failed interface ends the run, or goes unsaid"
    # Nobody at port 9: the closing message names only what was probed, not the refused eth2.
    in_ns "$client" nft add rule inet refuse out oifname eth2 udp dport 9 drop
    check_rows \
        "sends on eth2 refused, nobody answers|-p 9|1||no reply within $wait_ms ms on 10.81.1.255 on eth1|a target never probed named as probed, or silence as success"
    grep -q 'on eth2$' "$work/err" && check_failed "nobody answers: '$(cat "$work/err")' names eth2, which sent nothing"
    in_ns "$client" nft delete table inet refuse
    refuse "eth1, eth2"
    check_rows \
        "sends on both refused||3||send to 10.81.1.255 on eth1: Operation not permitted|every send failing counted as silence"
    in_ns "$client" nft delete table inet refuse
}

# Every second probe out of eth2 refused (EPERM): the refused ones are skipped, the others
# find the devices, and the error is said once.
every_second_send_refused_said_once() {
    nft_rules "$client" "every second send refused" <<EOF
table inet halfrefuse {
    chain out {
        type filter hook output priority 0;
        oifname eth2 udp dport 7877 numgen inc mod 2 == 0 drop
    }
}
EOF
    check_rows \
        "every second send on eth2 refused||0|alpha bravo charlie delta|send to 10.81.2.255 on eth2: Operation not permitted|one failed send gives the interface up"
    [ "$(grep -c 'Operation not permitted' "$work/err")" -eq 1 ] ||
        check_failed "refused sends: '$(cat "$work/err")': the same error said at every probe"
    in_ns "$client" nft delete table inet halfrefuse
}

# eth3_rows ROW...: rows as check_rows has them, with eth3's addresses (';' between them) in
# the second field, set for the row alone. golf answers on br3 only.
eth3_rows() {
    local row title addrs rest a
    for row in "$@"; do
        IFS='|' read -r title addrs rest <<<"$row"
        IFS=';' read -ra a <<<"$addrs"
        for addr in "${a[@]}"; do
            # shellcheck disable=SC2086 # an address and its options
            ip -n "$client" addr add $addr dev eth3
        done
        check_rows "$title|$rest"
        ip -n "$client" addr flush dev eth3
    done
}

# The networks people really have, on br3: eth3's addresses set row by row.
networks_without_broadcast_found() {
    eth3_rows \
        "/24 without broadcast|10.81.5.1/24|-v -i eth3|0|golf|probe 1 of 3 to 10.81.5.255 on eth3|the host's own address probed, not the network's broadcast" \
        "/24 without broadcast, every interface|10.81.5.1/24||0|alpha bravo charlie delta golf||a network without broadcast set left out of the default run" \
        "/31|10.81.5.2/31|-v -i eth3|0|golf|probe 1 of 3 to 255.255.255.255 on eth3|a /31 probed at its own address, or at the other end" \
        "/32|10.81.5.1/32|-v -i eth3|0|golf|probe 1 of 3 to 255.255.255.255 on eth3|a /32 probed at the host's own address" \
        "alias|10.81.3.1/24 brd +;10.81.5.1/24 brd + label eth3:1|-i eth3|0|golf||-i leaves out the interface's alias addresses" \
        "same subnet, -i IFACE ADDRESS|10.81.1.5/24 brd +|-i eth3 10.81.1.15|0|golf@10.81.1.15||-i with an address refused, or its probe left by routing (eth1)"
}

# More than 32 interfaces named with -i, and more than 64 addresses: 40 veth
# pairs, each with two networks on one end, all named, all probed, the devices still found.
more_than_32_interfaces_and_64_addresses_probed() {
    for m in $(seq 40); do
        echo "link add m$m type veth peer name m${m}p"
        echo "link set m${m}p up"
        echo "link set m$m up"
        echo "addr add 10.90.$m.1/24 brd + dev m$m"
        echo "addr add 10.91.$m.1/24 brd + dev m$m"
    done | ip -n "$client" -batch -
    many=$(for m in $(seq 40); do printf -- '-i m%s ' "$m"; done)
    check_rows \
        "42 interfaces named|$many -i eth1 -i eth2 -v|0|alpha bravo charlie delta|probe 1 of 3 to 10.91.40.255 on m40|-i refused past 32, or addresses past 64 cut" \
        "82 interface addresses||0|alpha bravo charlie delta||addresses past 64 cut"
    [ "$(grep -c 'to 10.9[01]\.[0-9]*\.255 on m' "$work/err")" -eq 0 ] && ! grep -q 'not probed' "$work/err" ||
        check_failed "82 addresses: $(grep 'not probed' "$work/err")"
    probe -t "$wait_ms" -v
    [ "$(grep -c '^pellsorn-probe: probe 1 of 3 to' "$work/err")" -eq 82 ] ||
        check_failed "82 addresses: $(grep -c '^pellsorn-probe: probe 1 of 3 to' "$work/err") probed in a round"
    for m in $(seq 40); do echo "link del m$m"; done | ip -n "$client" -batch -
}

# A unicast probe answered from another address: d4 also has 10.81.2.24, and its replies from
# there leave with its first address instead (a rule in d4 rewrites their source, as a
# device's NAT would). The answer is printed, but 10.81.2.24 did not answer.
reply_from_another_address_not_taken() {
    ip -n "$ns-d4" addr add 10.81.2.24/24 dev eth0
    # Rewriting a packet's address is refused to the root of a user namespace (an ordinary user's
    # run): these two rows then say so and are left out.
    if in_ns "$ns-d4" nft -f - 2>"$work/nft.err" <<'EOF'
table ip elsewhere {
    chain out {
        type filter hook output priority 0;
        ip saddr 10.81.2.24 udp sport 7877 ip saddr set 10.81.2.14
    }
}
EOF
    then
        check_rows \
            "answered from another address|10.81.2.24|1|delta|no reply from 10.81.2.24 within $wait_ms ms (other addresses answered)|a reply from anyone ends a unicast run as success" \
            "answered from another address, -v|-v 10.81.2.24|1|delta|reply from 10.81.2.14, not from 10.81.2.24|a reply from another address goes unsaid with -v"
        in_ns "$ns-d4" nft delete table ip elsewhere
    elif grep -q '^ *0 *0 *4294967295$' /proc/self/uid_map; then  # the machine's own root
        check_failed "answered from another address: nft refused the rewriting rule: $(cat "$work/nft.err")"
    else
        echo "answered from another address: left out, the kernel refuses nft's address rewriting in a user namespace"
    fi
    ip -n "$ns-d4" addr del 10.81.2.24/24 dev eth0
}

# The stateful input filter of most desktops: connection tracking cannot match a broadcast's
# replies to it, a unicast's it can; a fixed source port, or the devices' port as the
# replies' source, let them in by a rule.
stateful_filter_lets_in_what_the_manual_says() {
    nft_rules "$client" "stateful filter" <<EOF
table inet stateful {
    chain in {
        type filter hook input priority 0; policy drop;
        ct state established,related accept
        iifname lo accept
    }
}
EOF
    # As for firewall(): no earlier run's state lets the broadcast's replies in.
    conntrack_emptied
    check_rows \
        "stateful filter, broadcast||1||no reply within|the manual's account of a stateful filter is wrong" \
        "stateful filter, unicast|10.81.1.12|0|bravo||a unicast probe's answer dropped"
    in_ns "$client" nft add rule inet stateful in udp dport 40123 accept
    check_rows \
        "stateful filter, --source-port allowed|--source-port 40123|0|alpha bravo charlie delta||--source-port missing, or not bound"
    in_ns "$client" nft flush chain inet stateful in
    in_ns "$client" nft add rule inet stateful in ct state established,related accept
    in_ns "$client" nft add rule inet stateful in udp sport 7877 accept
    check_rows \
        "stateful filter, devices' port allowed||0|alpha bravo charlie delta||replies from port 7877 not let in by the rule the manual gives"
    in_ns "$client" nft delete table inet stateful
}

# recipe WORDS: the manual's one FIREWALLS command line that holds WORDS, as it renders
# (without its prompt); a line that begins with "nft " is itself.
recipe() {
    local lines
    case $1 in nft\ *) echo "$1"; return ;; esac
    lines=$(sed -n '/^\.Sh FIREWALLS/,/^\.Sh EXAMPLES/p' "$manual" |
        sed -n -e 's/\\-/-/g' -e 's/\\&//g' -e 's/^\(\.Dl \)\{0,1\}# //p' | grep -F -- "$1")
    [ "$(grep -c . <<<"$lines")" -eq 1 ] || fail "the manual's FIREWALLS has not one recipe with '$1': $lines"
    echo "$lines"
}

# firewall RULES: the input chain of Debian's /etc/nftables.conf, with RULES (a stateful
# filter's), in place: nft's status and the chain's rules as nft lists them again. Connection
# tracking starts empty: a unicast run's answer lives in it as established for 30 s, and a
# later run that the kernel gives the same source port again would find its replies let in
# past the drop, by the state of a probe it never sent.
firewall() {
    local listed rule rules words
    nft_rules "$client" "firewall '$1'" <<EOF
table inet filter {
    chain input {
        type filter hook input priority filter; policy accept;
        $1
    }
}
EOF
    listed=$(in_ns "$client" nft list chain inet filter input | tr -d '"') || fail "firewall '$1': no chain to list"
    IFS=';' read -ra rules <<<"$1"
    for rule in "${rules[@]}"; do
        read -ra words <<<"$rule"  # its words, as nft lists them (a counter's figures after it)
        rule=${words[*]}
        [ -z "$rule" ] || grep -qF -- "${rule% drop}" <<<"$listed" ||
            fail "firewall: the rule '$rule' is not in place:"$'\n'"$listed"
    done
    conntrack_emptied
}

# conntrack_emptied: the client's connection tracking holds nothing of the runs before.
conntrack_emptied() {
    in_ns "$client" conntrack -F 2>"$work/conntrack.err" || fail "conntrack -F: $(cat "$work/conntrack.err")"
}

# firewall_state: what a failing firewall row saw: the client's ruleset with its counters, and
# what connection tracking holds of port 7877.
firewall_state() {
    echo "-- the client's ruleset:"
    in_ns "$client" nft list ruleset
    echo "-- connection tracking, port 7877:"
    in_ns "$client" conntrack -L -p udp --orig-port-dst 7877 2>&1 || :
    in_ns "$client" conntrack -L -p udp --orig-port-src 7877 2>&1 || :
}

# Rows: title | recipes, by words of each (';' between them) | client arguments | status |
# devices | the fault it would catch.
firewall_rows() {
    local row title recipes args want_rc names fault words w before chain
    for row in "$@"; do
        IFS='|' read -r title recipes args want_rc names fault <<<"$row"
        firewall "ct state established,related accept; iifname lo accept; counter drop"
        IFS=';' read -ra words <<<"$recipes"
        for w in "${words[@]}"; do
            in_ns "$client" sh -c "$(recipe "$w")" || check_failed "$title: '$(recipe "$w")' failed"
        done
        # The drop the row is about is still there, behind what the recipes added. Read whole,
        # not piped into grep -q: under pipefail nft writing on after the match would count.
        chain=$(in_ns "$client" nft list chain inet filter input)
        grep -q 'counter packets [0-9]* bytes [0-9]* drop' <<<"$chain" ||
            check_failed "$title: the drop is gone: $(in_ns "$client" nft list ruleset)"
        before=$failures
        # shellcheck disable=SC2086 # the arguments and names are words
        probe -t "$wait_ms" $args
        # shellcheck disable=SC2086
        expect "$title ($fault)" "$want_rc" "$(printed $names)"
        [ "$failures" -eq "$before" ] || firewall_state >&2
        in_ns "$client" nft delete table inet filter
        in_ns "$client" nft delete table inet pellsorn 2>/dev/null || true
    done
}

# The manual's FIREWALLS recipes, run as a reader pastes them, against a firewall with an
# explicit drop at the end of its input chain, in the table inet filter the recipes name.
manual_firewall_recipes_let_the_replies_in() {
    manual=$(dirname "$0")/../man/pellsorn-probe.1
    firewall ""
    # Read whole, not piped into grep -q: under pipefail nft writing on after the match
    # would count as a failure.
    local chains listed=0
    chains=$(in_ns "$client" sh -c "$(recipe "list chains")" 2>&1) || listed=$?
    [ "$listed" -eq 0 ] && grep -q "hook input" <<<"$chains" ||
        check_failed "the manual's way to find the input chain does not show it: status $listed, $chains"
    in_ns "$client" nft delete table inet filter
    firewall_rows \
        "explicit drop||-i eth1|1||replies to a broadcast let in past a stateful filter's drop" \
        "explicit drop, a rule appended after it|nft add rule inet filter input udp sport 7877 accept||1||a rule after the drop lets the replies in, and the manual's warning is wrong" \
        "explicit drop, the manual's nft insert|insert rule inet filter input udp sport 7877||0|alpha bravo charlie delta|the manual's nft recipe lands after the drop" \
        "explicit drop, a table of its own|add table inet pellsorn;add chain inet pellsorn;add rule inet pellsorn||1||the manual's caveat untrue: an accept in one table passes another's drop" \
        "explicit drop, unicast||10.81.1.12|0|bravo|a unicast probe's answer needs a rule, which the manual says it does not" \
        "explicit drop, the manual's fixed source port|dport 40123|-s 40123|0|alpha bravo charlie delta|the manual's --source-port recipe does not let the replies in"
}

# -n: the run ends as soon as that many devices answered, however long the wait; with more
# than there are it waits to the end and says how many came.
count_ends_the_run() {
    from=$EPOCHREALTIME
    rc=0
    timeout $(( 30 * scale )) nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -t 600000 -n 4 \
        >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] && [ "$(sort "$work/out")" = "$all" ] ||
        check_failed "-n 4: status $rc, '$(cat "$work/out")': it waits the whole time after the fourth device"
    echo "-n 4 with a 600 s wait ended after $(ms_since "$from") ms"
    check_rows \
        "-n past the devices|-n 5|1|alpha bravo charlie delta|4 of 5 devices answered within $wait_ms ms|fewer devices than asked for counted as success"
}

# A flood from a foreign responder on br1: from the first probe on it sends datagrams, replies
# and others, as fast as it can for 5 s. The run must still end at its wait, with its probes
# on schedule; the responder notes when each probe arrived.
flood_does_not_hold_up_the_run() {
    add_ns "$ns-f"
    plug "$ns-f" f br1 eth0 10.81.1.66/24
    flood_wait=$(( 900 * scale ))
    ip netns exec "$ns-f" python3 - "$work/flood" <<'PY' &
import os, signal, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 7877))
s.settimeout(30)
out = open(sys.argv[1], "a")
def flood(worker, peer):
    f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    f.connect(peer)
    # Replies under ever new names, each of which is printed, and datagrams that are none.
    names = [b"name:flood-%d-%d" % (worker, i) for i in range(10000)]
    datagrams = [d for name in names for d in (name, b"noise")]
    sent, end = 0, time.monotonic() + 5
    while time.monotonic() < end and sent < 10000000:
        for d in datagrams[sent % len(datagrams):][:100]:
            try:
                f.send(d)
            except OSError:
                pass
        sent += 100
        if sent % 20000 == 0:
            print("sent", worker, sent, time.monotonic(), file=out, flush=True)
    os._exit(0)
workers = []
def stop(*_):
    for pid in workers:
        os.kill(pid, signal.SIGKILL)
    os._exit(0)
signal.signal(signal.SIGTERM, stop)
try:
    while True:
        data, peer = s.recvfrom(256)
        print("probe", time.monotonic(), file=out, flush=True)
        # At the first probe: three flooders, as Python alone is slow; no more, so that the
        # suites running beside this one keep their CPUs.
        for worker in range(0 if workers else 3):
            pid = os.fork()
            if pid == 0:
                flood(worker, peer)
            workers.append(pid)
except socket.timeout:
    stop()
PY
    flooder=$!
    for tries in $(seq 100); do
        ip netns exec "$ns-f" ss -u -l -n 'sport = :7877' | grep -q 7877 && break
        [ "$tries" -lt 100 ] || check_failed "flood: the responder never listened"
        sleep 0.05
    done
    probe -t "$flood_wait" -i eth1
    took=$probe_ms
    grep -v '^10\.81\.1\.66 flood-' "$work/sorted" >"$work/devices" || true
    [ "$rc" -eq 0 ] && [ "$(cat "$work/devices")" = "$(printed alpha bravo)" ] && grep -q '^10\.81\.1\.66 flood-' "$work/sorted" ||
        check_failed "flood: status $rc, devices $(cat "$work/devices"), $(grep -c flood- "$work/sorted") flood lines"
    python3 - "$work/flood" "$flood_wait" "$took" "$scale" <<'PY' || check_failed "flood: $(cat "$work/flood"), run of $took ms"
import sys
lines = open(sys.argv[1]).read().split()
wait, took, scale = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
probes = [float(lines[i + 1]) * 1000 for i, w in enumerate(lines) if w == "probe"]
during = {}
for i, w in enumerate(lines):
    if w == "sent" and float(lines[i + 3]) * 1000 < probes[0] + wait:
        during[lines[i + 1]] = int(lines[i + 2])
print("flood: %d datagrams sent during the wait by %d processes" % (sum(during.values()), len(during)))
gaps = [round(b - a) for a, b in zip(probes, probes[1:])]
print("flood: probes %s ms apart (wanted %d), the run took %d ms of a %d ms wait"
      % (gaps, wait // 3, took, wait))
assert len(probes) == 3, "probes lost in the flood"
assert all(abs(g - wait / 3) < wait / 6 for g in gaps), "probes late while replies pour in"
# The client's start and a namespace entry add some ms; the bound is far from 5 s.
assert took < wait + 400 * scale, "the run outlasted its wait"
PY
    kill "$flooder" 2>/dev/null || true
    wait "$flooder" 2>/dev/null || true
}

# A unicast probe ends at the answer: a wait of ten minutes, bounded far below.
unicast_ends_at_the_answer() {
    from=$EPOCHREALTIME
    rc=0
    timeout $(( 30 * scale )) nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -t 600000 10.81.1.12 \
        >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] && [ "$(cat "$work/out")" = "10.81.1.12 bravo" ] ||
        check_failed "unicast: status $rc, '$(cat "$work/out")': it waits the whole time after the answer"
    echo "unicast probe with a 600 s wait answered and ended after $(ms_since "$from") ms"
}

# JSON: one object a line, the fields and their types, each device's interface and MAC (its
# eth0's, from the client's neighbour table); with -v the MAC is the column after the
# interface.
json_and_verbose_name_the_mac() {
    macs=$(for d in "${devices[@]}"; do
        read -r n _ addr _ <<<"$d"
        echo "$addr $(ip -n "$ns-$n" -br link show eth0 | awk '{ print $3 }')"
    done)
    # The kernel's neighbour table is one for every namespace of the machine: with the
    # entries of the suites beside this one, its collector drops an entry unused for a minute,
    # and a device that still knows the client's MAC answers without asking for it again. A
    # unicast probe to each makes the client resolve it afresh.
    local addr _
    while read -r addr _; do
        in_ns "$client" "${emulator[@]}" "$probe" -t "$wait_ms" "$addr" >/dev/null 2>&1 || :
    done <<<"$macs"
    probe -j -t "$wait_ms"
    python3 - "$work/out" "$wait_ms" "$macs" <<'PY' || check_failed "--json output: $(cat "$work/out") (MACs: $macs)"
import json, sys
macs = dict(line.split() for line in sys.argv[3].splitlines())
want = {"10.81.1.11": ("alpha", "eth1"), "10.81.1.12": ("bravo", "eth1"),
        "10.81.2.13": ("charlie", "eth2"), "10.81.2.14": ("delta", "eth2")}
got = {}
lines = open(sys.argv[1]).readlines()
assert len(lines) == 4, lines
for line in lines:
    o = json.loads(line)
    assert list(o) == ["address", "name", "interface", "mac", "ms"], o
    assert isinstance(o["ms"], (int, float)) and 0 <= o["ms"] <= int(sys.argv[2]), o
    assert o["mac"] == macs[o["address"]], ("the MAC is not the device's", o)
    got[o["address"]] = (o["name"], o["interface"])
assert got == want, got
PY
    probe -v -t "$wait_ms"
    while read -r addr mac; do
        grep -qE "^${addr//./\\.} [a-z]+ eth[12] $mac [0-9]+\.[0-9] ms\$" "$work/out" ||
            check_failed "-v: $addr is not printed with its MAC $mac after the interface: $(cat "$work/out")"
    done <<<"$macs"
}

# A renamed device, and renamed back: each time its name differs from the one printed last
# for its address, the run prints it again (delta, echo, delta); charlie once.
renamed_device_printed_again() {
    rename_wait=$(( 3000 * scale ))
    in_ns "$client" "${emulator[@]}" "$probe" -t "$rename_wait" -r 6 -i eth2 >"$work/renamed" 2>&1 &
    probing=$!
    await_lines "$work/renamed" 1 "10.81.2.14 delta" "$probing"
    set_name d4 echo
    await_lines "$work/renamed" 1 "10.81.2.14 echo" "$probing"
    set_name d4 delta
    wait "$probing" || true
    [ "$(grep 10.81.2.14 "$work/renamed" | cut -d ' ' -f 2 | tr '\n' ' ')" = "delta echo delta " ] &&
        [ "$(grep -c 10.81.2.13 "$work/renamed")" -eq 1 ] ||
        check_failed "rename A, B, A: printed"$'\n'"$(cat "$work/renamed")"
}

lossy_round() {  # ARGS...: one run; prints how many devices it found
    probe -t "$wait_ms" "$@"
    comm -12 "$work/sorted" <(echo "$all") | wc -l
}

# 40% of the probes into br2 lost: of each three in a row, two are dropped with a chance of
# 3 in 5 each and one always passes, so that the default three probes a run always get one
# through and the test cannot fail by chance.
lossy_link_found_with_three_probes() {
    nft_rules "$net" "lossy link" <<EOF
table netdev lossy {
    chain probes {
        type filter hook ingress device c2 priority 0;
        udp dport 7877 counter numgen inc mod 3 != 0 numgen random mod 5 < 3 counter drop
    }
}
EOF
    found_default=()
    for _ in $(seq 8); do
        found_default+=("$(lossy_round)")
        [ "$(cat "$work/sorted")" = "$all" ] || check_failed "lossy link, 3 probes: found"$'\n'"$(cat "$work/out")"
    done
    # One probe a run: misses the link's devices in about two runs of five; 30 runs at most.
    found_one=()
    missed=0
    for r in $(seq 30); do
        found_one+=("$(lossy_round -r 1)")
        [ "${found_one[-1]}" -eq 4 ] || missed=$((missed + 1))
        [ "$r" -lt 8 ] || [ "$missed" -eq 0 ] || break
    done
    [ "$missed" -gt 0 ] || check_failed "lossy link, 1 probe: every device found in all ${#found_one[@]} runs; the loss is not there"
    read -r total dropped < <(ip netns exec "$net" nft list table netdev lossy |
        sed -n 's/.*counter packets \([0-9]*\).*counter packets \([0-9]*\).*/\1 \2/p')
    echo "lossy link: $dropped of $total probes into br2 dropped"
    echo "lossy link, 3 probes: found ${found_default[*]} (of 4, per run)"
    echo "lossy link, 1 probe:  found ${found_one[*]} (of 4, per run)"
}

daemons_wrote_only_their_banner() {
    for d in "${devices[@]}"; do
        read -r n _ <<<"$d"
        ! grep -vxF "$start_banner" "$work/$n/stderr" >"$work/more" ||
            check_failed "$n: the daemon wrote more than its start banner: $(head -n 5 "$work/more")"
    done
}

declare daemon probe sandbox_run emulator  # set by sandbox_suite
sandbox_suite daemon probe sandbox_run emulator... -- "$@"
# nft lives in sbin, which an ordinary user's PATH lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
scale=${PELLSORN_TIME_SCALE:-1}
# The wait of one probing run: long enough for every reply, natively and under qemu.
wait_ms=$(( 600 * scale ))
private_run
work=$(mktemp -d /tmp/pellsorn-probe-net.XXXXXX)
ns=pn$run_id
net=$ns-net     # the three bridges
client=$ns-c
started=$EPOCHREALTIME
# Pid 1 of the namespace: every other process in it, the daemons included, ends with the run.
end_sandbox_on_exit "$work"

networks_built
devices_started
devices_answer
found_on_every_network
found_with_a_default_route
refused_sends_leave_out_their_interface
every_second_send_refused_said_once
networks_without_broadcast_found
more_than_32_interfaces_and_64_addresses_probed
reply_from_another_address_not_taken
stateful_filter_lets_in_what_the_manual_says
manual_firewall_recipes_let_the_replies_in
count_ends_the_run
flood_does_not_hold_up_the_run
unicast_ends_at_the_answer
json_and_verbose_name_the_mac
renamed_device_printed_again
lossy_link_found_with_three_probes
daemons_wrote_only_their_banner
# shellcheck disable=SC2154 # failures: counted by check_failed (tests/lib.sh)
echo "probe network: $failures failed, $(ms_since "$started") ms"
checks_done
