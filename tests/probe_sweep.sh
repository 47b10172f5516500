#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# tests/probe_sweep.sh DAEMON PROBE SANDBOX_RUN [EMULATOR...] - the client for what people do
# with it beyond one snapshot: one device by name (-N), devices coming and going (-W), a
# routed network swept address by address at a bounded rate, a remote network's broadcast
# (-b), a device that answers late, a device with an address of another network (-L), and
# interfaces left out by pattern (-x).
#
# A client namespace with eth1 on a LAN (br1), eth3 on a second one (br3) and a bridge of its
# own (brx0, as docker makes), and a router from br1 to a routed network (br2). Real daemons:
# alpha and bravo on br1, delta and echo behind the router, twin on br1 and br3 at once.
# Stand-ins written here: a device that answers 2.5 s late, and one with an address of another
# network that answers by limited broadcast. All of it in private mount, network and pid
# namespaces. PELLSORN_TIME_SCALE stretches the waits. Exit 0: every check passed; 1: one
# failed; 77: no namespaces, or a tool missing (skipped).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/net.sh"

outside_sandbox() {
    need_tools nft python3 sysctl
}

# link NS IFACE BRIDGE ADDRESS...: plug, the bridge's end named by a count.
link() {
    local n=$1 iface=$2 bridge=$3
    shift 3
    plug "$n" "p$((++ports))" "$bridge" "$iface" "$@"
    # Replies from another network must reach the client's socket (the kernel's reverse-path
    # filter would drop them before the client saw them), and probes the stand-ins.
    in_ns "$n" sysctl -qw net.ipv4.conf.all.rp_filter=0 "net.ipv4.conf.$iface.rp_filter=0"
}

networks_built() {
    ports=0
    add_ns "$net"
    for b in br1 br2 br3; do
        ip -n "$net" link add "$b" type bridge
        ip -n "$net" link set "$b" up
    done
    add_ns "$client"
    ip -n "$client" link set lo up
    link "$client" eth1 br1 10.82.1.1/24
    link "$client" eth3 br3 10.82.3.1/24
    ip -n "$client" route add default via 10.82.1.254
    # A bridge of the client's own with a port, so that it has a carrier and is probed.
    ip -n "$client" -batch - <<'EOF'
link add brx0 type bridge
link add vx0 type veth peer name vx0p
link set vx0 master brx0
link set vx0p up
link set vx0 up
link set brx0 up
addr add 10.82.9.1/24 brd + dev brx0
EOF
    add_ns "$router"
    link "$router" eth0 br1 10.82.1.254/24
    link "$router" eth1 br2 10.82.2.254/24
    in_ns "$router" sysctl -qw net.ipv4.ip_forward=1
}

# device NAME BRIDGE ADDRESS [ROUTER]: a namespace with the real daemon named NAME.
device() {
    add_ns "$ns-$1"
    link "$ns-$1" eth0 "$2" "$3/24"
    [ -z "${4-}" ] || ip -n "$ns-$1" route add default via "$4"
    set_name "$1" "$1"
    start_daemon "$1"
    address_of[$1]=$3
}

devices_started() {
    device alpha br1 10.82.1.11
    device bravo br1 10.82.1.12
    device delta br2 10.82.2.13 10.82.2.254
    device echo br2 10.82.2.14 10.82.2.254
    device twin br1 10.82.1.21
    link "$ns-twin" eth1 br3 10.82.3.21/24
}

# -N: the address alone, at the first answer by that name; nobody by the name: status 1 and
# the message; twin answers on both LANs and still gives one line, and with --unique the
# whole wait and status 5.
name_gives_one_address_at_the_answer() {
    check_rows \
        "-N alpha|-N alpha|0|10.82.1.11||the name's device not printed as its address alone" \
        "-N nobody|-N nobody|1||pellsorn-probe: no device named nobody answered within $wait_ms ms|an absent name gives status 0, or prints something" \
        "-N alph|-N alph|1||no device named alph|a name matched by its beginning" \
        "twin without -N|-i eth1 -i eth3|0|alpha bravo twin twin@10.82.3.21||twin answers from one address only: the next row proves nothing" \
        "-N -v|-v -i eth1 -N nobody|1||10.82.1.11 alpha answered: not the name asked for|other devices not named with -v" \
        "-N -n|-N alpha -n 2|2||-N ends at one device|-N and -n taken together" \
        "--unique without -N|--unique|2||--unique goes with -N|--unique accepted where it does nothing" \
        "-N twin --unique|-i eth1 -i eth3 -N twin --unique|5||2 devices answered by the name twin within $wait_ms ms: 10.82.|two addresses by one name taken as one device" \
        "-N alpha --unique|-N alpha --unique|0|10.82.1.11||the one device by its name not printed at the end"
    [ "$probe_ms" -ge "$wait_ms" ] || check_failed "-N --unique ended after $probe_ms ms, before its wait of $wait_ms ms"
    # An empty name (an unset variable) is no name to find.
    probe -t "$wait_ms" -N ""
    [ "$rc" -eq 2 ] && [ ! -s "$work/out" ] && grep -q 'an empty name' "$work/err" ||
        check_failed "-N '': status $rc, '$(cat "$work/out")', $(cat "$work/err")"
    # twin, on both LANs: one line, of whichever address answered first.
    probe -t "$wait_ms" -i eth1 -i eth3 -N twin
    [ "$rc" -eq 0 ] && grep -qx '10\.82\.[13]\.21' "$work/out" && [ "$(wc -l <"$work/out")" -eq 1 ] ||
        check_failed "-N twin: status $rc, '$(cat "$work/out")': a device with two addresses printed twice, or not at all"
    echo "-N twin on two LANs printed: $(cat "$work/out")"
    probe -t 600000 -N bravo -j
    python3 - "$work/out" <<'PY' || check_failed "-N -j: $(cat "$work/out")"
import json, sys
lines = open(sys.argv[1]).readlines()
assert len(lines) == 1, lines
o = json.loads(lines[0])
assert o["address"] == "10.82.1.12" and o["name"] == "bravo", o
PY
    # A wait of ten minutes, bounded by probe's timeout: the run ends at the answer.
    echo "-N bravo with a 600 s wait ended after $probe_ms ms"
}

# The routed network behind the router, swept: each address by unicast, the network and
# broadcast addresses left out, never more than the rate in any tenth of a second (a limit of
# the rate with a tenth's burst, over which a counter counts), and a run as long as the rate
# says. -r 2: every silent address gets two probes.
routed_network_swept_at_its_rate() {
    rate=250
    in_ns "$router" nft -f - <<EOF
table ip sweep {
    chain forward {
        type filter hook forward priority 0;
        ip daddr 10.82.2.0/24 udp dport 7877 counter
        ip daddr 10.82.2.0/24 udp dport 7877 limit rate over $rate/second burst $((rate / 10)) packets counter
        ip daddr { 10.82.2.0, 10.82.2.255 } udp dport 7877 counter
    }
}
EOF
    probe -t "$wait_ms" -r 2 --rate "$rate" 10.82.2.0/24
    read -r probes over ends < <(in_ns "$router" nft list table ip sweep |
        sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | tr '\n' ' '; echo)
    # 252 silent addresses twice, delta and echo once (they answer before their second probe);
    # the router's own .254 is silent to the probes.
    sends=$(( 252 * 2 + 2 ))
    least=$(( (sends - 1) * 1000 / rate ))
    sort "$work/out" >"$work/sorted"
    [ "$rc" -eq 0 ] && [ "$(cat "$work/sorted")" = $'10.82.2.13 delta\n10.82.2.14 echo' ] ||
        check_failed "sweep: status $rc, '$(cat "$work/out")', stderr $(cat "$work/err")"
    [ "$over" = 0 ] || check_failed "sweep: $over probes over $rate a second (a tenth's burst allowed)"
    [ "$ends" = 0 ] || check_failed "sweep: the network or broadcast address of the /24 probed $ends times"
    [ "$probes" -ge $((sends - 2)) ] && [ "$probes" -le "$sends" ] ||
        check_failed "sweep: $probes probes reached the routed network, not about $sends"
    [ "$probe_ms" -ge "$least" ] || check_failed "sweep: $probe_ms ms, faster than $sends probes at $rate a second ($least ms)"
    [ "$probe_ms" -le $(( least + wait_ms + 5000 * scale )) ] || check_failed "sweep: $probe_ms ms, far past what the rate says"
    grep -q $'\r' "$work/err" && check_failed "sweep: a progress line on a standard error that is no terminal"
    echo "sweep of 10.82.2.0/24 at $rate/s: $probes probes routed, $over over the rate, $probe_ms ms (at least $least)"
    in_ns "$router" nft delete table ip sweep
}

# On a terminal, a sweep says how long it will take, keeps a progress line of the probes sent
# of those planned for over two seconds, removes it at the end and says what it found.
progress_line_on_a_terminal() {
    if command -v script >/dev/null; then
        printf -v command '%q ' nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -t 500 -r 1 --rate 100 10.82.2.0/24
        timeout $(( 60 * scale )) script -qec "$command" /dev/null >"$work/tty" 2>&1 || true
        python3 - "$work/tty" <<'PY' || check_failed "progress on a terminal: $(tr '\r\e' '|^' <"$work/tty" | tail -c 400)"
import re, sys
data = open(sys.argv[1], "rb").read()
assert b"254 addresses, 1 probe each at 100 a second: about 3 s at most" in data, "no expected duration at the start"
assert re.search(rb"\r[0-9]+/254 probes sent, [0-2] devices? found", data) and b"10.82.2.13 delta" in data, "no progress, or no device"
end = data.rsplit(b"\r\x1b[K", 1)[-1].strip()
assert re.fullmatch(rb"pellsorn-probe: 2 devices found, 254 addresses probed, in [0-9.]+ s", end), "the progress line left at the end, or no summary: %r" % end
PY
    fi
}

# -b: the routed network's broadcast, which the router forwards (bc_forwarding): any device
# behind it counts, and the run ends with status 0.
remote_broadcast_not_taken_for_one_device() {
    in_ns "$router" sysctl -qw net.ipv4.conf.all.bc_forwarding=1 net.ipv4.conf.eth1.bc_forwarding=1 \
        net.ipv4.conf.eth0.bc_forwarding=1
    check_rows \
        "-b routed broadcast|-b 10.82.2.255|0|delta echo||a directed broadcast taken for one device's address" \
        "prefix and range together|10.82.2.13/32 10.82.2.10-14|0|delta echo||an address given twice probed and printed twice, or a range cut" \
        "range, short form|10.82.1.10-12|0|alpha bravo||the last-octet range refused" \
        "sweep of silence|10.82.2.100-110|1||no reply from 10.82.2.100-110 within $wait_ms ms|a silent sweep counted as success"
    in_ns "$router" sysctl -qw net.ipv4.conf.all.bc_forwarding=0
}

# Usage errors of the new options: a status of 2 and the range said.
usage_errors_of_the_sweep_options() {
    check_rows \
        "too many addresses|10.0.0.0/15|2||131070 addresses: at most 65536 in one run|a sweep past the limit accepted" \
        "bad prefix|10.82.2.0/33|2||not an IPv4 prefix: '10.82.2.0/33'|a prefix past /32 accepted" \
        "backward range|10.82.2.9-10.82.2.1|2||not an IPv4 range: '10.82.2.9-10.82.2.1'|a backward range taken as empty, or as wrapping" \
        "--rate 0|--rate 0 10.82.2.13|2||bad value for --rate: '0' (1 to 100000)|a rate of nothing accepted" \
        "--interval 3601|-W --interval 3601|2||bad value for --interval: '3601' (1 to 3600 s|the interval not bounded" \
        "--gone without -W|--gone 3|2||--interval and --gone go with -W|an option that does nothing accepted" \
        "-b not an address|-b 10.82.2|2||not an IPv4 address: '10.82.2'|a bad -b address probed"
}

# A device 2.5 s late under -t 3000: its time is from the first probe (past 2000 ms, not the
# 500 ms since the third), and -v says that devices may answer after the last probe.
late_device_timed_from_its_probe() {
    add_ns "$ns-late"
    link "$ns-late" eth0 br1 10.82.1.40/24
    ip netns exec "$ns-late" python3 - <<'PY' &
import select, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 7877))
due, seen, end = {}, set(), time.monotonic() + 300
while time.monotonic() < end:
    now = time.monotonic()
    for peer, when in list(due.items()):
        if when <= now:
            s.sendto(b"name:late", peer)
            del due[peer]
    left = min(due.values(), default=now + 1) - now
    if select.select([s], [], [], max(left, 0))[0]:
        data, peer = s.recvfrom(256)
        if peer not in seen:  # a run's first probe: answered 2.5 s later, once
            seen.add(peer)
            due[peer] = time.monotonic() + 2.5
PY
    late=$!
    for _ in $(seq 100); do
        ip netns exec "$ns-late" ss -u -l -n 'sport = :7877' | grep -q 7877 && break
        sleep 0.05
    done
    late_ms=$(( 3000 * scale ))
    probe -t "$late_ms" -v 10.82.1.40
    read -r _ _ _ _ ms _ <"$work/out" || true
    [ "$rc" -eq 0 ] && [ "${ms%.*}" -ge 2000 ] 2>/dev/null ||
        check_failed "late device: status $rc, '$(cat "$work/out")': its time measured from a later probe"
    grep -q 'answered after the last probe.*-t' "$work/err" ||
        check_failed "late device: -v does not say that devices may answer after the last probe: $(cat "$work/err")"
    echo "late device: $(cat "$work/out")"
    kill "$late"
}

# -L: a device whose only address is of another network hears the limited broadcast and
# answers by broadcast (it has no route back); found with -L alone, marked off-link.
off_link_device_found_and_marked() {
    add_ns "$ns-stray"
    link "$ns-stray" eth0 br1 192.168.77.20/24
    ip netns exec "$ns-stray" python3 - <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
s.bind(("0.0.0.0", 7877))
s.settimeout(60)
try:
    for _ in range(1000):
        data, peer = s.recvfrom(256)
        s.sendto(b"name:stray", ("255.255.255.255", peer[1]))
except socket.timeout:
    pass
PY
    stray=$!
    address_of[stray]=192.168.77.20
    for _ in $(seq 100); do
        ip netns exec "$ns-stray" ss -u -l -n 'sport = :7877' | grep -q 7877 && break
        sleep 0.05
    done
    check_rows \
        "-L finds off-link|-L -i eth1|0|alpha bravo twin stray||a device of another network missed" \
        "without -L|-i eth1|0|alpha bravo twin||the limited broadcast sent without -L" \
        "-L -v|-L -v -i eth1 -N stray|0|192.168.77.20|probe 1 of 3 to 255.255.255.255 on eth1|-L not pinned to the interface"
    probe -t "$wait_ms" -L -v -i eth1
    grep -q '^192\.168\.77\.20 stray eth1 off-link [0-9a-f:-]* [0-9.]* ms$' "$work/out" && grep -q '^10\.82\.1\.11 alpha eth1 [0-9a-f:]* [0-9.]* ms$' "$work/out" ||
        check_failed "-L -v: off-link not marked, or marked on a device on the link: $(cat "$work/out")"
    probe -t "$wait_ms" -L -j -i eth1
    python3 - "$work/out" <<'PY' || check_failed "-L -j: $(cat "$work/out")"
import json, sys
got = {}
for line in open(sys.argv[1]):
    o = json.loads(line)
    got[o["address"]] = o["on_link"]
assert got == {"10.82.1.11": True, "10.82.1.12": True, "10.82.1.21": True,
               "192.168.77.20": False}, got
PY
}

# -x: the client's own bridge left out by pattern, said with -v; the LANs still probed.
excluded_interfaces_left_out() {
    check_rows \
        "brx0 probed without -x|-v -i eth1 -i brx0|0|alpha bravo twin|probe 1 of 3 to 10.82.9.255 on brx0|the bridge not probed: the next rows prove nothing" \
        "-x 'brx*'|-v -x brx*|0|alpha bravo twin twin@10.82.3.21|interface brx0: left out by -x brx*|-x ignored, or not said" \
        "-x two patterns|-x eth3 -x brx?|0|alpha bravo twin||a second -x ignored" \
        "-x with -L|-L -x brx0 -x eth3 -v|0|alpha bravo twin stray|interface eth3: left out by -x eth3|-x not applied to -L"
    grep -q 'on brx0\|on eth3' "$work/err" && check_failed "-x with -L: probes still left by an excluded interface: $(cat "$work/err")"
    kill "$stray"
}

# A job in the background of a script ignores SIGINT: the client keeps what it inherits, so
# the signals it is to take are set to their defaults. Run in the background, the subshell
# becomes the client (exec), so that $! is its pid.
watch_client() {
    exec env --default-signal=INT,HUP nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -W \
        --interval 1 -i eth1 "$@"
}

# await_line TEXT: until the watch printed the line TEXT, while it runs; bounded.
await_line() { await_watch "$watch_out" 1 "$1"; }

# await_watch FILE COUNT TEXT: await_lines for the watch ($watcher), its output and standard
# error shown when it fails.
await_watch() {
    await_lines "$1" "$2" "$3" "$watcher" "$work/watch.err"
}

# -W: bravo stopped, started again and renamed: "+", "-", "+", "~" for it, in this order,
# each line out while the client still runs; SIGTERM ends it with status 0.
watch_reports_changes_in_order() {
    watch_out=$work/watch
    watch_client -t "$(( 300 * scale ))" >"$watch_out" 2>"$work/watch.err" &
    watcher=$!
    await_line "+ 10.82.1.12 bravo"
    await_line "+ 10.82.1.11 alpha"
    stop_daemon bravo
    await_line "- 10.82.1.12 bravo"
    start_daemon bravo
    # The second "+": the line count of bravo's lines tells it from the first.
    for _ in $(seq $(( 1500 * scale ))); do
        [ "$(grep -c ' 10\.82\.1\.12 ' "$watch_out")" -lt 3 ] || break
        sleep 0.02
    done
    set_name bravo bravo-2
    await_line "~ 10.82.1.12 bravo-2"
    kill -TERM "$watcher"
    rc=0
    wait "$watcher" || rc=$?
    got=$(grep ' 10\.82\.1\.12 ' "$watch_out" | tr '\n' ';')
    [ "$rc" -eq 0 ] && [ "$got" = "+ 10.82.1.12 bravo;- 10.82.1.12 bravo;+ 10.82.1.12 bravo;~ 10.82.1.12 bravo-2;" ] ||
        check_failed "-W: status $rc, bravo's lines '$got'"
    grep -q '10\.82\.1\.11' <(grep -v '^+ ' "$watch_out") && check_failed "-W: alpha, always there, had more than its '+': $(cat "$watch_out")"
    set_name bravo bravo
    # -W -j with -n 3: JSON events, and the watch ends by itself once three devices are there.
    probe -W --interval 1 -t "$wait_ms" -j -n 3 -i eth1
    python3 - "$work/out" <<'PY' || check_failed "-W -j -n 3: status $rc, $(cat "$work/out")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
assert [e["event"] for e in events] == ["add"] * 3, events
assert sorted(e["name"] for e in events) == ["alpha", "bravo", "twin"], events
PY
    [ "$rc" -eq 0 ] || check_failed "-W -n 3: status $rc"
    # SIGINT and SIGHUP end it as SIGTERM does.
    for sig in INT HUP; do
        watch_client -t "$wait_ms" >"$watch_out" 2>&1 &
        watcher=$!
        await_line "+ 10.82.1.11 alpha"
        kill -"$sig" "$watcher"
        rc=0
        wait "$watcher" || rc=$?
        [ "$rc" -eq 0 ] || check_failed "-W: SIG$sig ended it with status $rc"
    done
    # SIGHUP ignored by whoever started it (nohup) stays ignored: the watch goes on.
    (trap '' HUP && exec nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -W --interval 1 -t "$wait_ms" -i eth1) >"$watch_out" 2>&1 &
    watcher=$!
    await_line "+ 10.82.1.11 alpha"
    kill -HUP "$watcher"
    sleep 1
    kill -0 "$watcher" 2>/dev/null || check_failed "-W under nohup: SIGHUP, which its starter ignored, ended it"
    kill -TERM "$watcher"
    wait "$watcher" || true
    # A failed write ends the watch with status 4.
    rc=0
    timeout $(( 60 * scale )) nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -W --interval 1 -t "$wait_ms" -i eth1 \
        >/dev/full 2>"$work/err" || rc=$?
    [ "$rc" -eq 4 ] && grep -q 'standard output: No space left on device' "$work/err" ||
        check_failed "-W to a full disk: status $rc, $(cat "$work/err")"
}

# Several addresses: each silent one of a list is named, those of a prefix are not; -f reads
# targets from a file or standard input as one sweep.
lists_name_their_silent_addresses() {
    printf '%s\n' '# the routed devices' '10.82.2.13   # delta' '' '  10.82.2.14-15' >"$work/targets"
    printf '%s\n' '10.82.2.13 10.82.2.14' >"$work/two-a-line"
    check_rows \
        "a list, one silent|10.82.2.13 10.82.2.99|0|delta|pellsorn-probe: no reply from 10.82.2.99 within $wait_ms ms|a silent address of a list not named" \
        "-f FILE|-f $work/targets|0|delta echo||a file's addresses, comments or ranges not read" \
        "-f missing|-f $work/none|2||-f $work/none: No such file or directory|a missing file not said" \
        "-f two a line|-f $work/two-a-line|2||one address, prefix or range a line|two addresses on a line taken" \
        "-v sweep, one device|-v 10.82.2.13 10.82.2.99|0|delta|pellsorn-probe: 1 device found, 2 addresses probed, in |a sweep with -v ends without its summary, or says '1 devices'"
    probe -t "$wait_ms" 10.82.2.13 10.82.2.16/30
    [ "$rc" -eq 0 ] && ! grep -q 'no reply from' "$work/err" ||
        check_failed "a prefix beside an address: status $rc, its addresses named: $(cat "$work/err")"
    probe -t "$wait_ms" 10.82.2.13 10.82.2.14
    [ "$rc" -eq 0 ] && ! grep -q 'no reply from' "$work/err" ||
        check_failed "two addresses that answered: status $rc, one named as silent: $(cat "$work/err")"
    rc=0
    timeout $(( 120 * scale )) nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -t "$wait_ms" -f - \
        <"$work/targets" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] && [ "$(sort "$work/out" | tr '\n' ';')" = "10.82.2.13 delta;10.82.2.14 echo;" ] ||
        check_failed "-f -: status $rc, '$(cat "$work/out")', $(cat "$work/err")"
}

# -W | head -3, with three devices on eth1: the watch has nothing more to write, and ends
# once its reader is gone, by SIGPIPE as a write would have ended it (status 4 where SIGPIPE
# is ignored): with a pause between searches, and with searches back to back (a wait as long
# as the interval). A strict rp_filter on the interface is said with -L -v.
watch_ends_with_its_reader() {
    local statuses wait
    for wait in "$wait_ms" $(( 1000 * scale )); do
        statuses=(0 0)
        timeout $(( 30 * scale )) nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -W \
            --interval 1 -t "$wait" -i eth1 2>"$work/err" | head -3 >"$work/out" || statuses=("${PIPESTATUS[@]}")
        [ "$(wc -l <"$work/out")" -eq 3 ] ||
            check_failed "-W -t $wait | head -3: the set-up printed '$(cat "$work/out")'"
        # 4 where SIGPIPE was ignored by whoever started the suite.
        [ "${statuses[0]}" -eq $(( 128 + 13 )) ] || [ "${statuses[0]}" -eq 4 ] ||
            check_failed "-W -t $wait | head -3: status ${statuses[0]} (124: it outlived its reader), $(cat "$work/err")"
    done
    in_ns "$client" sysctl -qw net.ipv4.conf.eth1.rp_filter=1
    probe -t "$wait_ms" -L -v -i eth1
    in_ns "$client" sysctl -qw net.ipv4.conf.eth1.rp_filter=0
    grep -qF 'interface eth1: rp_filter is 1 (strict), which drops the replies of devices off its networks' "$work/err" ||
        check_failed "-L -v with a strict rp_filter: not said: $(cat "$work/err")"
}

# -W follows the host's own network, changed while it runs: an address renewed on the same
# subnet keeps every device (bravo stopped and started shows that searches go on from the
# new address), eth1 deleted and made anew by the same name brings the devices back, a new
# network on eth1 is probed, and a send that fails is said when it starts and when it ends.
watch_follows_the_hosts_network() {
    watch_out=$work/watch
    : >"$work/watch.err"
    watch_client -t "$(( 300 * scale ))" >"$watch_out" 2>"$work/watch.err" &
    watcher=$!
    await_line "+ 10.82.1.11 alpha"
    await_line "+ 10.82.1.12 bravo"
    # A new lease on the same subnet: the new address comes, the old one goes (promoted, as
    # network managers set it, so that the old primary takes the new one with it).
    in_ns "$client" sysctl -qw net.ipv4.conf.eth1.promote_secondaries=1
    ip -n "$client" addr add 10.82.1.2/24 brd + dev eth1
    ip -n "$client" addr del 10.82.1.1/24 dev eth1
    ip -n "$client" -4 addr show dev eth1 | grep -q 'inet 10\.82\.1\.2/' ||
        check_failed "-W renewal: the set-up left eth1 with $(ip -n "$client" -4 addr show dev eth1)"
    stop_daemon bravo
    await_line "- 10.82.1.12 bravo"
    start_daemon bravo
    await_watch "$watch_out" 2 "+ 10.82.1.12 bravo"
    grep -q '^- 10\.82\.1\.11 ' "$watch_out" &&
        check_failed "-W renewal: alpha, always there, reported gone: $(cat "$watch_out") $(cat "$work/watch.err")"
    # eth1 deleted (its veth with it) and made anew by the same name.
    ip -n "$client" link del eth1
    await_line "- 10.82.1.11 alpha"
    link "$client" eth1 br1 10.82.1.1/24
    await_watch "$watch_out" 2 "+ 10.82.1.11 alpha"
    await_watch "$watch_out" 3 "+ 10.82.1.12 bravo"
    await_watch "$work/watch.err" 1 "pellsorn-probe: no interface to probe: looked up again each search"
    await_watch "$work/watch.err" 1 "pellsorn-probe: interfaces to probe again"
    # A network new to eth1, with a device in it.
    device foxtrot br1 10.82.5.30
    ip -n "$client" addr add 10.82.5.1/24 brd + dev eth1
    await_line "+ 10.82.5.30 foxtrot"
    # Probes dropped on their way out: said once when the failure starts, once when it ends,
    # and again when it starts anew (counted from what the changes above made it say).
    local failing="pellsorn-probe: send to 10.82.1.255 on eth1: Operation not permitted"
    local again="pellsorn-probe: send to 10.82.1.255 on eth1: sent again"
    local failed_before again_before
    failed_before=$(grep -cxF "$failing" "$work/watch.err" || true)
    again_before=$(grep -cxF "$again" "$work/watch.err" || true)
    for round in 1 2; do
        in_ns "$client" nft add table ip blocked
        in_ns "$client" nft add chain ip blocked out '{ type filter hook output priority 0; }'
        in_ns "$client" nft add rule ip blocked out udp dport 7877 drop
        await_watch "$work/watch.err" $(( failed_before + round )) "$failing"
        in_ns "$client" nft delete table ip blocked
        await_watch "$work/watch.err" $(( again_before + round )) "$again"
    done
    kill -TERM "$watcher"
    rc=0
    wait "$watcher" || rc=$?
    [ "$rc" -eq 0 ] || check_failed "-W across the host's changes: status $rc"
    [ "$(grep -cxF "$failing" "$work/watch.err")" -eq $(( failed_before + 2 )) ] &&
        [ "$(grep -cxF "$again" "$work/watch.err")" -eq $(( again_before + 2 )) ] ||
        check_failed "-W: a failing send said other than once each time it started and ended: $(cat "$work/watch.err")"
    stop_daemon foxtrot
}

declare daemon probe sandbox_run emulator  # set by sandbox_suite
sandbox_suite daemon probe sandbox_run emulator... -- "$@"
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
scale=${PELLSORN_TIME_SCALE:-1}
wait_ms=$(( 600 * scale ))
private_run
work=$(mktemp -d /tmp/pellsorn-probe-sweep.XXXXXX)
ns=ps$run_id
net=$ns-net
client=$ns-c
router=$ns-r
started=$EPOCHREALTIME
end_sandbox_on_exit "$work"

networks_built
devices_started
every_daemon_answers 10.82.1.11 10.82.1.12 10.82.2.13 10.82.2.14 10.82.1.21 10.82.3.21
echo "namespaces, router and 5 daemons, all answering: $(ms_since "$started") ms"
name_gives_one_address_at_the_answer
routed_network_swept_at_its_rate
progress_line_on_a_terminal
remote_broadcast_not_taken_for_one_device
usage_errors_of_the_sweep_options
late_device_timed_from_its_probe
off_link_device_found_and_marked
excluded_interfaces_left_out
watch_reports_changes_in_order
lists_name_their_silent_addresses
watch_ends_with_its_reader
watch_follows_the_hosts_network
echo "probe sweep: $(ms_since "$started") ms"
checks_done
