#!/usr/bin/env bash
# probe_client.sh PROBE [EMULATOR...] - the probe client's own behaviour, which the daemon
# tests only see from the happy side: exit statuses and messages for bad input, for silence
# and for probes that cannot be sent, and how it prints replies as text and as JSON, all in a
# network namespace of its own (loopback, and a veth pair for a broadcast); and what it does
# when its output cannot be written or its standard descriptors are closed.
set -u
. "$(dirname "$0")/lib.sh"
probe=$1
shift
emulator=("$@")
user=()
[ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
unshare "${user[@]}" --net true 2>/dev/null || skip "no network namespace for the client's tests"

# Inside the namespace, each check is a row: arguments, expected status, a text its stderr
# must hold, and the fault the row would catch.
unshare "${user[@]}" --net bash -s "$(dirname "$0")/lib.sh" "$probe" "${emulator[@]}" <<'INNER'
set -u
. "$1"
suite=probe_client
probe=$2
shift 2
emu=("$@")
ip link set lo up
check() {  # args status text fault
    local args=$1 want=$2 text=$3 fault=$4 err rc
    # shellcheck disable=SC2086
    err=$("${emu[@]}" "$probe" $args 2>&1 >/dev/null)
    rc=$?
    if [ "$rc" -ne "$want" ] || [[ "$err" != *"$text"* ]]; then
        check_failed "pellsorn-probe $args: status $rc, stderr '$err': $fault"
    fi
    # Every line is the client's own, and a usage error ends with the usage line.
    if grep -qv '^pellsorn-probe: \|^usage: pellsorn-probe \|^                      \[-\|^       pellsorn-probe --help' <<<"$err" ||
        { [ "$want" -eq 2 ] && [[ "$err" != *"usage: pellsorn-probe "* ]]; }; then
        check_failed "pellsorn-probe $args: stderr '$err': a message without the program's name, or a usage error without the usage line"
    fi
}
check "300.1.1.1" 2 "not an IPv4 address: '300.1.1.1'" "a bad address is sent to"
check "-t abc 127.0.0.1" 2 "bad value for -t: 'abc' (1 to 3600000)" "a bad wait is taken as 0, or the range unsaid"
check "-t 0 127.0.0.1" 2 "bad value for -t: '0' (1 to 3600000)" "a zero wait is accepted"
check "-p 70000 127.0.0.1" 2 "bad value for -p: '70000' (1 to 65535)" "a port past 16 bits is cut"
check "-r 0 127.0.0.1" 2 "bad value for -r: '0' (1 to 100)" "a run without probes is accepted"
check "--probes=101 127.0.0.1" 2 "bad value for -r: '101' (1 to 100)" "the probes are not bounded"
check "-n 0" 2 "bad value for -n: '0' (1 to 1000000)" "a count of no device is accepted"
check "-s 65536" 2 "bad value for -s: '65536' (1 to 65535)" "a source port past 16 bits is cut"
check "-X 127.0.0.1" 2 "pellsorn-probe: invalid option -- 'X'" "an unknown option is ignored, or named by the full path"
check "--nosuch 127.0.0.1" 2 "pellsorn-probe: unrecognized option '--nosuch'" "an unknown long option is ignored"
check "-t" 2 "pellsorn-probe: option requires an argument -- 't'" "a missing value goes unsaid"
check "-t 100 127.0.0.1 127.0.0.2" 1 "no reply from 127.0.0.1, 127.0.0.2 within 100 ms" "a second address is dropped, or refused"
check "-v -t 100 -r 1 127.0.0.0/31" 1 "probe 1 of 1 to 127.0.0.0" "a /31's two addresses left out as if network and broadcast"
check "-v -t 100 -r 1 127.0.0.7/32" 1 "probe 1 of 1 to 127.0.0.7" "a /32 left with no address"
check "-i nosuch 127.0.0.1" 3 "interface nosuch: no such interface, not probed" "-i with an address ignored, or refused"
check "-t 100 127.0.0.1" 1 "no reply from 127.0.0.1 within 100 ms" "silence counts as success"
check "-t 100" 3 "no interface to probe" "nothing to probe counts as silence"
check "-t 100 -i lo" 3 "interface lo: loopback, not probed" "loopback probed, or called something else"
check "-t 100 255.255.255.255" 3 "send to 255.255.255.255: Network is unreachable" "a failed send counts as silence"
# The same error at every probe is said once.
err=$("${emu[@]}" "$probe" -t 100 -r 5 255.255.255.255 2>&1)
[ "$(grep -c unreachable <<<"$err")" -eq 1 ] ||
    check_failed "the same send error said more than once: '$err'"
out=$("${emu[@]}" "$probe" --help 2>/dev/null) && [[ "$out" == "usage: pellsorn-probe "* ]] ||
    check_failed "--help: '$out'"
for default in "(default 3, 1 to 100)" "(default 1000, 1 to 3600000)" "(default 7877, 1 to 65535)" "UDP port 7877 and prints" \
    "(default 200, 1 to 100000)" "(default 5, 1 to 3600)" "up to 65536 addresses"; do
    [[ "$out" == *"$default"* ]] || check_failed "--help lacks '$default'"
done
out=$("${emu[@]}" "$probe" --version 2>/dev/null) && [[ "$out" =~ ^pellsorn-probe\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    check_failed "--version: '$out'"
# Output that cannot be written: a message and status 4, never silence and success.
for row in "--help|>/dev/full|No space left on device|help text lost on a full disk" \
           "--help|>&-|Bad file descriptor|help text lost to a closed descriptor" \
           "-t 100 127.0.0.1|>&-|Bad file descriptor|a closed standard output not noticed"; do
    IFS='|' read -r args redirect text fault <<<"$row"
    # shellcheck disable=SC2086
    err=$(eval '"${emu[@]}" "$probe" $args 2>&1 '"$redirect")
    rc=$?
    [ "$rc" -eq 4 ] && [[ "$err" == *"standard output: $text"* ]] ||
        check_failed "$args $redirect: status $rc, '$err': $fault"
done

# Stand-in devices on a broadcast-capable interface: each answer comes from an address of its
# own, 10.9.0.1 to .6: odd names, the same name twice, a datagram that is no reply and one
# too long to be one. The interface's broadcast comes back to it.
ip link add pa type veth peer name pb
ip addr add 10.9.0.1/24 brd + dev pa
for a in 2 3 4 5 6 7; do ip addr add "10.9.0.$a/24" dev pa; done
ip link set pa up
ip link set pb up
python3 - <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 7877))
s.settimeout(20)
replies = [b"name:odd\x01na\\me", b"name:", b'name:""', b'name:caf\xc3\xa9\xff"q\x7f',
           b"hello", b"name:" + b"x" * 4096, b"name:odd\x01na\\me"]
senders = []
for host in (1, 2, 3, 4, 5, 6, 1):
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.bind(("10.9.0.%d" % host, 0))
    senders.append(r)
try:
    for _ in range(300):
        data, peer = s.recvfrom(8192)
        for r, reply in zip(senders, replies):
            r.sendto(reply, peer)
except socket.timeout:
    pass
PY
responder=$!
# The devices a run must print: 10.9.0.6's "hello" and its 4 KB datagram are no replies,
# 10.9.0.1's second answer repeats its name.
text_want='10.9.0.1 odd\x01na\x5cme
10.9.0.2 ""
10.9.0.3 \x22\x22
10.9.0.4 caf\xc3\xa9\xff\x22q\x7f'
out=""
for _ in $(seq 100); do
    out=$("${emu[@]}" "$probe" -t 300 2>/dev/null | sort) && [ -n "$out" ] && break
done
if [ "$out" != "$text_want" ]; then
    check_failed "replies printed as"$'\n'"$out"$'\n'"control bytes reach the terminal, the empty name is blank, a non-reply, a cut long datagram or a repeated reply is printed"
fi
# With -v each odd sender is named once, whatever the number of probes.
err=$("${emu[@]}" "$probe" -t 300 -r 3 -v 2>&1 >/dev/null)
for row in "datagram without \"name:\" from 10.9.0.5: no reply, ignored|a datagram that is no reply goes unsaid with -v" \
           "datagram longer than 2048 bytes from 10.9.0.6: no reply, ignored|a long datagram goes unsaid, or is printed cut"; do
    IFS='|' read -r text fault <<<"$row"
    [ "$(grep -cF -- "$text" <<<"$err")" -eq 1 ] || check_failed "-v: '$err': $fault, or is said more than once"
done
json=$("${emu[@]}" "$probe" -t 300 -j 2>/dev/null) || true
python3 - "$json" <<'PY' || check_failed "--json: $json"
import json, sys
names = {}
for line in sys.argv[1].splitlines():
    o = json.loads(line)
    assert isinstance(o["interface"], str) and o["interface"], o
    assert isinstance(o["ms"], (int, float)) and o["ms"] >= 0, o
    names[o["address"]] = o["name"].encode("utf-8", "surrogateescape")
assert names == {"10.9.0.1": b"odd\x01na\\me", "10.9.0.2": b"", "10.9.0.3": b'""',
                 "10.9.0.4": b'caf\xc3\xa9\xff"q\x7f'}, names
PY
out=$("${emu[@]}" "$probe" -t 300 -v -1 2>/dev/null)
[[ "$out" =~ ^10\.9\.0\.[1-4]\ [^\ ]+\ [a-z0-9]+\ [0-9]+\.[0-9]\ ms$ ]] ||
    check_failed "-v -1 printed '$out': not one line with interface and time"
# A full disk at the first device line: one message, status 4, and the run ends there.
err=$("${emu[@]}" "$probe" -t 3000 2>&1 >/dev/full)
rc=$?
[ "$rc" -eq 4 ] && [ "$err" = "pellsorn-probe: standard output: No space left on device" ] ||
    check_failed ">/dev/full: status $rc, '$err': a failed write ignored, or said more than once"
# Standard input and error closed: the socket must not take their place (diagnostics would
# be written into it), and the run still finds the devices.
"${emu[@]}" "$probe" -t 2000 -v <&- 2>&- >/dev/null &
running=$!
held=""
for _ in $(seq 200); do
    held=$(ls -l /proc/$running/fd 2>/dev/null | grep -c 'socket:')
    [ "$held" -eq 0 ] || break
    sleep 0.01
done
standard=$(for fd in 0 1 2; do readlink "/proc/$running/fd/$fd"; done)
wait "$running"
rc=$?
[ "$rc" -eq 0 ] && [ "$held" -gt 0 ] && [[ "$standard" != *socket:* ]] ||
    check_failed "stdin and stderr closed: status $rc, descriptors 0 to 2: $standard: the socket took a standard descriptor"
kill "$responder" 2>/dev/null
wait "$responder" 2>/dev/null
echo "probe client: $failures failed"
checks_done
INNER
