#!/usr/bin/env bash
# probe_client.sh PROBE [EMULATOR...] - the probe client's own behaviour, which the daemon
# tests only see from the happy side: exit statuses and messages for bad input, for silence
# and for probes that cannot be sent, and how it prints replies as text and as JSON, all in a
# network namespace of its own (loopback, and a veth pair for a broadcast).
set -u
probe=$1
shift
emulator=("$@")
user=()
[ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
if ! unshare "${user[@]}" --net true 2>/dev/null; then
    echo "SKIP: no network namespace for the probe client's tests"
    exit 77
fi

# Inside the namespace, each check is a row: arguments, expected status, a text its stderr
# must hold, and the fault the row would catch.
unshare "${user[@]}" --net bash -s "$probe" "${emulator[@]}" <<'INNER'
set -u
probe=$1
shift
emu=("$@")
ip link set lo up
fails=0
check() {  # args status text fault
    local args=$1 want=$2 text=$3 fault=$4 err rc
    # shellcheck disable=SC2086
    err=$("${emu[@]}" "$probe" $args 2>&1 >/dev/null)
    rc=$?
    if [ "$rc" -ne "$want" ] || [[ "$err" != *"$text"* ]]; then
        echo "FAIL: pellsorn-probe $args: status $rc, stderr '$err': $fault"
        fails=$((fails + 1))
    fi
}
check "300.1.1.1" 2 "not an IPv4 address: '300.1.1.1'" "a bad address is sent to"
check "-t abc 127.0.0.1" 2 "bad value for -t: 'abc'" "a bad wait is taken as 0"
check "-t 0 127.0.0.1" 2 "bad value for -t: '0'" "a zero wait is accepted"
check "-p 70000 127.0.0.1" 2 "bad value for -p: '70000'" "a port past 16 bits is cut"
check "-r 0 127.0.0.1" 2 "bad value for -r: '0'" "a run without probes is accepted"
check "--probes=101 127.0.0.1" 2 "bad value for -r: '101'" "the probes are not bounded"
check "-x 127.0.0.1" 2 "usage:" "an unknown option is ignored"
check "127.0.0.1 127.0.0.2" 2 "one address at most" "a second address is dropped"
check "-i lo 127.0.0.1" 2 "exclude each other" "-i silently overrides the address, or the reverse"
check "-t 100 127.0.0.1" 1 "no reply from 127.0.0.1 within 100 ms" "silence counts as success"
check "-t 100" 3 "no interface to probe" "nothing to probe counts as silence"
check "-t 100 -i lo" 3 "interface lo: not broadcast-capable, not probed" "loopback probed, or not said why not"
check "-t 100 255.255.255.255" 3 "send to 255.255.255.255: Network is unreachable" "a failed send counts as silence"
out=$("${emu[@]}" "$probe" --help 2>/dev/null) && [[ "$out" == "usage: pellsorn-probe "* ]] ||
    { echo "FAIL: --help: '$out'"; fails=$((fails + 1)); }
out=$("${emu[@]}" "$probe" --version 2>/dev/null) && [[ "$out" =~ ^pellsorn-probe\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    { echo "FAIL: --version: '$out'"; fails=$((fails + 1)); }

# A stand-in device on a broadcast-capable interface: it answers every datagram with odd
# names, a datagram that is no discovery reply and a name twice. The interface's broadcast
# comes back to it on this host.
ip link add pa type veth peer name pb
ip addr add 10.9.0.1/24 brd + dev pa
ip link set pa up
ip link set pb up
python3 - <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 7877))
s.settimeout(20)
for _ in range(200):
    data, peer = s.recvfrom(256)
    for reply in (b"name:odd\x01na\\me", b"hello", b"name:", b'name:""',
                  b'name:caf\xc3\xa9\xff"q\x7f', b"name:odd\x01na\\me"):
        s.sendto(reply, peer)
PY
responder=$!
# Rows: client arguments, the lines it must print (sorted), the fault the row would catch.
text_want='10.9.0.1 ""
10.9.0.1 \x22\x22
10.9.0.1 caf\xc3\xa9\xff\x22q\x7f
10.9.0.1 odd\x01na\x5cme'
out=""
for _ in $(seq 100); do
    out=$("${emu[@]}" "$probe" -t 300 2>/dev/null | sort) && [ -n "$out" ] && break
done
if [ "$out" != "$text_want" ]; then
    echo "FAIL: replies printed as"$'\n'"$out"$'\n'"control bytes reach the terminal, the empty name is blank, a non-reply or a repeated reply is printed"
    fails=$((fails + 1))
fi
json=$("${emu[@]}" "$probe" -t 300 -j 2>/dev/null) || true
python3 - "$json" <<'PY' || { echo "FAIL: --json: $json"; fails=$((fails + 1)); }
import json, sys
names = set()
for line in sys.argv[1].splitlines():
    o = json.loads(line)
    assert o["address"] == "10.9.0.1" and isinstance(o["interface"], str) and o["interface"], o
    assert isinstance(o["ms"], (int, float)) and o["ms"] >= 0, o
    names.add(o["name"].encode("utf-8", "surrogateescape"))
assert names == {b"odd\x01na\\me", b"", b'""', b'caf\xc3\xa9\xff"q\x7f'}, names
PY
out=$("${emu[@]}" "$probe" -t 300 -v -1 2>/dev/null)
[[ "$out" =~ ^10\.9\.0\.1\ [^\ ]+\ [a-z0-9]+\ [0-9]+\.[0-9]\ ms$ ]] ||
    { echo "FAIL: -v -1 printed '$out': not one line with interface and time"; fails=$((fails + 1)); }
kill "$responder" 2>/dev/null
wait "$responder" 2>/dev/null
echo "probe client: $fails failed"
[ "$fails" -eq 0 ]
INNER
