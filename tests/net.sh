# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# shellcheck shell=bash
# tests/net.sh - what the suites that build networks of namespaces around real daemons share
# (probe_network.sh, probe_sweep.sh, probe_prometheus.sh, nss.sh): links to their bridges,
# nftables rules that must be in place, the daemons of the devices, and the client run
# against them row by row. Sourced after tests/lib.sh.
#
# It reads what the suite sets: $net (the namespace holding the bridges), $ns (the prefix of
# each device's namespace, "$ns-N" for device N), $client (the client's namespace), $work
# (the run's folder, "$work/N" the sandbox of device N), $daemon, $probe, $sandbox_run and
# $emulator (sandbox_suite's arguments), $scale (PELLSORN_TIME_SCALE) and $wait_ms (the wait
# of one probing run).
# shellcheck disable=SC2154 # the variables above: set by the suite

# plug NS PORT BRIDGE IFACE [ADDRESS...]: a veth pair from BRIDGE (its end PORT) to NS's
# IFACE, each ADDRESS on it with its broadcast, both ends up. Neither end gets an IPv6
# link-local address: the suites are IPv4, and neighbour discovery and router solicitations
# would be traffic on the bridges that no row asks for.
plug() {
    local n=$1 port=$2 bridge=$3 iface=$4 a
    shift 4
    ip -n "$net" link add "$port" type veth peer name "$iface" netns "$n"
    ip -n "$net" -batch - <<EOF
link set $port addrgenmode none
link set $port master $bridge
link set $port up
EOF
    ip -n "$n" link set "$iface" addrgenmode none
    for a in "$@"; do ip -n "$n" addr add "$a" brd + dev "$iface"; done
    ip -n "$n" link set "$iface" up
}

# nft_rules NS WHAT: the ruleset on standard input loaded in NS, or the suite fails, WHAT
# and nft's own words saying why: a row behind rules that are not there proves nothing.
nft_rules() {
    in_ns "$1" nft -f - 2>"$work/nft.err" || fail "$2: nft refused the rules: $(cat "$work/nft.err")"
}

# set_name N NAME: device N's /pref/wifi.conf names NAME, its folder made when missing; the
# file is replaced whole, so that a running daemon never reads half of it.
set_name() {
    mkdir -p "$work/$1/pref" &&
        printf '# a device of the test\nSTA_DEVICE_NAME=%s\n' "$2" >"$work/$1/pref/wifi.conf.new" &&
        mv "$work/$1/pref/wifi.conf.new" "$work/$1/pref/wifi.conf"
}

# start_daemon N: the daemon in device N's namespace and sandbox, its standard error in
# $work/N/stderr.
start_daemon() {
    ip netns exec "$ns-$1" "${emulator[@]}" "$sandbox_run" "$work/$1" "${emulator[@]}" "$daemon" \
        2>>"$work/$1/stderr" || fail "$1: the daemon did not start"
}

# daemon_pids N: the daemon's processes in device N's namespace (not a stand-in's beside
# it), known by their command line, which names the daemon under an emulator too (where the
# process's name is the emulator's).
daemon_pids() {
    local pid words
    for pid in $(ip netns pids "$ns-$1"); do
        words=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
        [[ " $words" != *" $daemon "* ]] || echo "$pid"
    done
}

# stop_daemon N: device N's daemon ended, within 4 s.
stop_daemon() {
    local pids _
    pids=$(daemon_pids "$1")
    # shellcheck disable=SC2086 # pids are words
    [ -z "$pids" ] || kill $pids
    for _ in $(seq 200); do
        [ -n "$(daemon_pids "$1")" ] || return 0
        sleep 0.02
    done
    fail "$1: its daemon did not stop"
}

# probe ARGS...: the client in the client namespace, bounded; its output in $work/out, its
# addresses and names sorted in $work/sorted (-v adds fields), its standard error in
# $work/err, its status in $rc, how long it ran in $probe_ms.
# shellcheck disable=SC2034 # probe_ms: read by the suites
probe() {
    local from=$EPOCHREALTIME
    rc=0
    timeout $((120 * scale)) nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" "$@" \
        >"$work/out" 2>"$work/err" || rc=$?
    probe_ms=$(ms_since "$from")
    cut -d ' ' -f 1,2 "$work/out" | sort >"$work/sorted"
}

# every_daemon_answers ADDRESS...: a probe to each ADDRESS answered, 50 tries each at most,
# before the checks begin; the suite fails naming one that never did.
every_daemon_answers() {
    local a tries
    for a in "$@"; do
        for tries in $(seq 50); do
            probe -t "$wait_ms" "$a"
            [ "$rc" -ne 0 ] || break
            [ "$tries" -lt 50 ] || fail "$a never answered: $(cat "$work/err")"
        done
    done
}

# The devices by name, for the rows: address_of[NAME] is the address NAME answers from.
declare -A address_of

# printed WORD...: the lines a run prints, sorted, as check_rows's fourth column names them:
# NAME for "ADDRESS NAME" with the address of address_of, NAME@ADDRESS for a device that
# answers from another address of its own, and ADDRESS alone for the line of -N.
printed() {
    local w
    for w in "$@"; do
        case $w in
        *@*) echo "${w#*@} ${w%@*}" ;;
        [0-9]*) echo "$w" ;;
        *)
            [ -n "${address_of[$w]-}" ] || fail "a row names $w, no device of this suite"
            echo "${address_of[$w]} $w"
            ;;
        esac
    done | sort
}

# expect TITLE STATUS WANTED-LINES: the last run's status and its lines, sorted ($work/sorted).
expect() {
    local title=$1 want_rc=$2 want=$3
    if [ "$rc" -ne "$want_rc" ] || [ "$(cat "$work/sorted")" != "$want" ]; then
        check_failed "$title: status $rc (not $want_rc), printed:"$'\n'"$(cat "$work/out")"$'\n'"wanted:"$'\n'"$want"$'\n'"stderr: $(cat "$work/err")"
    fi
}

# check_rows ROW...: each row one run of the client, "-t $wait_ms" and the row's arguments.
# Rows: title | client arguments | status | what it prints (printed's words) | text its
# standard error must hold | the fault it would catch. The arguments are split into words and
# not expanded as file names (-x's patterns are the client's, not the shell's).
check_rows() {
    local - row title args want_rc names text fault
    set -f
    for row in "$@"; do
        IFS='|' read -r title args want_rc names text fault <<<"$row"
        # shellcheck disable=SC2086 # the arguments and names are words
        probe -t "$wait_ms" $args
        # shellcheck disable=SC2086
        expect "$title ($fault)" "$want_rc" "$(printed $names)"
        [ -z "$text" ] || grep -qF -- "$text" "$work/err" || check_failed "$title: stderr '$(cat "$work/err")' lacks '$text' ($fault)"
    done
}

# await_lines FILE COUNT TEXT PID [ERRORS]: until FILE holds the line TEXT COUNT times, while
# PID (the run that writes FILE) runs, within 30 s; a failed check otherwise, showing FILE and
# the run's standard error, the file ERRORS, where it has one of its own.
await_lines() {
    local _
    for _ in $(seq $((1500 * scale))); do
        [ "$(grep -cxF -- "$3" "$1")" -lt "$2" ] || return 0
        kill -0 "$4" 2>/dev/null || break
        sleep 0.02
    done
    check_failed "'$3' not $2 times in $1 while it ran: $(cat "$1")${5:+ $(cat "$5")}"
}
