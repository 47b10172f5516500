#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# tests/nss.sh MODULE NSS_TEST GETENT DAEMON PROBE SANDBOX_RUN READELF [EMULATOR...] - the
# name-service module libnss_pellsorn.so.2 against real daemons: a host namespace on a bridge
# with four devices (unit-7, Mixed, and two named twin) and a forger that answers for unit-7
# from addresses no device has, beside a local program that does. Looked up through glibc, by getent
# and a program's gethostbyname_r, with a private /etc/nsswitch.conf bound over the machine's
# in the suite's mount namespace; and called directly, as glibc calls it, by NSS_TEST, which
# PELLSORN_NSS_PREFIX may wrap (valgrind, the emulator). GETENT "-": the machine's getent
# cannot load this module (another architecture, a sanitizer build), its rows are left out.
#
# The module's file must answer the device's names and no other, send no probe for a name not
# its own, end every lookup within its second, say ERANGE for a short buffer, stay correct
# and leak no descriptor with 64 threads at once or a thread cancelled in its wait, say it
# could not look (UNAVAIL) when it could not, take no forged or local reply (nor PROBE an
# impossible one), and export, import and need nothing beyond what a module loaded into any
# program may. PELLSORN_TIME_SCALE stretches the bounds.
# Exit 0: every check passed; 1: one failed; 77: no namespaces or a tool missing (skipped).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/net.sh"

outside_sandbox() {
    need_tools nft
}

# The host and four devices on br0, each device with its daemon.
host_and_devices_on_a_bridge() {
    add_ns "$net"
    ip -n "$net" link add br0 type bridge
    ip -n "$net" link set br0 up
    add_ns "$host"
    ip -n "$host" link set lo up
    plug "$host" h0 br0 eth0 10.82.1.1/24
    devices=("d1 10.82.1.11 unit-7" "d2 10.82.1.12 twin" "d3 10.82.1.13 twin" "d4 10.82.1.14 Mixed")
    for d in "${devices[@]}"; do
        read -r n addr name <<<"$d"
        add_ns "$ns-$n"
        plug "$ns-$n" "$n" br0 eth0 "$addr/24"
        set_name "$n" "$name"
        start_daemon "$n"
    done
}

# The probes that left the host, counted by nftables.
probes_counted() {
    nft_rules "$host" "the probes' counter" <<'EOF_NFT'
table inet count {
    counter probes {}
    chain out {
        type filter hook output priority 0;
        udp dport 7877 counter name probes
    }
}
EOF_NFT
}
probes_sent() {
    in_ns "$host" nft list counter inet count probes | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}
probes_reset() {
    in_ns "$host" nft reset counter inet count probes >/dev/null
}

# direct ARGS...: nss_test on the module in the host namespace; its output in $out, its
# status in $rc, its time in $ms.
direct() {
    local from=$EPOCHREALTIME
    rc=0
    out=$(in_ns "$host" "${checked[@]}" "$nss_test" "$module" "$@" 2>"$work/err") || rc=$?
    ms=$(ms_since "$from")
}
# through CMD ARGS...: CMD (getent, nss_test's retry) looking up through glibc, which loads
# the module by its name from the build's folder; the same $out, $rc and $ms.
through() {
    local from=$EPOCHREALTIME
    rc=0
    out=$(in_ns "$host" env LD_LIBRARY_PATH="$module_dir" "$@" 2>"$work/err" | tr -s ' \t' ' ') || rc=$?
    ms=$(ms_since "$from")
}
bounded() {
    [ "$ms" -le "$bound_ms" ] || check_failed "$1: $ms ms, past the bound of $bound_ms ms"
}

# Every device answers before the checks begin.
devices_answer() {
    local d n addr name
    for d in "${devices[@]}"; do
        read -r n addr name <<<"$d"
        [ "$name" != twin ] || continue
        for _ in $(seq 50); do
            direct lookup 4 inet "$name.pellsorn"
            [ "$out" != "SUCCESS 0 NETDB_SUCCESS $name.pellsorn $addr" ] || continue 2
        done
        fail "$n ($name) never answered: $out $(cat "$work/err")"
    done
}

# Rows: entry | family | name | buffer bytes | output | the fault it would catch.
direct_rows() {
    local row entry family name buflen want fault
    for row in "$@"; do
        IFS='|' read -r entry family name buflen want fault <<<"$row"
        direct lookup "$entry" "$family" "$name" "$buflen"
        [ "$rc" -eq 0 ] && [[ $out =~ ^$want$ ]] ||
            check_failed "$entry $family $name $buflen: '$out' $(cat "$work/err"), not '$want' ($fault)"
        bounded "$entry $family $name"
    done
}
lookups_direct() {
    local ok="SUCCESS 0 NETDB_SUCCESS" none="NOTFOUND ENOENT HOST_NOT_FOUND"
    direct_rows \
        "4|inet|unit-7.pellsorn|1024|$ok unit-7.pellsorn 10.82.1.11|getaddrinfo's entry finds no device" \
        "3|inet|unit-7.pellsorn|1024|$ok unit-7.pellsorn 10.82.1.11|the hostent entry finds no device, or fills it wrongly" \
        "2|inet|unit-7.pellsorn|1024|$ok unit-7.pellsorn 10.82.1.11|gethostbyname2_r's entry finds no device" \
        "1|inet|unit-7.pellsorn|1024|$ok unit-7.pellsorn 10.82.1.11|gethostbyname_r's entry finds no device" \
        "4|inet|unit-7.PellSorn.|1024|$ok unit-7.PellSorn 10.82.1.11|the suffix compared with its case, or the final dot kept" \
        "4|inet|UNIT-7.pellsorn|1024|$none|the device's name compared without its case" \
        "4|inet|Mixed.pellsorn|1024|$ok Mixed.pellsorn 10.82.1.14|a name with capitals folded before the comparison" \
        "4|inet|x.unit-7.pellsorn|1024|$none|a name of more labels taken for its last one" \
        "4|inet|twin.pellsorn|1024|$ok twin.pellsorn 10.82.1.1[23]|two devices of one name: no answer, or a wrong one" \
        "4|inet|nobody.pellsorn|1024|$none|an absent name found, or its lookup past the bound" \
        "2|inet6|unit-7.pellsorn|1024|$none|an IPv6 query answered with an IPv4 address" \
        "3|inet|unit-7.pellsorn|44|$ok unit-7.pellsorn 10.82.1.11|a hostent that fits exactly refused" \
        "3|inet|unit-7.pellsorn|43|TRYAGAIN ERANGE NETDB_INTERNAL|a short buffer overrun, or not said as ERANGE" \
        "4|inet|unit-7.pellsorn|56|$ok unit-7.pellsorn 10.82.1.11|a tuple that fits exactly refused" \
        "4|inet|unit-7.pellsorn|55|TRYAGAIN ERANGE NETDB_INTERNAL|a short buffer overrun, or not said as ERANGE" \
        "1|inet|unit-7.pellsorn|1|TRYAGAIN ERANGE NETDB_INTERNAL|a tiny buffer overrun, or not said as ERANGE" \
        "2|inet|unit-7.pellsorn|0|TRYAGAIN ERANGE NETDB_INTERNAL|an empty buffer written to"
}

# Names not the module's: not found at once, and not one probe leaves. Rows: name | the fault
# it would catch.
no_probe_rows() {
    local row name fault
    for row in "$@"; do
        IFS='|' read -r name fault <<<"$row"
        probes_reset
        direct lookup 4 inet "$name" 1024
        [ "$out" = "NOTFOUND ENOENT HOST_NOT_FOUND" ] || check_failed "$name: '$out' ($fault)"
        if [ "$getent" != - ]; then
            through "$getent" hosts "$name"
            [ "$rc" -eq 2 ] || check_failed "getent hosts $name: status $rc, '$out' ($fault)"
        fi
        [ "$(probes_sent)" -eq 0 ] || check_failed "$name: $(probes_sent) probes sent ($fault)"
    done
}
others_cost_nothing() {
    no_probe_rows \
        "unit-7|a name without the suffix probed for" \
        "unit-7.local|another suffix probed for" \
        "unit-7.pellsorn.example|the suffix in the middle of a name taken for the end" \
        "unit-7.xpellsorn|a suffix matched without its dot" \
        ".pellsorn|the suffix alone probed for an empty name" \
        "pellsorn|the bare word taken for the suffix"
    # The suffix's own names do probe: the counter counts.
    # What a lookup costs the devices (libnss_pellsorn(8)): an absent name three rounds, one
    # broadcast each out of the one network; a found one a round when its device answered
    # within a third of a second, which a whole run of nss_test quicker than that shows (under
    # valgrind, an emulator or a loaded machine it need not be).
    probes_reset
    direct lookup 4 inet nobody.pellsorn 1024
    [ "$(probes_sent)" -gt 0 ] || check_failed "nobody.pellsorn: no probe counted, the rows above prove nothing"
    [ "$(probes_sent)" -eq 3 ] || check_failed "nobody.pellsorn: $(probes_sent) probes, not 3 (the manual's cost of an absent name)"
    probes_reset
    direct lookup 4 inet unit-7.pellsorn 1024
    if [ "$ms" -ge 300 ]; then
        echo "probes of a found name: left out, the lookup took $ms ms"
    elif [ "$(probes_sent)" -ne 1 ]; then
        check_failed "unit-7.pellsorn: $(probes_sent) probes in $ms ms, not 1 (the manual's cost of a found name, or no end at the answer)"
    fi
    probes_reset
    direct lookup 2 inet6 unit-7.pellsorn 1024
    [ "$(probes_sent)" -eq 0 ] || check_failed "an IPv6 query of a name of ours probed for"
}

# getent through glibc. Rows: getent database | name | status | output | the fault it would
# catch.
getent_rows() {
    local row db name want_rc want fault
    for row in "$@"; do
        IFS='|' read -r db name want_rc want fault <<<"$row"
        through "$getent" "$db" "$name"
        [ "$db" != ahosts ] || out=$(cut -d ' ' -f 1 <<<"$out" | sort -u)
        [ "$rc" -eq "$want_rc" ] && [[ $out =~ ^$want$ ]] ||
            check_failed "getent $db $name: status $rc, '$out', not $want_rc '$want' ($fault)"
        bounded "getent $db $name"
    done
}
lookups_getent() {
    [ "$getent" != - ] || { echo "getent: left out, the machine's getent cannot load this module"; return 0; }
    getent_rows \
        "hosts|unit-7.pellsorn|0|10.82.1.11 unit-7.pellsorn|the module not loaded by its service name, or the name not found" \
        "hosts|UNIT-7.PELLSORN|2||the device's name compared without its case" \
        "hosts|twin.pellsorn|0|10.82.1.1[23] twin.pellsorn|two devices of one name: no answer, or both" \
        "hosts|nobody.pellsorn|2||an absent name found, or its lookup past the bound" \
        "hosts|10.82.1.11|2||an address answered with a name" \
        "ahosts|unit-7.pellsorn|0|10.82.1.11|getaddrinfo gets no address, or an IPv6 one" \
        "ahosts|nobody.pellsorn|2||getaddrinfo finds an absent name"
    # What a program's callers do with gethostbyname_r: grow the buffer at each ERANGE.
    through "${checked[@]}" "$nss_test" "$module" retry unit-7.pellsorn
    [ "$rc" -eq 0 ] && [[ $out =~ ^retry\ ranges\ [1-9].*\ unit-7.pellsorn\ 10.82.1.11$ ]] ||
        check_failed "gethostbyname_r from 8 bytes up: '$out' (ERANGE lost in glibc, or no answer after it)"
}

# 64 threads of one process at once, through the four entries. One daemon answers every
# lookup's probes one after the other, each through a pipeline of its own: on a machine of
# fewer than 8 cores, 64 at once outlast the module's second, which is no fault of the
# module's, and 8 a core still outnumber the cores many times over. On a busy machine some
# still do: nss_test asks those again alone once the others have ended, and only an answer
# that is wrong or never comes fails. valgrind runs one thread at a time, each far slower,
# beside the other suites: there a lookup may run out of its second every time, and 8
# threads show its memory.
threads_at_once() {
    local count=64 slow='' cores
    cores=$(nproc)
    [ "$cores" -ge 8 ] || count=$((8 * cores))
    [[ ${checked[*]-} != *valgrind* ]] || count=8 slow=slow
    direct threads unit-7.pellsorn 10.82.1.11 "$count" $slow
    [ "$rc" -eq 0 ] || check_failed "$count threads: $out $(cat "$work/err") (a lookup wrong or never answered, a crash, a descriptor leaked or inheritable)"
    echo "$count threads: $out, $ms ms"
}

# Odd processes and networks: every lookup ends within the bound. Rows: what | command | the
# output wanted | the fault it would catch.
odd_rows() {
    local row what cmd want fault
    for row in "$@"; do
        IFS='|' read -r what cmd want fault <<<"$row"
        # shellcheck disable=SC2086 # a command and its words
        $cmd
        [[ $out =~ ^$want$ ]] || check_failed "$what: '$out' $(cat "$work/err") ($fault)"
        bounded "$what"
    done
}
no_interface() {
    local from=$EPOCHREALTIME
    rc=0
    out=$(unshare --net "${checked[@]}" "$nss_test" "$module" lookup 4 inet unit-7.pellsorn 2>"$work/err") || rc=$?
    ms=$(ms_since "$from")
}
refused() {
    in_ns "$host" nft add rule inet count out udp dport 7877 drop
    direct lookup 4 inet unit-7.pellsorn
    in_ns "$host" nft flush chain inet count out
    in_ns "$host" nft add rule inet count out udp dport 7877 counter name probes
}
odd_processes() {
    odd_rows \
        "one descriptor left|direct fdlimit unit-7.pellsorn 1|SUCCESS 0 NETDB_SUCCESS unit-7.pellsorn 10.82.1.11|a lookup that needs two descriptors at once" \
        "no descriptor left|direct fdlimit unit-7.pellsorn 0|UNAVAIL EMFILE NO_RECOVERY|no interface list or socket said as not found, waited on, or taken for an answer" \
        "no interface|no_interface|NOTFOUND ENOENT HOST_NOT_FOUND|nothing to probe waited on, or crashed" \
        "every send refused (EPERM)|refused|NOTFOUND ENOENT HOST_NOT_FOUND|a refused send waited past the bound, or taken for an answer"
    # A service's system call filter that refuses socket(2): could not look, with its errno.
    direct seccomp unit-7.pellsorn
    if [[ $out == SKIP* ]]; then
        echo "socket(2) refused by a filter: left out, ${out#SKIP }"
    else
        [ "$out" = "UNAVAIL EACCES NO_RECOVERY" ] ||
            check_failed "socket(2) refused: '$out' $(cat "$work/err") (a lookup that could not look said as not found, or without its errno)"
        bounded "socket(2) refused"
    fi
}

# A thread cancelled while its lookup waits, whatever its cancellation state and type, leaves
# no descriptor open (and, under valgrind, no memory).
cancelled_in_the_wait() {
    direct cancel nobody.pellsorn
    [ "$rc" -eq 0 ] || check_failed "cancelled lookups: $out $(cat "$work/err") (a socket left open, a cancel lost, or one acted on though disabled)"
}

# The responders that are no device: a forger on the bridge with a packet socket, and a local
# program on the host bound to the devices' port.
forger_on_the_bridge() {
    add_ns "$ns-f"
    plug "$ns-f" f0 br0 eth0 10.82.1.99/24
    # Reverse-path filtering would drop some forgeries before the module saw them; the rows
    # are about what reaches it.
    in_ns "$host" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth0.rp_filter=0
    nft_rules "$host" "the replies' counter" <<'EOF_NFT'
table inet seen {
    counter replies {}
    chain in {
        type filter hook input priority 0;
    }
}
EOF_NFT
}
# responder NS ARGS...: nss_test's answer ARGS in NS, in the background, until it listens.
responder() {
    local n=$1 _
    shift
    nsenter --net="/run/netns/$n" "${checked[@]}" "$nss_test" "$module" answer "$@" >"$work/answer" 2>&1 &
    answer_pid=$!
    for _ in $(seq $((200 * scale))); do
        ! grep -q '^ready$' "$work/answer" || return 0
        kill -0 "$answer_pid" 2>/dev/null || break
        sleep 0.05
    done
    fail "responder $*: never ready: $(cat "$work/answer")"
}
responder_end() {
    kill "$answer_pid" 2>/dev/null || true
    wait "$answer_pid" 2>/dev/null || true
}
# replies_seen SOURCE: count the replies from SOURCE that reach the host's sockets.
replies_seen_from() {
    in_ns "$host" nft flush chain inet seen in
    in_ns "$host" nft add rule inet seen in ip saddr "$1" udp sport 7877 counter name replies
    in_ns "$host" nft reset counter inet seen replies >/dev/null
}
replies_seen() {
    in_ns "$host" nft list counter inet seen replies | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

# Each reply that is no device's answers for unit-7 first (the device's daemon reads its name
# through a pipeline), and reached the host, as its counter proves: the lookup must still give
# the device. Rows: the responder's namespace | its source | its destination and interface
# ("" for a local program's socket) | the fault it would catch.
# A wrong answer fails the row at once. A lookup that ended before the responder's reply came
# (a responder slowed by a checker or a loaded machine loses the race to the device) proves
# nothing either way: the row is tried again, three times at most, and fails if its reply
# never reached the host in time.
forged_rows() {
    local row where source forged fault try seen
    for row in "$@"; do
        IFS='|' read -r where source forged fault <<<"$row"
        for try in 1 2 3; do
            replies_seen_from "$source"
            # shellcheck disable=SC2086 # the destination and interface, two words or none
            responder "$where" unit-7 "$source" $forged
            direct lookup 4 inet unit-7.pellsorn
            seen=$(replies_seen)
            responder_end
            if [ "$out" != "SUCCESS 0 NETDB_SUCCESS unit-7.pellsorn 10.82.1.11" ]; then
                check_failed "reply from $source${forged:+ out of ${forged#* }}: '$out' $(cat "$work/err") ($fault)"
                break
            fi
            [ "$seen" -eq 0 ] || break
            [ "$try" -lt 3 ] || check_failed "reply from $source: none reached the host in $try lookups ($(cat "$work/answer")): the row proves nothing"
        done
    done
}
forged_and_local_replies() {
    forged_rows \
        "$ns-f|0.0.0.0|255.255.255.255 eth0|a forged reply from 0.0.0.0 taken: the host itself" \
        "$ns-f|10.82.1.255|- eth0|a reply from the interface's broadcast address taken" \
        "$ns-f|192.0.2.7|- eth0|a reply from outside the interface's networks taken" \
        "$host|127.0.0.1||a local user's socket on 7877 answering over loopback taken" \
        "$host|10.82.1.1||a local program's reply from the host's own address taken"
}

# The client drops what no device sends from, and says so with -v, and still prints the
# device; a probe to loopback takes a loopback reply. Rows: the responder's namespace | its
# source | its destination and interface | the client's arguments | the line -v must say ("":
# none) | the record it must print | the fault it would catch.
client_rows() {
    local row where source forged args said record fault err
    for row in "$@"; do
        IFS='|' read -r where source forged args said record fault <<<"$row"
        # shellcheck disable=SC2086 # the destination and interface, two words or none
        responder "$where" unit-7 "$source" $forged
        # shellcheck disable=SC2086 # the client's arguments
        out=$(in_ns "$host" "${emulator[@]}" "$probe" -v $args 2>"$work/err")
        err=$(cat "$work/err")
        responder_end
        [[ $out == *"$record"* ]] || check_failed "pellsorn-probe -v $args, a reply from $source: '$out' ($fault)"
        if [ -n "$said" ]; then
            [[ $err == *"$said"* ]] && ! grep -q "^$source " <<<"$out" ||
                check_failed "pellsorn-probe -v $args, a reply from $source: '$out' '$err' ($fault)"
        fi
    done
}
client_drops_impossible_senders() {
    local ignored="an address no device sends from: ignored"
    client_rows \
        "$ns-f|0.0.0.0|255.255.255.255 eth0||datagram from 0.0.0.0, $ignored|10.82.1.11 unit-7 eth0|a forged reply from 0.0.0.0 printed, unsaid, or the device lost" \
        "$host|127.0.0.1|||datagram from 127.0.0.1, $ignored|10.82.1.11 unit-7 eth0|a loopback reply to a broadcast printed, unsaid, or the device lost" \
        "$host|127.0.0.1||127.0.0.1||127.0.0.1 unit-7 lo|a loopback reply to a probe to loopback dropped"
}

# What the module is: its exports, what it calls, what it needs. Rows: what | extended
# regular expression that must not match the imports | the fault it would catch.
module_file() {
    local symbols exports imports row what pattern fault
    symbols=$("$readelf" --dyn-syms -W "$module") || fail "readelf on $module"
    symbols=$(awk '$1 ~ /^[0-9]+:$/' <<<"$symbols")
    exports=$(awk '$7 != "UND" && $5 != "LOCAL" && $8 ~ /^_/ { print $8 }' <<<"$symbols" | sed 's/@.*//' | sort)
    [ "$exports" = "$(printf '%s\n' _nss_pellsorn_gethostbyname{2_r,3_r,4_r,_r} | sort)" ] ||
        check_failed "exports: $(echo $exports) (the client's routines shown to the host program)"
    [ -z "$(awk '$7 != "UND" && $5 != "LOCAL" && $8 !~ /^_nss_pellsorn_/ && $4 != "SECTION" && $8 != "" { print $8 }' <<<"$symbols")" ] ||
        check_failed "exports beyond the _nss_ entries"
    imports=$(awk '$7 == "UND" { print $8 }' <<<"$symbols" | sed 's/@.*//')
    for row in \
        "output|^(f?printf|vf?printf|fputs|puts|putc|putchar|fwrite|fflush|write|writev|perror|syslog|vsyslog|stderr|stdout|warn|err|error)$|a write to the host's output" \
        "name service|^(getaddrinfo|gethostbyname.*|gethostbyaddr.*|getpw.*|getgr.*|getserv.*|getnameinfo|getprotobyname.*|res_.*|__res_.*)$|a call back into the name service" \
        "signals|^(signal|sigaction|sigprocmask|pthread_sigmask|raise|alarm|setitimer|sigset|sysv_signal|bsd_signal)$|a signal disposition or mask changed" \
        "process|^(fork|vfork|exec.*|posix_spawn.*|system|popen|exit|_exit|abort|setrlimit|setlocale|atexit)$|the host process forked, ended or reconfigured"; do
        IFS='|' read -r what pattern fault <<<"$row"
        # The pattern has '|' inside: it is the rest once the first and last fields are cut.
        pattern=${row#*|}
        pattern=${pattern%|*}
        ! grep -Eq "$pattern" <<<"$imports" ||
            check_failed "$what: imports $(grep -E "$pattern" <<<"$imports" | tr '\n' ' ')($fault)"
    done
    "$readelf" -d "$module" | grep -q 'SONAME.*\[libnss_pellsorn\.so\.2\]' ||
        check_failed "no SONAME libnss_pellsorn.so.2: glibc loads the module by that name"
    # A sanitizer build's module needs the sanitizers' runtime libraries as well, and holds
    # their data.
    if grep -q '^__asan_' <<<"$imports"; then
        echo "libraries needed, data held: left out, a sanitizer build's module"
        return 0
    fi
    # Data of its own, which threads would share: none, only the toolchain's start-up data.
    local writable data
    writable=$("$readelf" -S -W "$module" | sed -n 's/^ *\[ *\([0-9]*\)\] \.t\{0,1\}\(data\|bss\) .*/\1/p' | tr '\n' ' ')
    data=$("$readelf" -s -W "$module" | awk -v w=" $writable" '$4 == "OBJECT" && index(w, " " $7 " ") { print $8 }' |
        grep -vxE 'completed\.0|__dso_handle|__TMC_END__' || true)
    [ -z "$data" ] || check_failed "data of its own: $(echo $data) (state shared between lookups and threads)"
    [ "$(needed_libs "$readelf" "$module")" = libc.so.6 ] ||
        check_failed "needs $(needed_libs "$readelf" "$module" | tr '\n' ' ')beyond the C library"
}

# How long lookups take, found and not: figures to read.
lookup_times() {
    direct time unit-7.pellsorn 20
    echo "$out"
    direct time nobody.pellsorn 2
    echo "$out"
}

declare module nss_test getent daemon probe sandbox_run readelf emulator  # set by sandbox_suite
sandbox_suite module nss_test getent daemon probe sandbox_run readelf emulator... -- "$@"
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
# shellcheck disable=SC2206 # a command line, split into its words on purpose
checked=(${PELLSORN_NSS_PREFIX-})
scale=${PELLSORN_TIME_SCALE:-1}
# A lookup's bound is one second; the rest is the start of getent or nss_test, which under
# valgrind or qemu takes seconds of its own.
bound_ms=$(( (1000 + 2000) * scale ))
private_run
work=$(mktemp -d /tmp/pellsorn-nss.XXXXXX)
ns=ns$run_id
net=$ns-net
host=$ns-h
end_sandbox_on_exit "$work"
# The host's lookups go to the module alone, found where the build put it; nothing of the
# machine's own configuration is read or changed.
printf 'hosts: pellsorn\n' >"$work/nsswitch.conf"
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
module_dir=$(cd "$(dirname "$module")" && pwd)
started=$EPOCHREALTIME
host_and_devices_on_a_bridge
probes_counted
module_file
devices_answer
echo "namespaces, 4 daemons, all answering: $(ms_since "$started") ms"
lookups_direct
others_cost_nothing
lookups_getent
threads_at_once
# The probes the threads left behind them are still answered one by one: the rows below wait
# their turn behind none of them.
devices_answer
odd_processes
cancelled_in_the_wait
forger_on_the_bridge
forged_and_local_replies
client_drops_impossible_senders
lookup_times
echo "nss: $(ms_since "$started") ms"
checks_done
