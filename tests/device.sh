#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# device.sh DAEMON INIT_SCRIPT PROBE [ARM64_LIB_ROOT]
#
# The aarch64 daemon on a real aarch64 kernel, as on a device: Debian 12's arm64 kernel booted
# by qemu-system-aarch64 (-M virt, Cortex-A53, emulated) from an initramfs built here, with
# BusyBox as the whole userland (its sh, cat, grep and cut run the lookup), the glibc and
# libgcc_s of ARM64_LIB_ROOT (default: the cross toolchain's), the daemon as
# /usr/sbin/pellsorn and INIT_SCRIPT as /etc/init.d/pellsorn, the way it is started. The
# guest's network card is a tap device on a bridge in a network namespace of the test's own,
# where PROBE, the build machine's probe client, asks it by unicast and by broadcast (where
# /dev/net/tun is closed to the user: qemu's user-mode network with the port forwarded from
# the loopback, unicast only).
#
# Checked: the name by both ways, a new name after the file changed; `stop` (SIGTERM): the
# whole report, its trace walking through the kernel's signal frame into disc_server and
# main, the close banner, status 0; SIGSEGV by kill: the report, status 139; a stop while a
# lookup hangs on a FIFO: the whole report; with PELLSORN_FAULT_PRELOAD naming the signal
# suite's fault library built for aarch64, four real crashes: each the whole report, status
# 139, no core file. Statuses come from /proc/PID/stat of the zombie: the guest's PID 1 never
# reaps.
#
# The kernel and BusyBox are fetched once with apt-get into build/device and kept there; the
# rest is built for each run on a tmpfs that ends with the test's namespaces.
set -euo pipefail
[ $# -ge 3 ] && [ $# -le 4 ] || {
    echo "usage: $0 DAEMON INIT_SCRIPT PROBE [ARM64_LIB_ROOT]" >&2
    exit 2
}
. "$(dirname "$0")/lib.sh"
daemon=$(realpath "$1")
init_script=$(realpath "$2")
probe=$(realpath "$3")
lib_root=$(realpath "${4:-/usr/aarch64-linux-gnu}")
guest_files=$(cd "$(dirname "$0")/device" && pwd)
cache=$(cd "$(dirname "$0")/.." && pwd)/build/device

for tool in qemu-system-aarch64 cpio dpkg-deb apt-get readelf flock; do
    command -v "$tool" >/dev/null || {
        echo "SKIP: $tool is missing (scripts/test-cross installs what the device test needs)"
        exit 77
    }
done
in_sandbox_ns true 2>/dev/null || skip "no network, mount and pid namespaces here"

start=$SECONDS

# fetch_guest: the kernel (image and the four modules its network card needs) and BusyBox,
# from Debian 12's arm64 packages, into $cache/guest. apt-get runs with a state and cache of
# its own under $cache and the machine's sources, so nothing of the machine's apt changes.
fetch_guest() {
    [ -f "$cache/guest/complete" ] && return 0
    mkdir -p "$cache"
    exec 9>"$cache/lock"
    flock -w 900 9 || fail "another run holds $cache/lock"
    [ -f "$cache/guest/complete" ] && return 0
    local apt_dir=$cache/apt log=$cache/fetch.log
    rm -rf "$apt_dir" "$cache/guest.new"
    mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" \
        "$cache/guest.new/modules"
    : >"$apt_dir/status"
    local apt=(-o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/status"
        -o "Dir::Cache=$apt_dir/cache" -o APT::Architecture=arm64 -o APT::Architectures=arm64
        -o Debug::NoLocking=true -o APT::Sandbox::User=root -o Acquire::Retries=2
        -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30)
    echo "fetching Debian 12's arm64 kernel and BusyBox into $cache (once)"
    timeout 300 apt-get "${apt[@]}" update --error-on=any >"$log" 2>&1 ||
        fail "cannot fetch the arm64 package lists from the Debian mirror (no network?):"$'\n'"$(tail -n 5 "$log")"
    local kernel
    kernel=$(apt-cache "${apt[@]}" depends linux-image-arm64 2>>"$log" |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-arm64\)$/\1/p' | head -n 1)
    [ -n "$kernel" ] || fail "linux-image-arm64 names no kernel package:"$'\n'"$(tail -n 5 "$log")"
    (cd "$apt_dir/debs" && timeout 600 apt-get "${apt[@]}" download "$kernel" busybox-static) \
        >>"$log" 2>&1 ||
        fail "cannot download $kernel and busybox-static (no network?):"$'\n'"$(tail -n 5 "$log")"
    local x=$apt_dir/x
    mkdir "$x"
    dpkg-deb --fsys-tarfile "$apt_dir/debs/$kernel"_*.deb |
        tar -x -C "$x" --wildcards './boot/vmlinuz-*' '*/failover.ko' '*/net_failover.ko' \
            '*/virtio_net.ko' '*/virtio_mmio.ko'
    dpkg-deb --fsys-tarfile "$apt_dir/debs"/busybox-static_*.deb | tar -x -C "$x" ./bin/busybox
    mv "$x"/boot/vmlinuz-* "$cache/guest.new/vmlinuz"
    find "$x/lib/modules" -name '*.ko' -exec mv {} "$cache/guest.new/modules/" \;
    mv "$x/bin/busybox" "$cache/guest.new/busybox"
    echo "$kernel" >"$cache/guest.new/complete"
    rm -rf "$cache/guest" "$apt_dir"
    mv "$cache/guest.new" "$cache/guest"
}

# lib_file NAME: the file NAME in the glibc root, wherever its layout puts it (a cross
# toolchain's lib, a Debian root's lib/aarch64-linux-gnu). An absolute link in the root
# points into the root, not into this machine.
lib_file() {
    local d f t _
    for d in lib lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu usr/lib; do
        f=$lib_root/$d/$1
        for _ in 1 2 3 4 5 6 7 8; do
            [ -L "$f" ] || break
            t=$(readlink "$f")
            case $t in
            /*) f=$lib_root$t ;;
            *) f=$(dirname "$f")/$t ;;
            esac
        done
        [ -f "$f" ] && { echo "$f"; return 0; }
    done
    fail "no $1 in $lib_root"
}

# make_initramfs: the guest's root as a cpio archive, followed by a second archive, written
# byte by byte, with the /dev/console node the kernel opens for /init (mknod needs root).
make_initramfs() {
    # shellcheck disable=SC2154 # work: set by the scenario below, in the sandbox, before any call
    local r=$work/root lib
    mkdir -p "$r"/{bin,lib/modules,usr/sbin,etc/init.d,etc/default,pref,proc,sys,run,tmp,var/log}
    cp "$cache/guest/busybox" "$r/bin/busybox"
    ln -s busybox "$r/bin/sh"
    cp "$cache/guest/modules"/*.ko "$r/lib/modules/"
    # The loader, what the daemon links, and libgcc_s, which backtrace loads at run time:
    # without it the trace is silently empty.
    for lib in ld-linux-aarch64.so.1 libgcc_s.so.1 \
        $(readelf -d "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        cp -L "$(lib_file "$lib")" "$r/lib/$lib"
    done
    cp "$daemon" "$r/usr/sbin/pellsorn"
    [ -z "$fault_lib" ] || cp "$fault_lib" "$r/lib/fault_preload.so"
    cp "$init_script" "$r/etc/init.d/pellsorn"
    cp "$guest_files/init" "$r/init"
    chmod 755 "$r/init" "$r/etc/init.d/pellsorn" "$r/usr/sbin/pellsorn"
    (cd "$r" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs"
    {
        cpio_node dev 040755 0 0 1
        cpio_node dev/console 020600 5 1 2
        cpio_node 'TRAILER!!!' 0 0 0 3
    } >>"$work/initramfs"
}

# cpio_node NAME OCTAL_MODE DEV_MAJOR DEV_MINOR INODE: one empty newc entry.
cpio_node() {
    local size=$((${#1} + 1))
    printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%s\0' \
        "$5" $((8#$2)) 0 0 1 0 0 0 0 "$3" "$4" "$size" 0 "$1"
    head -c $(((4 - (110 + size) % 4) % 4)) /dev/zero
}

fetch_guest
# The initramfs and the logs live on a tmpfs of the namespace's own, gone with it however the
# test ends.
mkdir -p "$cache/run"
export daemon init_script lib_root guest_files cache
export -f make_initramfs lib_file cpio_node
# The fault library of the signal suite, cross-built for the guest: the real crashes below.
fault_lib=${PELLSORN_FAULT_PRELOAD:+$(realpath "$PELLSORN_FAULT_PRELOAD")}
export fault_lib
tests_lib=$(cd "$(dirname "$0")" && pwd)/lib.sh
export tests_lib

# In the background, so that a signal to this script ends the namespace, and qemu with it, at
# once: the namespace's processes end with its first process, which ends with unshare.
in_sandbox_ns bash -s "$probe" "$start" <<'INNER' &
set -euo pipefail
. "$tests_lib"
probe=$1 start=$2
work=$cache/run kernel=$cache/guest/vmlinuz
console_log=$work/console.log
suite=device guest_console=$console_log qemu_err=$work/qemu.err
mount -t tmpfs pellsorn-device "$work"
make_initramfs
echo "guest: $(cat "$cache/guest/complete"), BusyBox $(stat -c %s "$cache/guest/busybox") bytes," \
    "glibc from $lib_root; initramfs $(stat -c %s "$work/initramfs") bytes, ready in $((SECONDS - start)) s"
started=$SECONDS

ip link set lo up
# The guest's card: a tap on a bridge, so that broadcasts reach it; where /dev/net/tun is
# closed to this user, qemu's user-mode network with the port forwarded from the loopback
# (unicast only). There the daemon's replies come back from the loopback address.
if ip tuntap add dev tap0 mode tap 2>/dev/null; then
    ip link add br0 type bridge
    ip link set tap0 master br0
    ip addr add 10.78.0.1/24 brd + dev br0
    ip link set tap0 up
    ip link set br0 up
    guest_addr=10.78.0.2 unicast=10.78.0.2 broadcast=10.78.0.255 seen_as=10.78.0.2
    card=tap,id=net0,ifname=tap0,script=no,downscript=no
else
    # restrict=on would drop the replies: keep it off.
    guest_addr=10.0.2.15 unicast=127.0.0.1 broadcast="" seen_as=127.0.0.1
    card=user,id=net0,net=10.0.2.0/24,restrict=off,hostfwd=udp:127.0.0.1:7877-10.0.2.15:7877
fi

: >"$console_log"
coproc guest_io {
    exec qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 1 -m 256 -nodefaults -no-user-config \
        -display none -monitor none -serial stdio -no-reboot \
        -netdev "$card" \
        -device virtio-net-device,netdev=net0 \
        -kernel "$kernel" -initrd "$work/initramfs" \
        -append "console=ttyAMA0 quiet panic=-1 guest_addr=$guest_addr/24" 2>"$work/qemu.err"
}
qemu_pid=$guest_io_PID
to_guest=${guest_io[1]}
from_guest=${guest_io[0]}
# The pid namespace ends every process when this shell ends; qemu goes first, on every way out.
trap 'kill "$qemu_pid" 2>/dev/null || true' EXIT

guest_log=$console_log
guest_read 180 || fail "the guest did not come up"
[ "$marker" = ready ] || fail "the guest: $marker"
booted=$((SECONDS - started))

# Status: the daemon's wait status from its zombie's stat, once it is one (within 10 s).
exit_status() {
    guest "tries=0; until [ \"\$(cut -d ' ' -f 3 /proc/$1/stat)\" = Z ]; do tries=\$((tries+1)); [ \$tries -lt 200 ] || break; sleep 0.05; done; cat /proc/$1/stat"
    local stat=${said%$'\n'}
    set -- ${stat##*) }
    [ "$1" = Z ] || fail "the daemon did not end: $stat"
    local code=${!#}
    [ $((code & 127)) -eq 0 ] || fail "the daemon was killed by signal $((code & 127))"
    status=$((code >> 8))
}

# start_daemon ERRFILE: the init script starts it, its standard error going to ERRFILE, the
# log file that /etc/default/pellsorn names.
start_daemon() {
    guest "echo LOGFILE=$1 >/etc/default/pellsorn && /etc/init.d/pellsorn start"
    local out=${said%$'\n'}
    if [ "$rc" -ne 0 ]; then
        local start_rc=$rc
        guest "cat $1"
        fail "start ended with $start_rc: '$out'; the daemon's standard error:"$'\n'"$said"
    fi
    pid=${out##*pid }
    pid=${pid%)}
    [ "$out" = "pellsorn started (pid $pid)" ] || fail "start said '$out'"
}

# answers ADDRESS NAME: a probe to ADDRESS gets exactly the reply "guest-address NAME". The
# client always waits its whole time, so the first wait is short and each next one longer
# (about 16 s in all): a probe may go before a freshly started daemon has bound its port, or
# the emulated lookup may be slow on a busy machine.
answers() {
    local reply="" wait_ms
    for wait_ms in 250 500 1000 2000 4000 8000; do
        reply=$("$probe" -t "$wait_ms" "$1") && break
    done
    [ "$reply" = "$seen_as $2" ] || fail "probe to $1: '$reply', not '$seen_as $2'"
}

# check_report TEXT SIGNAL STATUS ROUTINES...: TEXT, the daemon's whole standard error, is the
# start banner and one report of SIGNAL, its trace naming ROUTINES in this order, then the
# close banner; and the daemon ended with STATUS.
check_report() {
    local text=$1 sig=$2 want=$3
    shift 3
    local lines=() n pc i seen_pc=0
    mapfile -t lines <<<"${text%$'\n'}"
    n=${#lines[@]}
    [ "${lines[0]}" = "@ Run halvane pellsorn" ] || fail "no start banner first:"$'\n'"$text"
    [[ ${lines[1]} =~ ^disc_server_destroy\[#[0-9]+\]\ Got\ signal\ $sig,\ si_code=\ x0,\ faulty\ address\ is\ (0x[0-9a-f]+|\(nil\)),\ from\ 0x([0-9a-f]+)$ ]] ||
        fail "signal line:"$'\n'"$text"
    pc=${BASH_REMATCH[2]}
    [ -z "${lines[2]}" ] && [ -z "${lines[3]}" ] &&
        [ "${lines[4]}" = "!!!! [backtrace] Execution path:" ] || fail "trace header:"$'\n'"$text"
    [ "${lines[n - 1]}" = "@ close halvane pellsorn" ] || fail "no close banner last:"$'\n'"$text"
    [ $n -ge 9 ] && [ $n -le 35 ] || fail "$((n - 6)) trace lines:"$'\n'"$text"
    [[ ${lines[5]} == "[backtrace] "*"[0x$pc]" ]] || fail "the first trace line is not the pc:"$'\n'"$text"
    # The unwinder's own walk leaves the handler through the kernel's signal frame: it must
    # come upon the interrupted pc again, and then the routines, in order.
    for ((i = 6; i < n - 1; i++)); do
        [[ ${lines[i]} == "[backtrace] "* ]] || fail "line $i is no trace line:"$'\n'"$text"
        if [ $seen_pc -eq 0 ]; then
            [[ ${lines[i]} == *"[0x$pc]" ]] && seen_pc=1
        elif [ $# -gt 0 ] && [[ ${lines[i]} == *"($1+0x"* ]]; then
            shift
        fi
    done
    [ $seen_pc -eq 1 ] || fail "the trace does not walk through the signal frame to 0x$pc:"$'\n'"$text"
    [ $# -eq 0 ] || fail "the trace does not name $* (in order):"$'\n'"$text"
    [ "$status" -eq "$want" ] || fail "status $status after signal $sig, not $want:"$'\n'"$text"
}

# Started by its init script, found by unicast and by broadcast, renamed, found again. Its logs
# in /var/log, root's alone: the script writes none in a folder every user can write, as /tmp.
guest_ok "printf '# set by the device test\nSTA_DEVICE_NAME=device-unit-1\n' >/pref/wifi.conf"
start_daemon /var/log/stderr.term
answers "$unicast" device-unit-1
if [ -n "$broadcast" ]; then
    answers "$broadcast" device-unit-1
else
    echo "no broadcast: /dev/net/tun is closed to this user, the guest is on user-mode networking"
fi
guest_ok "printf 'STA_DEVICE_NAME=device-unit-2\n' >/pref/wifi.conf"
answers "$unicast" device-unit-2
answered=$((SECONDS - started))

# Stopped by its init script: SIGTERM.
guest_ok "/etc/init.d/pellsorn stop"
[ "$said" = "pellsorn stopped (pid $pid)"$'\n' ] || fail "stop said '$said'"
exit_status "$pid"
guest_ok "cat /var/log/stderr.term"
term_report=$said
check_report "$term_report" 15 0 disc_server main

# A crash: SIGSEGV by kill.
start_daemon /var/log/stderr.segv
answers "$unicast" device-unit-2
guest_ok "kill -SEGV $pid"
exit_status "$pid"
guest_ok "cat /var/log/stderr.segv"
segv_report=$said
check_report "$segv_report" 11 139 disc_server main

# Stopped while a lookup hangs: cat waits on a FIFO for a writer that never comes.
start_daemon /var/log/stderr.fifo
answers "$unicast" device-unit-2
guest_ok "rm /pref/wifi.conf && mkfifo /pref/wifi.conf"
"$probe" -t 1000 "$unicast" >/dev/null 2>&1 &
asking=$!
hung="grep -qx 'Name:[[:space:]]*cat' /proc/[0-9]*/status 2>/dev/null"
guest_ok "tries=0; until $hung; do tries=\$((tries+1)); [ \$tries -lt 200 ] || break; sleep 0.05; done; $hung"
guest_ok "/etc/init.d/pellsorn stop"
exit_status "$pid"
guest_ok "cat /var/log/stderr.fifo"
fifo_report=$said
check_report "$fifo_report" 15 0 get_name disc_server main
# What is left of the daemon's session (it led one): the hung lookup, unless stop ended it.
guest "for f in /proc/[0-9]*/stat; do s=\$(cat \$f 2>/dev/null) || continue; set -- \${s##*) }; [ \"\$4\" = $pid ] && [ \"\$1\" != Z ] && cat \${f%stat}comm; done | tr '\n' ' '"
left=$said
wait "$asking" || true

# Real crashes on the real kernel, as RealFaultsGiveTheWholeReport makes them: the fault
# library preloaded, the daemon's first reply becomes the fault. Each gives the whole report,
# status 139, and no core file although the core limit allows one.
crash_reports="" cost_line=""
if [ -n "$fault_lib" ]; then
    # check_crash TEXT: the start banner, a signal line for SIGSEGV with the kernel's code,
    # the trace header, trace lines from the interrupted pc on, the close banner last.
    check_crash() {
        local lines=() n
        mapfile -t lines <<<"${1%$'\n'}"
        n=${#lines[@]}
        [ "${lines[0]}" = "@ Run halvane pellsorn" ] || fail "$fault: no start banner first:"$'\n'"$1"
        [[ ${lines[1]} =~ ^disc_server_destroy\[#[0-9]+\]\ Got\ signal\ 11,\ si_code=\ x[12],\ faulty\ address\ is\ (0x[0-9a-f]+|\(nil\)),\ from\ 0x([0-9a-f]+)$ ]] ||
            fail "$fault: signal line:"$'\n'"$1"
        [ -z "${lines[2]}" ] && [ -z "${lines[3]}" ] &&
            [ "${lines[4]}" = "!!!! [backtrace] Execution path:" ] || fail "$fault: trace header:"$'\n'"$1"
        [[ ${lines[5]} == "[backtrace] "*"[0x${BASH_REMATCH[2]}]" ]] ||
            fail "$fault: the first trace line is not the pc:"$'\n'"$1"
        [ $n -ge 7 ] && [ $n -le 35 ] || fail "$fault: $((n - 6)) trace lines:"$'\n'"$1"
        [ "${lines[n - 1]}" = "@ close halvane pellsorn" ] || fail "$fault: no close banner last:"$'\n'"$1"
    }
    live_daemon="for f in /proc/[0-9]*/stat; do s=\$(cat \$f 2>/dev/null) || continue; case \$s in *'(pellsorn) '[!Z]*) p=\${f%/stat}; echo \${p#/proc/};; esac; done"
    # start_plain [ENV...]: the daemon started directly, its pid in $pid.
    start_plain() {
        guest_ok "rm -f /pref/wifi.conf /core* && printf 'STA_DEVICE_NAME=device-unit-3\n' >/pref/wifi.conf"
        guest_ok "(ulimit -c unlimited && $* /usr/sbin/pellsorn 2>/tmp/stderr.$fault)"
        guest_ok "$live_daemon"
        pid=${said%$'\n'}
        [[ $pid =~ ^[0-9]+$ ]] || fail "$fault: no daemon running: '$said'"
    }
    # The CPU ticks (1/100 s) of the daemon and of the lookups it reaped.
    cost_ticks() {
        guest_ok "cat /proc/$pid/stat"
        local f
        read -r -a f <<<"${said##*) }"
        ticks=$((f[11] + f[12] + f[13] + f[14]))
    }
    # What probes cost the emulated device, printed for the manual's CAVEATS, not checked:
    # sequential probes, then a burst of concurrent ones, as a flood arrives.
    fault=cost
    start_plain
    answers "$unicast" device-unit-3
    cost_ticks
    t0=$ticks
    for _ in $(seq 20); do "$probe" -r 1 -1 -t 5000 "$unicast" >/dev/null 2>&1 || true; done
    cost_ticks
    per_probe=$(( (ticks - t0) * 10 / 20 ))
    t0=$ticks
    flood_pids=()
    : >"$work/flood.out"
    s0=$(date +%s%N)
    for _ in $(seq 100); do
        "$probe" -r 1 -1 -t 30000 "$unicast" >>"$work/flood.out" 2>/dev/null &
        flood_pids+=($!)
    done
    wait "${flood_pids[@]}" || true
    flood_ms=$(( ($(date +%s%N) - s0) / 1000000 ))
    cost_ticks
    flood_answered=$(grep -c device-unit-3 "$work/flood.out" || true)
    cost_line="emulated device: one probe $per_probe ms CPU (daemon and lookup, 20 sequential);"
    cost_line+=" a burst of 100 probes: $flood_answered answered in $flood_ms ms"
    cost_line+=" ($(( flood_answered * 1000 / (flood_ms > 0 ? flood_ms : 1) )) a second),"
    cost_line+=" CPU $(( (ticks - t0) * 10 * 100 / (flood_ms > 0 ? flood_ms : 1) ))% of its one core"
    guest_ok "kill $pid"
    exit_status "$pid"
    for fault in wild null noexec recursion; do
        start_plain LD_PRELOAD=/lib/fault_preload.so PELLSORN_FAULT=$fault
        # Probes until the daemon, once bound, takes one and crashes on its reply.
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            "$probe" -t 500 "$unicast" >/dev/null 2>&1 || true
            guest "[ \"\$(cut -d ' ' -f 3 /proc/$pid/stat)\" = Z ]"
            [ "$rc" -ne 0 ] || break
        done
        exit_status "$pid"
        guest_ok "cat /tmp/stderr.$fault"
        check_crash "$said"
        [ "$status" -eq 139 ] || fail "$fault: status $status, not 139:"$'\n'"$said"
        crash_reports+="== $fault"$'\n'"$said"
        guest "ls /core* 2>/dev/null"
        [ -z "$said" ] || fail "$fault: a core file was written: $said"
    done
else
    echo "no fault library (PELLSORN_FAULT_PRELOAD): the real crashes are left out"
fi

hwm=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$qemu_pid/status")
printf '== the reports on the real kernel: stop\n%s== SIGSEGV\n%s== stop during a lookup\n%s' \
    "$term_report" "$segv_report" "$fifo_report"
echo "processes of the stopped lookup left behind: ${left:-none}"
[ -z "$crash_reports" ] || printf '== real crashes, with the fault library preloaded\n%s' "$crash_reports"
[ -z "${cost_line:-}" ] || echo "$cost_line"
[ -z "$left" ] || fail "stop left the daemon's session behind: $left"
echo "device test: guest up in $booted s, first answers after $answered s," \
    "all done in $((SECONDS - started)) s; qemu's peak resident memory $hwm"
INNER
inner=$!
# $inner is the subshell that runs unshare, which blocks SIGTERM and SIGINT while it waits for
# the namespace's first process: KILL it, by its parent's pid.
trap 'pkill -KILL -P "$inner"; exit 1' TERM INT HUP
wait "$inner"
echo "device test passed in $((SECONDS - start)) s"
