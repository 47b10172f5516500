#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# device.sh DAEMON INIT_SCRIPT PROBE [ARM64_LIB_ROOT]
#
# The aarch64 daemon on a real aarch64 kernel, as on a device: Debian 12's arm64 kernel booted
# by qemu-system-aarch64 (-M virt, Cortex-A53, emulated) from an initramfs built here, with
# BusyBox as the whole userland (its sh, cat, grep and cut run the lookup), the glibc and
# libgcc_s of ARM64_LIB_ROOT (default: the cross toolchain's), the daemon as
# /usr/sbin/pellsorn and INIT_SCRIPT as /etc/init.d/pellsorn, the way it is started. The
# guest's network card is on a bridge in a network namespace of the test's own
# (tests/guest.sh), where PROBE, the build machine's probe client, asks it by unicast and by
# broadcast.
#
# Checked: the name by both ways, a new name after the file changed; `stop` (SIGTERM): the
# whole report, its trace walking through the kernel's signal frame into disc_server and
# main, the close banner, status 0; SIGSEGV by kill: the report, status 139; a stop while a
# lookup hangs on a FIFO: the whole report; a SIGSEGV sent during a stop's report: a report
# of its own on top, whole, status 139; a SIGSEGV and a SIGTERM pending together: the crash's
# own report, status 139; with PELLSORN_FAULT_PRELOAD naming the signal
# suite's fault library built for aarch64, four real crashes: each the whole report, status
# 139, no core file. Statuses come from /proc/PID/stat of the zombie: the guest's PID 1 never
# reaps.
#
# The kernel and BusyBox are fetched once with apt-get into the machine's cache
# (tests/cache.sh), checked at every use; the rest is built for each run on a tmpfs that ends
# with the test's namespaces.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/guest.sh"

# The kernel's files the guest needs: its image and the four modules its network card needs.
modules=(failover net_failover virtio_net virtio_mmio)

# fetch_guest DIR: the kernel (image and $modules) and BusyBox, from Debian 12's arm64
# packages, into DIR. apt-get runs with a state and cache of its own under DIR and the
# machine's sources, so nothing of the machine's apt changes.
fetch_guest() {
    local out=$1 apt_dir=$1/apt log=${1%.new}.log
    mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" \
        "$out/modules"
    : >"$apt_dir/status"
    local apt=(-o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/status"
        -o "Dir::Cache=$apt_dir/cache" -o APT::Architecture=arm64 -o APT::Architectures=arm64
        -o Debug::NoLocking=true -o APT::Sandbox::User=root -o Acquire::Retries=2
        -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30)
    echo "fetching Debian 12's arm64 kernel and BusyBox into $out (once)"
    timeout 300 apt-get "${apt[@]}" update --error-on=any >"$log" 2>&1 ||
        fail "cannot fetch the arm64 package lists from the Debian mirror (no network?):"$'\n'"$(tail -n 5 "$log")"
    local kernel
    kernel=$(apt-cache "${apt[@]}" depends linux-image-arm64 2>>"$log" |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-arm64\)$/\1/p' | head -n 1)
    [ -n "$kernel" ] || fail "linux-image-arm64 names no kernel package:"$'\n'"$(tail -n 5 "$log")"
    (cd "$apt_dir/debs" && timeout 600 apt-get "${apt[@]}" download "$kernel" busybox-static) \
        >>"$log" 2>&1 ||
        fail "cannot download $kernel and busybox-static (no network?):"$'\n'"$(tail -n 5 "$log")"
    local x=$apt_dir/x m patterns=()
    for m in "${modules[@]}"; do patterns+=("*/$m.ko"); done
    mkdir "$x"
    dpkg-deb --fsys-tarfile "$apt_dir/debs/$kernel"_*.deb |
        tar -x -C "$x" --wildcards './boot/vmlinuz-*' "${patterns[@]}"
    dpkg-deb --fsys-tarfile "$apt_dir/debs"/busybox-static_*.deb | tar -x -C "$x" ./bin/busybox
    mv "$x"/boot/vmlinuz-* "$out/vmlinuz"
    find "$x/lib/modules" -name '*.ko' -exec mv {} "$out/modules/" \;
    mv "$x/bin/busybox" "$out/busybox"
    echo "$kernel" >"$out/kernel"
    rm -rf "$apt_dir"
}

if [ "${1-}" != --inside ]; then
    [ $# -ge 3 ] && [ $# -le 4 ] || {
        echo "usage: $0 DAEMON INIT_SCRIPT PROBE [ARM64_LIB_ROOT]" >&2
        exit 2
    }
    began=$EPOCHSECONDS
    for tool in qemu-system-aarch64 cpio dpkg-deb apt-get readelf flock; do
        command -v "$tool" >/dev/null ||
            skip "$tool is missing (scripts/test-cross installs what the device test needs)"
    done
    in_sandbox_ns true 2>/dev/null || skip "no network, mount and pid namespaces here"
    . "$here/cache.sh"
    # The entry's recipe: what is taken, and the state of every suite of the machine's sources
    # (the kernel may come from the security suite) as apt here last saw it.
    recipe="Debian 12's arm64 linux-image-arm64 (vmlinuz, ${modules[*]}) and busybox-static
$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | sort -u | while read -r uri release; do
        echo "$uri $release of $(mirror_state "$release" "$uri")"
    done)"
    cache_entry device-arm64 "$recipe" fetch_guest || fail "no kernel for the guest"
    # The fault library of the signal suite, cross-built for the guest: the real crashes.
    fault_lib=${PELLSORN_FAULT_PRELOAD:+$(realpath "$PELLSORN_FAULT_PRELOAD")}
    status=0
    enter_sandbox "$began" "$cache_path" "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" \
        "$(realpath "${4:-/usr/aarch64-linux-gnu}")" "$fault_lib" || status=$?
    [ "$status" -ne 0 ] || echo "device test passed in $((EPOCHSECONDS - began)) s"
    exit "$status"
fi
# $2, the run's id, names nothing here: the sandbox's bridge and tap are its own.
began=$3 kernel_dir=$4 daemon=$5 init_script=$6 probe=$7 lib_root=$8 fault_lib=$9

device_files=$here/device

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
    local r=$work/root lib
    mkdir -p "$r"/{bin,lib/modules,usr/sbin,etc/init.d,etc/default,pref,proc,sys,run,tmp,var/log}
    cp "$kernel_dir/busybox" "$r/bin/busybox"
    ln -s busybox "$r/bin/sh"
    cp "$kernel_dir/modules"/*.ko "$r/lib/modules/"
    # The loader, what the daemon links, and libgcc_s, which backtrace loads at run time:
    # without it the trace is silently empty.
    for lib in ld-linux-aarch64.so.1 libgcc_s.so.1 \
        $(readelf -d "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        cp -L "$(lib_file "$lib")" "$r/lib/$lib"
    done
    cp "$daemon" "$r/usr/sbin/pellsorn"
    [ -z "$fault_lib" ] || cp "$fault_lib" "$r/lib/fault_preload.so"
    cp "$init_script" "$r/etc/init.d/pellsorn"
    cp "$device_files/init" "$r/init"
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

# start_guest: qemu on the initramfs, its serial console the command channel (guest_read and
# guest of tests/lib.sh), read and written through a coprocess.
start_guest() {
    : >"$guest_console"
    coproc guest_io {
        exec qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 1 -m 256 -nodefaults -no-user-config \
            -display none -monitor none -serial stdio -no-reboot \
            -netdev "$card" \
            -device virtio-net-device,netdev=net0 \
            -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs" \
            -append "console=ttyAMA0 quiet panic=-1 guest_addr=$guest_addr/24" 2>"$qemu_err"
    }
    # shellcheck disable=SC2154 # guest_io_PID: set by coproc
    guest_started "$guest_io_PID"
    to_guest=${guest_io[1]}
    from_guest=${guest_io[0]}
    guest_log=$guest_console
}

# exit_status PID: the daemon's wait status from its zombie's stat, once it is one (within
# 10 s), into $status.
exit_status() {
    guest "tries=0; until [ \"\$(cut -d ' ' -f 3 /proc/$1/stat)\" = Z ]; do tries=\$((tries+1)); [ \$tries -lt 200 ] || break; sleep 0.05; done; cat /proc/$1/stat"
    local stat=${said%$'\n'} fields code
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[0]}" = Z ] || fail "the daemon did not end: $stat"
    code=${fields[${#fields[@]} - 1]}
    [ $((code & 127)) -eq 0 ] || fail "the daemon was killed by signal $((code & 127))"
    status=$((code >> 8))
}

# start_daemon ERRFILE: the init script starts it, its standard error going to ERRFILE, the
# log file that /etc/default/pellsorn names; its pid in $pid.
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

# report_head TEXT SIGNAL CODES WHAT: TEXT, the daemon's whole standard error, starts with the
# start banner, a report of SIGNAL with an si_code matching CODES, the trace header and the
# interrupted pc (into $pc) as the first trace line, and ends with the close banner. Its lines
# in $lines.
report_head() {
    local text=$1 n
    mapfile -t lines <<<"${text%$'\n'}"
    n=${#lines[@]}
    [ "${lines[0]}" = "$start_banner" ] || fail "$4: no start banner first:"$'\n'"$text"
    [[ ${lines[1]} =~ ^disc_server_destroy\[#[0-9]+\]\ $got_signal\ $2,\ si_code=\ x$3,\ faulty\ address\ is\ (0x[0-9a-f]+|\(nil\)),\ from\ 0x([0-9a-f]+)$ ]] ||
        fail "$4: signal line:"$'\n'"$text"
    pc=${BASH_REMATCH[2]}
    [ -z "${lines[2]}" ] && [ -z "${lines[3]}" ] &&
        [ "${lines[4]}" = "$trace_header" ] || fail "$4: trace header:"$'\n'"$text"
    [[ ${lines[5]} == "[backtrace] "*"[0x$pc]" ]] || fail "$4: the first trace line is not the pc:"$'\n'"$text"
    [ "${lines[n - 1]}" = "$close_banner" ] || fail "$4: no close banner last:"$'\n'"$text"
}

# check_report TEXT SIGNAL STATUS ROUTINES...: TEXT, the daemon's whole standard error, is the
# start banner and one report of SIGNAL, its trace naming ROUTINES in this order, then the
# close banner; and the daemon ended with STATUS.
check_report() {
    local text=$1 sig=$2 want=$3
    shift 3
    local lines=() n pc i seen_pc=0
    report_head "$text" "$sig" 0 "signal $sig"
    n=${#lines[@]}
    [ "$n" -ge 9 ] && [ "$n" -le 35 ] || fail "$((n - 6)) trace lines:"$'\n'"$text"
    # The unwinder's own walk leaves the handler through the kernel's signal frame: it must
    # come upon the interrupted pc again, and then the routines, in order. A signal that
    # struck inside the first of them (the daemon between two calls) finds it at the pc.
    for ((i = 6; i < n - 1; i++)); do
        [[ ${lines[i]} == "[backtrace] "* ]] || fail "line $i is no trace line:"$'\n'"$text"
        if [ $seen_pc -eq 0 ]; then
            [[ ${lines[i]} == *"[0x$pc]" ]] || continue
            seen_pc=1
        fi
        if [ $# -gt 0 ] && [[ ${lines[i]} == *"($1+0x"* ]]; then
            shift
        fi
    done
    [ $seen_pc -eq 1 ] || fail "the trace does not walk through the signal frame to 0x$pc:"$'\n'"$text"
    [ $# -eq 0 ] || fail "the trace does not name $* (in order):"$'\n'"$text"
    [ "$status" -eq "$want" ] || fail "status $status after signal $sig, not $want:"$'\n'"$text"
}

# ended_with_report LOG SIGNAL STATUS ROUTINES...: the daemon $pid ends, and LOG, its standard
# error, passes check_report; LOG's text in $report.
ended_with_report() {
    local log=$1
    shift
    exit_status "$pid"
    guest_ok "cat $log"
    report=$said
    check_report "$report" "$@"
}

# check_crash TEXT: the start banner, a signal line for SIGSEGV with the kernel's code, the
# trace header, trace lines from the interrupted pc on, the close banner last.
check_crash() {
    local lines=() pc
    report_head "$1" 11 '[12]' "$fault"
    [ ${#lines[@]} -ge 7 ] && [ ${#lines[@]} -le 35 ] || fail "$fault: $((${#lines[@]} - 6)) trace lines:"$'\n'"$1"
}

# Started by its init script, found by unicast and by broadcast, renamed, found again. Its
# logs in /var/log, root's alone: the script writes none in a folder every user can write, as
# /tmp.
found_by_unicast_broadcast_and_new_name() {
    guest_ok "printf '# set by the device test\nSTA_DEVICE_NAME=device-unit-1\n' >/pref/wifi.conf"
    start_daemon /var/log/stderr.term
    answers device-unit-1
    [ -z "$broadcast" ] || answers device-unit-1 "$broadcast"
    # Renamed whole, as a device's configuration tool does: a probe still queued from the
    # last round must find the old name or the new one, never a file cut short.
    guest_ok "printf 'STA_DEVICE_NAME=device-unit-2\n' >/pref/wifi.conf.new && mv /pref/wifi.conf.new /pref/wifi.conf"
    answers device-unit-2
    answered=$((SECONDS - started))
}

# Stopped by its init script (SIGTERM): the whole report, status 0.
stop_gives_the_report() {
    guest_ok "/etc/init.d/pellsorn stop"
    [ "$said" = "pellsorn stopped (pid $pid)"$'\n' ] || fail "stop said '$said'"
    ended_with_report /var/log/stderr.term 15 0 disc_server main
    term_report=$report
}

# A crash, SIGSEGV by kill: the report, status 139.
segv_gives_the_report_and_139() {
    start_daemon /var/log/stderr.segv
    answers device-unit-2
    guest_ok "kill -SEGV $pid"
    ended_with_report /var/log/stderr.segv 11 139 disc_server main
    segv_report=$report
}

# Stopped while a lookup hangs (cat waits on a FIFO for a writer that never comes): the whole
# report, through get_name; what is left of the daemon's session (it led one) in $left.
stop_during_a_hung_lookup() {
    start_daemon /var/log/stderr.fifo
    answers device-unit-2
    # Put in place whole: a probe still queued from the last round reads the file or waits on
    # the FIFO, and never finds no file at all, which the daemon would rightly say.
    guest_ok "mkfifo /pref/wifi.conf.fifo && mv /pref/wifi.conf.fifo /pref/wifi.conf"
    "$probe" -t 1000 "$unicast" >/dev/null 2>&1 &
    local asking=$!
    local hung="grep -qx 'Name:[[:space:]]*cat' /proc/[0-9]*/status 2>/dev/null"
    guest_ok "tries=0; until $hung; do tries=\$((tries+1)); [ \$tries -lt 200 ] || break; sleep 0.05; done; $hung"
    guest_ok "/etc/init.d/pellsorn stop"
    ended_with_report /var/log/stderr.fifo 15 0 get_name disc_server main
    fifo_report=$report
    guest "for f in /proc/[0-9]*/stat; do s=\$(cat \$f 2>/dev/null) || continue; set -- \${s##*) }; [ \"\$4\" = $pid ] && [ \"\$1\" != Z ] && cat \${f%stat}comm; done | tr '\n' ' '"
    left=$said
    wait "$asking" || true
}

# A SIGSEGV sent while a stop's report writes its trace: a report of its own on top of the
# stop's, whole, and status 139, as a supervisor must see a crash. User-mode qemu takes such a
# SIGSEGV for a fault; the real kernel keeps it for the handler. The daemon's standard error
# is a FIFO read line by line by the guest's shell, which sends the SIGSEGV (with builtins
# alone: a fork would take longer than the report) the moment the stop's signal line comes.
# On a loaded machine the emulator can lose the race all the same, and the report ends
# before the SIGSEGV comes: the stop's report alone and status 0, a clean stop, as it should
# be. That outcome is taken and tried again, up to five times; any other fails at once.
segv_during_a_stop_report() {
    local tries=5 try text lines=() n banners line
    for ((try = 1; try <= tries; try++)); do
        stop_then_segv
        mapfile -t lines <<<"${text%$'\n'}"
        n=${#lines[@]}
        banners=0
        for line in "${lines[@]}"; do [ "$line" != "$close_banner" ] || banners=$((banners + 1)); done
        [ "${lines[0]}" = "$start_banner" ] && [[ ${lines[1]} == *"$got_signal 15,"* ]] ||
            fail "SIGSEGV during a stop: not the stop's report first:"$'\n'"$text"
        [ "${lines[n - 1]}" = "$close_banner" ] && [ "$banners" -le 2 ] ||
            fail "SIGSEGV during a stop: the last report not whole, or $banners close banners:"$'\n'"$text"
        if ! grep -q "^disc_server_destroy\[#[0-9]*\] $got_signal 11, si_code= x0," <<<"$text"; then
            [ "$banners" -eq 1 ] && [ "$status" -eq 0 ] ||
                fail "SIGSEGV during a stop: no report of the SIGSEGV, yet status $status:"$'\n'"$text"
            echo "SIGSEGV during a stop, try $try: the stop's report ended before the SIGSEGV came"
            continue
        fi
        [ "$status" -eq 139 ] || fail "SIGSEGV during a stop: status $status, not 139:"$'\n'"$text"
        nested_report=$text
        return 0
    done
    fail "SIGSEGV during a stop: in $tries tries the stop's report always ended first:"$'\n'"$text"
}

# stop_then_segv: one try, the daemon's standard error in $text and its status in $status.
stop_then_segv() {
    local fault=nested log=/var/log/stderr.nested
    guest_ok "rm -f /tmp/stderr.$fault /tmp/nested.pid && mkfifo /tmp/stderr.$fault"
    guest_ok "(: >$log; while IFS= read -r line; do printf '%s\n' \"\$line\" >>$log; case \$line in *'$got_signal 15,'*) read -r p </tmp/nested.pid; kill -SEGV \$p;; esac; done </tmp/stderr.$fault) >/dev/null 2>&1 &"
    start_plain
    answers device-unit-3
    guest_ok "echo $pid >/tmp/nested.pid && kill -TERM $pid"
    exit_status "$pid"
    guest_ok "i=0; until [ \"\$(tail -n 1 $log)\" = '$close_banner' ]; do i=\$((i+1)); [ \$i -lt 100 ] || break; sleep 0.05; done; cat $log"
    text=$said
}

# A SIGSEGV and a stop pending together: the daemon stopped, sent SIGSEGV and SIGTERM,
# continued. The kernel builds the SIGSEGV handler's frame first, and the stop, let in, would
# build its own on top and end the crash as a clean stop before the SIGSEGV report ran an
# instruction. Status 139, the crash's own report whole up to its trace, the stop's report
# on top of it or none, the close banner last.
segv_and_stop_pending_together() {
    local fault=pending lines=() n i crash=0
    start_plain
    answers device-unit-3
    guest_ok "kill -STOP $pid; i=0; until [ \"\$(cut -d ' ' -f 3 /proc/$pid/stat)\" = T ]; do i=\$((i+1)); [ \$i -lt 200 ] || break; sleep 0.05; done; [ \"\$(cut -d ' ' -f 3 /proc/$pid/stat)\" = T ] && kill -SEGV $pid && kill -TERM $pid && kill -CONT $pid"
    exit_status "$pid"
    guest_ok "cat /tmp/stderr.$fault"
    pending_report=$said
    mapfile -t lines <<<"${said%$'\n'}"
    n=${#lines[@]}
    for ((i = 1; i + 4 < n; i++)); do
        [[ ${lines[i]} == "disc_server_destroy["*"] $got_signal 11, si_code= x0,"* ]] &&
            [ -z "${lines[i + 1]}" ] && [ -z "${lines[i + 2]}" ] &&
            [ "${lines[i + 3]}" = "$trace_header" ] && [[ ${lines[i + 4]} == "[backtrace] "* ]] &&
            crash=1
    done
    [ "${lines[0]}" = "$start_banner" ] && [ "${lines[n - 1]}" = "$close_banner" ] ||
        fail "SIGSEGV and SIGTERM pending together: the last report not whole:"$'\n'"$said"
    [ "$crash" -eq 1 ] ||
        fail "SIGSEGV and SIGTERM pending together: no whole report of the SIGSEGV:"$'\n'"$said"
    [ "$status" -eq 139 ] ||
        fail "SIGSEGV and SIGTERM pending together: status $status, not 139:"$'\n'"$said"
}

# start_plain [ENV...]: the daemon started directly, with a core limit that allows a core
# file, its pid in $pid.
start_plain() {
    local live_daemon="for f in /proc/[0-9]*/stat; do s=\$(cat \$f 2>/dev/null) || continue; case \$s in *'(pellsorn) '[!Z]*) p=\${f%/stat}; echo \${p#/proc/};; esac; done"
    guest_ok "rm -f /pref/wifi.conf /core* && printf 'STA_DEVICE_NAME=device-unit-3\n' >/pref/wifi.conf"
    guest_ok "(ulimit -c unlimited && $* /usr/sbin/pellsorn 2>/tmp/stderr.$fault)"
    guest_ok "$live_daemon"
    pid=${said%$'\n'}
    [[ $pid =~ ^[0-9]+$ ]] || fail "$fault: no daemon running: '$said'"
}

# cost_ticks: the CPU ticks (1/100 s) of the daemon and of the lookups it reaped, in $ticks.
cost_ticks() {
    guest_ok "cat /proc/$pid/stat"
    local f
    read -r -a f <<<"${said##*) }"
    ticks=$((f[11] + f[12] + f[13] + f[14]))
}

# What probes cost the emulated device, printed for the manual's CAVEATS, not checked:
# sequential probes, then a burst of concurrent ones, as a flood arrives. Into $cost_line.
probe_cost() {
    fault=cost
    start_plain
    answers device-unit-3
    cost_ticks
    local t0=$ticks per_probe flood_pids=() s0 flood_ms flood_answered _
    for _ in $(seq 20); do "$probe" -r 1 -1 -t 5000 "$unicast" >/dev/null 2>&1 || true; done
    cost_ticks
    per_probe=$(((ticks - t0) * 10 / 20))
    t0=$ticks
    : >"$work/flood.out"
    s0=$(date +%s%N)
    for _ in $(seq 100); do
        "$probe" -r 1 -1 -t 30000 "$unicast" >>"$work/flood.out" 2>/dev/null &
        flood_pids+=($!)
    done
    wait "${flood_pids[@]}" || true
    flood_ms=$((($(date +%s%N) - s0) / 1000000))
    cost_ticks
    flood_answered=$(grep -c device-unit-3 "$work/flood.out" || true)
    cost_line="emulated device: one probe $per_probe ms CPU (daemon and lookup, 20 sequential);"
    cost_line+=" a burst of 100 probes: $flood_answered answered in $flood_ms ms"
    cost_line+=" ($((flood_answered * 1000 / (flood_ms > 0 ? flood_ms : 1))) a second),"
    cost_line+=" CPU $(((ticks - t0) * 10 * 100 / (flood_ms > 0 ? flood_ms : 1)))% of its one core"
    guest_ok "kill $pid"
    exit_status "$pid"
}

# Real crashes on the real kernel, as RealFaultsGiveTheWholeReport makes them: the fault
# library preloaded, the daemon's first reply becomes the fault. Each gives the whole report,
# status 139, and no core file although the core limit allows one. Their reports in
# $crash_reports.
real_crashes_give_the_report() {
    local _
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
}

# The initramfs and the logs on the sandbox's own /run, gone with it however the test ends.
private_run
work=/run/$suite
mkdir -p "$work"
guest_console=$work/console.log qemu_err=$work/qemu.err
make_initramfs
echo "guest: $(cat "$kernel_dir/kernel"), BusyBox $(stat -c %s "$kernel_dir/busybox") bytes," \
    "glibc from $lib_root; initramfs $(stat -c %s "$work/initramfs") bytes, ready in $((EPOCHSECONDS - began)) s"
started=$SECONDS
guest_network 10.78.0.1/24 10.78.0.2 10.78.0.255
start_guest
guest_booted 180
booted=$((SECONDS - started))

found_by_unicast_broadcast_and_new_name
stop_gives_the_report
segv_gives_the_report_and_139
stop_during_a_hung_lookup
segv_during_a_stop_report
segv_and_stop_pending_together
crash_reports="" cost_line=""
if [ -n "$fault_lib" ]; then
    probe_cost
    real_crashes_give_the_report
else
    echo "no fault library (PELLSORN_FAULT_PRELOAD): the real crashes are left out"
fi

printf '== the reports on the real kernel: stop\n%s== SIGSEGV\n%s== stop during a lookup\n%s== SIGSEGV during a stop\n%s== SIGSEGV and SIGTERM pending together\n%s' \
    "$term_report" "$segv_report" "$fifo_report" "$nested_report" "$pending_report"
echo "processes of the stopped lookup left behind: ${left:-none}"
[ -z "$crash_reports" ] || printf '== real crashes, with the fault library preloaded\n%s' "$crash_reports"
[ -z "$cost_line" ] || echo "$cost_line"
[ -z "$left" ] || fail "stop left the daemon's session behind: $left"
echo "device test: guest up in $booted s, first answers after $answered s," \
    "all done in $((SECONDS - started)) s; qemu's peak resident memory $(guest_memory)"
