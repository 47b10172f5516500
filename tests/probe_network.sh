#!/usr/bin/env bash
# tests/probe_network.sh DAEMON PROBE SANDBOX_RUN [EMULATOR...] - the probe client on a host
# with two networks: a client namespace with eth1 on one bridge and eth2 on another, and four
# devices running the real daemon, two on each. It must find every device with no default
# route and with one, keep to the interfaces named, go on by the others when one cannot send,
# print a device with two daemons once and a renamed one again, end a unicast probe at its
# answer, write JSON that Python reads, and still find everything when 40% of the probes on
# one link are lost - which one probe a run does not.
#
# All of it lives in private mount, network and pid namespaces (tests/fleet.sh does the same),
# so nothing outlives the test. PELLSORN_TIME_SCALE stretches the waits. Exit 0: every check
# passed; 1: one failed; 77: no namespaces to be had, or a tool missing (skipped).
set -euo pipefail

if [ "${1-}" != --inside ]; then
    [ $# -ge 3 ] || { echo "usage: $0 DAEMON PROBE SANDBOX_RUN [EMULATOR...]" >&2; exit 2; }
    here=$(cd "$(dirname "$0")" && pwd)
    . "$here/../scripts/lib.sh"
    # nft lives in sbin, which an ordinary user's PATH lacks. Not root, the test runs as the
    # root of a user namespace, where creating the namespaces below says whether it can.
    PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
    for tool in nft python3; do
        command -v "$tool" >/dev/null || { echo "probe network: no $tool; skipped" >&2; exit 77; }
    done
    in_sandbox_ns bash "$0" --inside "$$" "$@"
    exit
fi

# From here on: pid 1 of a private pid namespace, in private mount and network namespaces.
run_id=$2 daemon=$3 probe=$4 sandbox_run=$5
shift 5
emu=("$@")
scale=${PELLSORN_TIME_SCALE:-1}
# The wait of one probing run: long enough for every reply, natively and under qemu.
wait_ms=$(( 600 * scale ))

mount -t tmpfs probe-run /run
mkdir /run/netns
work=$(mktemp -d /tmp/pellsorn-probe-net.XXXXXX)
ns=pn$run_id
net=$ns-net     # both bridges
client=$ns-c
started=$EPOCHREALTIME
fails=0

# Pid 1 of the namespace: kill -1 reaches every other process in it, the daemons included.
cleanup() {
    local rc=$1
    set +e
    trap - EXIT
    kill -KILL -1 2>/dev/null
    rm -rf "$work"
    exit "$rc"
}
trap 'cleanup $?' EXIT

ms_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
in_ns() { local n=$1; shift; nsenter --net="/run/netns/$n" "$@"; }
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
add_ns() {
    ip netns add "$1" || { echo "probe network: cannot create network namespaces; skipped" >&2; exit 77; }
}

# The devices: namespace, bridge, address, name.
devices=(
    "d1 br1 10.81.1.11 alpha"
    "d2 br1 10.81.1.12 bravo"
    "d3 br2 10.81.2.13 charlie"
    "d4 br2 10.81.2.14 delta"
)

# plug NS BRIDGE-PORT BRIDGE IFACE ADDRESS: a veth pair from the bridge to NS's IFACE.
plug() {
    local n=$1 port=$2 bridge=$3 iface=$4 addr=$5
    ip -n "$net" link add "$port" type veth peer name "$iface" netns "$n"
    ip -n "$net" -batch - <<EOF
link set $port addrgenmode none
link set $port master $bridge
link set $port up
EOF
    ip -n "$n" -batch - <<EOF
link set $iface addrgenmode none
addr add $addr brd + dev $iface
link set $iface up
EOF
}

add_ns "$net"
for b in br1 br2; do
    ip -n "$net" link add "$b" type bridge
    ip -n "$net" link set "$b" addrgenmode none
    ip -n "$net" link set "$b" up
done
add_ns "$client"
ip -n "$client" link set lo up
plug "$client" c1 br1 eth1 10.81.1.1/24
plug "$client" c2 br2 eth2 10.81.2.1/24

set_name() { printf '# a device of the test\nSTA_DEVICE_NAME=%s\n' "$2" >"$work/$1/pref/wifi.conf.new" &&
    mv "$work/$1/pref/wifi.conf.new" "$work/$1/pref/wifi.conf"; }
start_daemon() {
    ip netns exec "$ns-$1" "${emu[@]}" "$sandbox_run" "$work/$1" "${emu[@]}" "$daemon" \
        2>>"$work/$1/stderr" || { echo "FAIL: $1: the daemon did not start" >&2; exit 1; }
}
expected=$work/expected
: >"$expected"
for d in "${devices[@]}"; do
    read -r n bridge addr name <<<"$d"
    add_ns "$ns-$n"
    plug "$ns-$n" "$n" "$bridge" eth0 "$addr/24"
    mkdir -p "$work/$n/pref"
    set_name "$n" "$name"
    start_daemon "$n"
    echo "$addr $name" >>"$expected"
done
# Address reuse: a second daemon on d1 answers every probe as well.
start_daemon d1
echo "namespaces, links and 5 daemons: $(ms_since "$started") ms"

# probe ARGS...: runs the client in the client namespace; its output in $work/out, sorted in
# $work/sorted, its standard error in $work/err, its status in $rc.
probe() {
    rc=0
    in_ns "$client" "${emu[@]}" "$probe" "$@" >"$work/out" 2>"$work/err" || rc=$?
    sort "$work/out" >"$work/sorted"
}
# expect TITLE STATUS WANTED-LINES: the run's status and its devices, sorted.
expect() {
    local title=$1 want_rc=$2 want=$3
    if [ "$rc" -ne "$want_rc" ] || [ "$(cat "$work/sorted")" != "$want" ]; then
        fail "$title: status $rc (not $want_rc), printed:"$'\n'"$(cat "$work/out")"$'\n'"wanted:"$'\n'"$want"$'\n'"stderr: $(cat "$work/err")"
    fi
}
# on NAMES...: the expected lines of the devices named.
on() { local n; for n in "$@"; do grep " $n\$" "$expected"; done | sort; }
all=$(sort "$expected")

# Every daemon answers before the checks begin; unicast probes end at the answer.
for d in "${devices[@]}"; do
    read -r n bridge addr name <<<"$d"
    for tries in $(seq 50); do
        probe -t "$wait_ms" "$addr"
        [ "$rc" -ne 0 ] || break
        [ "$tries" -lt 50 ] || { echo "FAIL: $n never answered: $(cat "$work/err")" >&2; exit 1; }
    done
done
[ "$(in_ns "$ns-d1" ss -u -a -n 'sport = :7877' | grep -c 7877)" -eq 2 ] ||
    fail "d1 does not have its two daemons"
echo "all daemons answer: $(ms_since "$started") ms"

# Rows: title | client arguments | status | devices printed | text its stderr must hold |
# the fault it would catch. Two daemons on d1 answer every probe: alpha must come once.
check_rows() {
    local row title args want_rc names text fault
    for row in "$@"; do
        IFS='|' read -r title args want_rc names text fault <<<"$row"
        # shellcheck disable=SC2086 # the arguments and names are words
        probe -t "$wait_ms" $args
        # shellcheck disable=SC2086
        expect "$title ($fault)" "$want_rc" "$(on $names)"
        [ -z "$text" ] || grep -qF -- "$text" "$work/err" || fail "$title: stderr '$(cat "$work/err")' lacks '$text' ($fault)"
    done
}
check_rows \
    "no default route||0|alpha bravo charlie delta||a device missed, or alpha printed twice" \
    "limited broadcast, no route|255.255.255.255|3||send to 255.255.255.255: Network is unreachable|a failed send counted as silence" \
    "-i eth2|-i eth2|0|charlie delta||-i ignored" \
    "-i eth1 -i nosuch|-i eth1 -i nosuch|0|alpha bravo|interface nosuch: no such interface, not probed|an unusable interface ends the run, or goes unsaid" \
    "-i nosuch|-i nosuch|3||interface nosuch: no such interface|nothing to probe counted as silence" \
    "unicast to nobody|10.81.1.99|1||no reply from 10.81.1.99 within $wait_ms ms|silence counted as success" \
    "directed broadcast|10.81.2.255|0|charlie delta||an explicit broadcast address no longer works"

# A default route by eth1: the limited broadcast now leaves there only; the interfaces'
# directed broadcasts still find all.
ip -n "$client" route add default via 10.81.1.254 dev eth1
check_rows \
    "default route||0|alpha bravo charlie delta||devices off the default route's interface missed" \
    "limited broadcast, default route|255.255.255.255|0|alpha bravo||the limited broadcast taken for every interface's"
echo "found with and without a default route: $(ms_since "$started") ms"

# Sends refused by the client's own firewall (sendmsg fails with EPERM): on eth2 alone, the
# run goes on by eth1; on both, no probe left, status 3.
refuse() {
    in_ns "$client" nft -f - <<EOF
table inet refuse {
    chain out {
        type filter hook output priority 0;
        oifname { $1 } udp dport 7877 drop
    }
}
EOF
}
refuse eth2
check_rows \
    "sends on eth2 refused||0|alpha bravo|send to 10.81.2.255 on eth2: Operation not permitted|one failed interface ends the run, or goes unsaid"
in_ns "$client" nft delete table inet refuse
refuse "eth1, eth2"
check_rows \
    "sends on both refused||3||send to 10.81.1.255 on eth1: Operation not permitted|every send failing counted as silence"
in_ns "$client" nft delete table inet refuse

# A unicast probe ends at the answer: a wait of ten minutes, bounded far below.
from=$EPOCHREALTIME
rc=0
timeout $(( 30 * scale )) nsenter --net="/run/netns/$client" "${emu[@]}" "$probe" -t 600000 10.81.1.12 \
    >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] && [ "$(cat "$work/out")" = "10.81.1.12 bravo" ] ||
    fail "unicast: status $rc, '$(cat "$work/out")': it waits the whole time after the answer"
echo "unicast probe with a 600 s wait answered and ended after $(ms_since "$from") ms"

# JSON: one object a line, the fields and their types, each device's interface.
probe -j -t "$wait_ms"
python3 - "$work/out" "$wait_ms" <<'PY' || fail "--json output: $(cat "$work/out")"
import json, sys
want = {"10.81.1.11": ("alpha", "eth1"), "10.81.1.12": ("bravo", "eth1"),
        "10.81.2.13": ("charlie", "eth2"), "10.81.2.14": ("delta", "eth2")}
got = {}
lines = open(sys.argv[1]).readlines()
assert len(lines) == 4, lines
for line in lines:
    o = json.loads(line)
    assert sorted(o) == ["address", "interface", "ms", "name"], o
    assert isinstance(o["ms"], (int, float)) and 0 <= o["ms"] <= int(sys.argv[2]), o
    got[o["address"]] = (o["name"], o["interface"])
assert got == want, got
PY

# A renamed device: once its first answer is out, its name changes before the second probe,
# and the run prints it again under the new name (the other device still once).
rename_wait=$(( 1500 * scale ))
in_ns "$client" "${emu[@]}" "$probe" -t "$rename_wait" -i eth2 >"$work/renamed" 2>&1 &
probing=$!
for tries in $(seq $(( 200 * scale ))); do
    ! grep -qx "10.81.2.14 delta" "$work/renamed" || break
    [ "$tries" -lt $(( 200 * scale )) ] || fail "rename: delta never answered"
    sleep 0.01
done
set_name d4 echo
wait "$probing" || true
[ "$(sort "$work/renamed")" = "$(printf '%s\n' "10.81.2.13 charlie" "10.81.2.14 delta" "10.81.2.14 echo")" ] ||
    fail "rename: printed"$'\n'"$(cat "$work/renamed")"
set_name d4 delta

# 40% of the probes into br2 lost: of each three in a row, two are dropped with a chance of
# 3 in 5 each and one always passes, so that the default three probes a run always get one
# through and the test cannot fail by chance.
ip netns exec "$net" nft -f - <<EOF
table netdev lossy {
    chain probes {
        type filter hook ingress device c2 priority 0;
        udp dport 7877 counter numgen inc mod 3 != 0 numgen random mod 5 < 3 counter drop
    }
}
EOF
lossy_round() {  # ARGS...: one run; prints how many devices it found
    probe -t "$wait_ms" "$@"
    comm -12 "$work/sorted" <(echo "$all") | wc -l
}
found_default=()
for _ in $(seq 8); do
    found_default+=("$(lossy_round)")
    [ "$(cat "$work/sorted")" = "$all" ] || fail "lossy link, 3 probes: found"$'\n'"$(cat "$work/out")"
done
# One probe a run: misses the link's devices in about two runs of five; 30 runs at most.
found_one=()
missed=0
for r in $(seq 30); do
    found_one+=("$(lossy_round -r 1)")
    [ "${found_one[-1]}" -eq 4 ] || missed=$((missed + 1))
    [ "$r" -lt 8 ] || [ "$missed" -eq 0 ] || break
done
[ "$missed" -gt 0 ] || fail "lossy link, 1 probe: every device found in all ${#found_one[@]} runs; the loss is not there"
read -r total dropped < <(ip netns exec "$net" nft list table netdev lossy |
    sed -n 's/.*counter packets \([0-9]*\).*counter packets \([0-9]*\).*/\1 \2/p')
echo "lossy link: $dropped of $total probes into br2 dropped"
echo "lossy link, 3 probes: found ${found_default[*]} (of 4, per run)"
echo "lossy link, 1 probe:  found ${found_one[*]} (of 4, per run)"

for d in "${devices[@]}"; do
    read -r n _ <<<"$d"
    ! grep -vx '@ Run halvane pellsorn' "$work/$n/stderr" >"$work/more" ||
        fail "$n: the daemon wrote more than its start banner: $(head -n 5 "$work/more")"
done
echo "probe network: $fails failed, $(ms_since "$started") ms"
[ "$fails" -eq 0 ]
