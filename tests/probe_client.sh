#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# probe_client.sh PROBE [EMULATOR...] - the probe client's own behaviour, which the daemon
# tests only see from the happy side: exit statuses and messages for bad input, for silence
# and for probes that cannot be sent, and how it prints replies as text and as JSON, all in
# fresh network, mount and pid namespaces (loopback, and a veth pair for a broadcast); and
# what it does when its output cannot be written or its standard descriptors are closed.
#
# Without set -e: most rows run the client for a status other than 0 and read it from $?
# after the command substitution that takes its messages, which set -e would end the suite
# at; and a failed check is counted (check_failed) for the rows after it still to run.
set -u
. "$(dirname "$0")/lib.sh"

# check ARGS STATUS TEXT FAULT: the client run with ARGS must end with STATUS, its standard
# error holding TEXT; FAULT is what the row catches.
check() {
    local args=$1 want=$2 text=$3 fault=$4 err rc
    # shellcheck disable=SC2086 # the row's arguments, split into words on purpose
    err=$("${emulator[@]}" "$probe" $args 2>&1 >/dev/null)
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

# Statuses and messages for what the client is given: bad values, silence, nothing to probe.
bad_input_refused() {
    check "300.1.1.1" 2 "not an IPv4 address: '300.1.1.1'" "a bad address is sent to"
    check "-t abc 127.0.0.1" 2 "bad value for -t: 'abc' (1 to 3600000 ms; or with a unit: 500ms, 2s, 1m)" "a bad wait is taken as 0, or its unit or range unsaid"
    check "-t 0 127.0.0.1" 2 "bad value for -t: '0' (1 to 3600000 ms" "a zero wait is accepted"
    # Durations: a bare number is ms, a suffix its unit; what is no duration is refused.
    check "-t 5x 127.0.0.1" 2 "bad value for -t: '5x' (1 to 3600000 ms; or with a unit" "an unknown unit ignored, or the units unsaid"
    check "-t 61m 127.0.0.1" 2 "bad value for -t: '61m'" "a wait past an hour taken, with a unit"
    check "-t 0.5ms 127.0.0.1" 2 "bad value for -t: '0.5ms'" "a wait of part of a ms taken as 0"
    check "-t 1.5 127.0.0.1" 2 "bad value for -t: '1.5'" "a bare fraction of a ms taken"
    check "-t s 127.0.0.1" 2 "bad value for -t: 's'" "a unit without a number taken as 0"
    check "-t 2s5 127.0.0.1" 2 "bad value for -t: '2s5'" "what follows a unit ignored"
    check "-t 100ms 127.0.0.1" 1 "no reply from 127.0.0.1 within 100 ms" "ms refused"
    check "-t 0.1s 127.0.0.1" 1 "no reply from 127.0.0.1 within 100 ms" "a fraction of a second refused or misread"
    check "--wait=0.002m 127.0.0.1" 1 "no reply from 127.0.0.1 within 120 ms" "minutes refused or misread"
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
    # What a person means by a mistyped line: a name, an address no device has, an example
    # in the option's own range.
    check "kitchen" 2 "not an IPv4 address: 'kitchen' (a device by its name: -N kitchen)" "a name given as an address gets no hint"
    check "unit-7" 2 "not an IPv4 range: 'unit-7' (a device by its name: -N unit-7)" "a name with a dash taken for a range without a hint"
    check "0.0.0.0" 2 "not a device's address: '0.0.0.0'" "0.0.0.0 probed as a device"
    check "-W --interval 500ms" 2 "bad value for --interval: '500ms' (1 to 3600 s; or with a unit: 1500ms, 2s, 1m)" "an example refused by the option itself"
    check "-t 100 127.0.0.255" 1 "(a remote network's broadcast address? -b 127.0.0.255)" "an address ending in 255 gets no hint of -b"
    check "--metrics-file /tmp/x.prom 127.0.0.1" 2 "--sd-file and --metrics-file go with -W, --sd-port with --sd-file" "a file of -W's asked for and never written"
    check "-W --sd-port 9100 127.0.0.1" 2 "--sd-file and --metrics-file go with -W, --sd-port with --sd-file" "a port for no file_sd file accepted"
    check "-W --sd-file /tmp/x.json --sd-port 0 127.0.0.1" 2 "bad value for --sd-port: '0' (1 to 65535)" "a target port of 0 accepted"
}

# Nothing to probe: each interface there is, and why it was left out, one line each within
# 80 columns. "-i IFACE ADDRESS" where IFACE has no IPv4 address is refused, not sent from
# 0.0.0.0.
interfaces_left_out_said() {
    ip link add nov4 type veth peer name down0
    ip link set nov4 up
    tun=""
    ip tuntap add tun0 mode tun 2>/dev/null && ip link set tun0 up && ip addr add 10.8.0.1 peer 10.8.0.2 dev tun0 && tun=1
    check "-t 100" 3 "no interface to probe" "nothing to probe counted as silence"
    err=$("${emulator[@]}" "$probe" -t 100 2>&1)
    for row in "interface lo: loopback, not probed|loopback left out unsaid" \
               "interface down0: down, not probed|a down interface left out unsaid" \
               "interface nov4: no IPv4 address, not probed|an interface without IPv4 left out unsaid" \
               "${tun:+interface tun0: point-to-point, not probed}|a point-to-point link left out unsaid"; do
        IFS='|' read -r text fault <<<"$row"
        [ -n "$text" ] || continue
        [ "$(grep -cxF "pellsorn-probe: $text" <<<"$err")" -eq 1 ] || check_failed "no interface to probe: '$err': $fault, or said twice"
    done
    awk 'length > 80 { bad = 1 } END { exit bad }' <<<"$err" || check_failed "no interface to probe: a line past 80 columns: '$err'"
    check "-i nov4 10.9.9.9" 3 "interface nov4: no IPv4 address, not probed" "a probe sent from 0.0.0.0, which no device answers"
    check "-i nov4 10.9.9.1-2" 3 "interface nov4: no IPv4 address, not probed" "a sweep sent from 0.0.0.0, which no device answers"
    check "-i nov4 -b 10.9.9.255" 3 "interface nov4: no IPv4 address, not probed" "a directed broadcast sent from 0.0.0.0"
    check "-t 100 -i down0" 3 "interface down0: down, not probed" "a named interface's reason differs from the list's"
    [ -z "$tun" ] || check "-t 100 -i tun0 10.8.0.2" 1 "no reply from 10.8.0.2" "-i with ADDRESS on a point-to-point link refused"
    [ -n "$tun" ] || echo "point-to-point rows left out: no tun device here"
    ip link del nov4
    [ -z "$tun" ] || ip link del tun0
}

# The pointer to FIREWALLS: once, after a run that sent probes and heard nothing, and only
# where standard error is a terminal (script gives it one).
firewalls_pointer_at_a_terminal_only() {
    for row in "-t 100 127.0.0.1|1|a silent run at a terminal gives no pointer, or two" \
               "-t 100 -r 5|0|a pointer where no probe could be sent"; do
        IFS='|' read -r args want fault <<<"$row"
        err=$(script -qec "${emulator[*]} $probe $args" /dev/null 2>&1 </dev/null)
        [ "$(grep -c 'see FIREWALLS in pellsorn-probe(1)' <<<"$err")" -eq "$want" ] || check_failed "$args at a terminal: '$err': $fault"
    done
    err=$("${emulator[@]}" "$probe" -t 100 127.0.0.1 2>&1)
    [[ "$err" != *FIREWALLS* ]] || check_failed "the pointer to FIREWALLS written to a file or pipe: '$err'"
}

# A send that fails counts as no probe sent, and is said once.
send_errors_said_once() {
    check "-t 100 255.255.255.255" 3 "send to 255.255.255.255: Network is unreachable" "a failed send counts as silence"
    # The same error at every probe is said once.
    err=$("${emulator[@]}" "$probe" -t 100 -r 5 255.255.255.255 2>&1)
    [ "$(grep -c unreachable <<<"$err")" -eq 1 ] ||
        check_failed "the same send error said more than once: '$err'"
}

# --help gives every default, --version the version alone.
help_and_version_complete() {
    out=$("${emulator[@]}" "$probe" --help 2>/dev/null) && [[ "$out" == "usage: pellsorn-probe "* ]] ||
        check_failed "--help: '$out'"
    for default in "(default 3, 1 to 100)" "(default 1000 ms, 1 to 3600000 ms)" "(default 7877, 1 to 65535)" "UDP port 7877 and prints" \
        "(default 200, 1 to 100000)" "(default 5 s, 1 to 3600 s)" "up to 65536 addresses" "(default 9100)"; do
        [[ "$out" == *"$default"* ]] || check_failed "--help lacks '$default'"
    done
    out=$("${emulator[@]}" "$probe" --version 2>/dev/null) && [[ "$out" =~ ^pellsorn-probe\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
        check_failed "--version: '$out'"
}

# Output that cannot be written: a message and status 4, never silence and success.
unwritable_output_is_status_4() {
    for row in "--help|>/dev/full|No space left on device|help text lost on a full disk" \
               "--help|>&-|Bad file descriptor|help text lost to a closed descriptor" \
               "-t 100 127.0.0.1|>&-|Bad file descriptor|a closed standard output not noticed"; do
        IFS='|' read -r args redirect text fault <<<"$row"
        # shellcheck disable=SC2086 # the row's arguments, split into words on purpose
        err=$(eval '"${emulator[@]}" "$probe" $args 2>&1 '"$redirect")
        rc=$?
        [ "$rc" -eq 4 ] && [[ "$err" == *"standard output: $text"* ]] ||
            check_failed "$args $redirect: status $rc, '$err': $fault"
    done
}

# Stand-in devices on a broadcast-capable interface: each answer comes from an address of its
# own, 10.9.0.1 to .6: odd names, the same name twice, a datagram that is no reply and one
# too long to be one. The interface's broadcast comes back to it.
start_stand_in_devices() {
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
           b"hello", b"name:" + b"x" * 4096, b"name:odd\x01na\\me",
           b"name:K\xc3\xbcche-\xf0\x9f\x98\x80\xe2\x80\xae\xc2\x9b"]
senders = []
for host in (1, 2, 3, 4, 5, 6, 1, 7):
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
}

# The devices a run must print: 10.9.0.6's "hello" and its 4 KB datagram are no replies,
# 10.9.0.1's second answer repeats its name. Where the charset is not UTF-8 every byte past
# ASCII is escaped; where it is, UTF-8 is printed as it is but for what acts on a terminal or
# reorders the line (U+202E, U+009B) and what is no UTF-8.
replies_printed_for_the_charset() {
    text_want=$(printf '%s\n' '10.9.0.1 odd\x01na\x5cme' '10.9.0.2 ""' '10.9.0.3 \x22\x22' \
        '10.9.0.4 caf\xc3\xa9\xff\x22q\x7f' '10.9.0.7 K\xc3\xbcche-\xf0\x9f\x98\x80\xe2\x80\xae\xc2\x9b')
    utf8_want=$(printf '%s\n' '10.9.0.1 odd\x01na\x5cme' '10.9.0.2 ""' '10.9.0.3 \x22\x22' \
        '10.9.0.4 caf'$'\xc3\xa9''\xff\x22q\x7f' '10.9.0.7 K'$'\xc3\xbc''che-'$'\xf0\x9f\x98\x80''\xe2\x80\xae\xc2\x9b')
    # Rows: the locale's variables | the charset they name (utf8 or other).
    for row in "LC_ALL=C LANG=C.UTF-8|other" \
               "LC_ALL=C.UTF-8|utf8" \
               "LC_ALL= LC_CTYPE=de_DE.utf8@euro LANG=C|utf8" \
               "LC_ALL= LC_CTYPE= LANG=en_US.UTF-8|utf8" \
               "LC_ALL= LC_CTYPE=en_US.ISO-8859-1 LANG=C.UTF-8|other" \
               "LC_ALL= LC_CTYPE= LANG=|other"; do
        IFS='|' read -r locale charset <<<"$row"
        want=$text_want fault="bytes past ASCII written raw where the charset is not UTF-8, or the variables read in the wrong order"
        [ "$charset" = other ] || want=$utf8_want fault="UTF-8 hex-escaped in a UTF-8 locale, or a control or bidirectional character written raw"
        out=""
        for _ in $(seq 100); do
            # shellcheck disable=SC2086 # the variables are words
            out=$(env $locale "${emulator[@]}" "$probe" -t 300 2>/dev/null | sort) && [ -n "$out" ] && break
        done
        if [ "$out" != "$want" ]; then
            check_failed "$locale: replies printed as"$'\n'"$out"$'\n'"$fault; or the empty name is blank, a non-reply, a cut long datagram or a repeated reply is printed"
        fi
    done
}

# With -v each odd sender is named once, whatever the number of probes.
odd_senders_named_once() {
    err=$("${emulator[@]}" "$probe" -t 300 -r 3 -v 2>&1 >/dev/null)
    for row in "datagram without \"name:\" from 10.9.0.5: no reply, ignored|a datagram that is no reply goes unsaid with -v" \
               "datagram longer than 2048 bytes from 10.9.0.6: no reply, ignored|a long datagram goes unsaid, or is printed cut"; do
        IFS='|' read -r text fault <<<"$row"
        [ "$(grep -cF -- "$text" <<<"$err")" -eq 1 ] || check_failed "-v: '$err': $fault, or is said more than once"
    done
    # A watch says an odd sender once, not once a search: three searches begun (the second
    # over) are enough to tell.
    local watch_err watcher _
    watch_err=$(mktemp)
    "${emulator[@]}" "$probe" -W --interval 1 -t 300 -v -i pa >/dev/null 2>"$watch_err" &
    watcher=$!
    for _ in $(seq 500); do
        [ "$(grep -c 'probe 1 of 3 to 10\.9\.0\.255 on pa' "$watch_err")" -lt 3 ] || break
        sleep 0.02
    done
    kill -TERM "$watcher"
    wait "$watcher" || true
    [ "$(grep -c 'probe 1 of 3 to 10\.9\.0\.255 on pa' "$watch_err")" -ge 3 ] ||
        check_failed "-W -v: fewer than three searches: $(cat "$watch_err")"
    [ "$(grep -cF 'datagram without "name:" from 10.9.0.5' "$watch_err")" -eq 1 ] ||
        check_failed "-W -v: an odd sender said other than once a watch: $(cat "$watch_err")"
    rm -f "$watch_err"
}

# JSON: "name" valid UTF-8 (a strict encode fails on a lone surrogate), name_hex exactly where
# the name is no UTF-8 (its bytes no UTF-8, "name" their decoding with U+FFFD for what is
# not) and holding its bytes, and no MAC for these senders, which are the host's own
# addresses and answer by loopback.
json_names_and_name_hex() {
    json=$("${emulator[@]}" "$probe" -t 300 -j 2>/dev/null) || true
    python3 - "$json" <<'PY' || check_failed "--json: $json"
import json, sys
names = {}
for line in sys.argv[1].splitlines():
    o = json.loads(line)
    assert isinstance(o["interface"], str) and o["interface"], o
    assert isinstance(o["ms"], (int, float)) and o["ms"] >= 0, o
    assert o["mac"] is None, o
    name = o["name"].encode("utf-8")
    if "name_hex" in o:
        raw = bytes.fromhex(o["name_hex"])
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            pass
        else:
            raise AssertionError(("name_hex for a name that is UTF-8", o))
        assert raw.decode("utf-8", "replace").encode("utf-8") == name, o
        name = raw
    else:
        assert sorted(o) == ["address", "interface", "mac", "ms", "name"], o
    names[o["address"]] = name
assert names == {"10.9.0.1": b"odd\x01na\\me", "10.9.0.2": b"", "10.9.0.3": b'""',
                 "10.9.0.4": b'caf\xc3\xa9\xff"q\x7f',
                 "10.9.0.7": b"K\xc3\xbcche-\xf0\x9f\x98\x80\xe2\x80\xae\xc2\x9b"}, names
assert sum("name_hex" in json.loads(line) for line in sys.argv[1].splitlines()) == 1
PY
}

# -v -1: one device, with its interface, no MAC and its time.
one_device_verbose_line() {
    out=$("${emulator[@]}" "$probe" -t 300 -v -1 2>/dev/null)
    [[ "$out" =~ ^10\.9\.0\.[1-47]\ [^\ ]+\ [a-z0-9]+\ -\ [0-9]+\.[0-9]\ ms$ ]] ||
        check_failed "-v -1 printed '$out': not one line with interface, '-' for no MAC, and time"
}

# A full disk at the first device line: one message, status 4, and the run ends there.
full_disk_ends_the_run() {
    err=$("${emulator[@]}" "$probe" -t 3000 2>&1 >/dev/full)
    rc=$?
    [ "$rc" -eq 4 ] && [ "$err" = "pellsorn-probe: standard output: No space left on device" ] ||
        check_failed ">/dev/full: status $rc, '$err': a failed write ignored, or said more than once"
}

# Standard input and error closed: the socket must not take their place (diagnostics would
# be written into it), and the run still finds the devices.
closed_standard_descriptors_not_taken() {
    "${emulator[@]}" "$probe" -t 2000 -v <&- 2>&- >/dev/null &
    running=$!
    local fd held=0
    for _ in $(seq 200); do
        for fd in "/proc/$running/fd/"*; do
            [[ $(readlink "$fd" 2>/dev/null) != socket:* ]] || held=$((held + 1))
        done
        [ "$held" -eq 0 ] || break
        sleep 0.01
    done
    standard=$(for fd in 0 1 2; do readlink "/proc/$running/fd/$fd"; done)
    wait "$running"
    rc=$?
    [ "$rc" -eq 0 ] && [ "$held" -gt 0 ] && [[ "$standard" != *socket:* ]] ||
        check_failed "stdin and stderr closed: status $rc, descriptors 0 to 2: $standard: the socket took a standard descriptor"
}

# The bash completion, sourced as bash-completion would: rows of the words typed (the last
# one being completed), the replies it must give (sorted), and the fault.
completion_replies() {
    completion="$(dirname "$0")/../packaging/completions/pellsorn-probe.bash"
    for row in "-i p|pa|interface names not offered after -i, or pb offered, which has no address" \
               "--interface=|pa|interface names not offered after --interface=, or lo offered, which -i refuses" \
               "-x p|pa pb|every interface name not offered after -x" \
               "-x l|lo|interface names not offered after -x" \
               "--so|--source-port|long options not completed" \
               "-t 2|2m 2ms 2s|a duration's units not offered" \
               "-p 7|-|a port's value completed as something" \
               "--metrics-file /proc/self/statu|/proc/self/status|file names not offered after --metrics-file" \
               "-j -|-j|an option missing from the list"; do
        IFS='|' read -r words want fault <<<"$row"
        # shellcheck disable=SC1090 # the completion file of this tree
        got=$(bash -c '. "$1"; shift
            COMP_WORDS=(pellsorn-probe "$@"); [[ $COMP_WORDBREAKS == *=* && ${COMP_WORDS[-1]} == *= ]] &&
                COMP_WORDS=("${COMP_WORDS[@]:0:${#COMP_WORDS[@]}-1}" "${COMP_WORDS[-1]%=}" "=" "")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pellsorn_probe
            printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' - "$completion" $words)
        case $want in
        -) [ "$got" = " " ] || check_failed "completion of '$words': '$got': $fault" ;;
        -j) [[ " $got " == *" -j "* && " $got " == *" --json "* && " $got " == *" --wait "* ]] || check_failed "completion of '$words': '$got': $fault" ;;
        *) [ "$got" = "$want " ] || check_failed "completion of '$words': '$got', not '$want': $fault" ;;
        esac
    done
}

declare probe emulator  # set by sandbox_suite
sandbox_suite probe emulator... -- "$@"
ip link set lo up
bad_input_refused
interfaces_left_out_said
firewalls_pointer_at_a_terminal_only
send_errors_said_once
help_and_version_complete
unwritable_output_is_status_4
start_stand_in_devices
replies_printed_for_the_charset
odd_senders_named_once
json_names_and_name_hex
one_device_verbose_line
full_disk_ends_the_run
closed_standard_descriptors_not_taken
kill "$responder" 2>/dev/null
wait "$responder" 2>/dev/null
completion_replies
echo "probe client: $failures failed"
checks_done
