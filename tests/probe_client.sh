#!/usr/bin/env bash
# probe_client.sh PROBE [EMULATOR...] - the probe client's own behaviour, which the daemon
# tests only see from the happy side: exit statuses and messages for bad input and for
# silence, and how it prints replies, all on the loopback of a network namespace of its own.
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
check "-x 127.0.0.1" 2 "usage:" "an unknown option is ignored"
check "127.0.0.1 127.0.0.2" 2 "one address at most" "a second address is dropped"
check "-t 100 127.0.0.1" 1 "no reply from 127.0.0.1 within 100 ms" "silence counts as success"

# A stand-in device: answers every datagram with a name holding a control byte and a
# backslash, then with a datagram that is no discovery reply.
python3 - <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 7877))
s.settimeout(10)
data, peer = s.recvfrom(256)
s.sendto(b"name:odd\x01na\\me", peer)
s.sendto(b"hello", peer)
PY
responder=$!
out=""
for _ in $(seq 100); do
    out=$("${emu[@]}" "$probe" -t 300 127.0.0.1 2>/dev/null) && break
    sleep 0.05
done
wait "$responder"
if [ "$out" != '127.0.0.1 odd\x01na\x5cme' ]; then
    echo "FAIL: reply printed as '$out': control bytes reach the terminal, or a non-reply is printed"
    fails=$((fails + 1))
fi
echo "probe client: $fails failed"
[ "$fails" -eq 0 ]
INNER
