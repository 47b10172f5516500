#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# debian_device.sh ARCH CPACK RELEASE_BUILD PROBE
#
# The packages on a Debian device as it ships: a Debian 12 system for ARCH (arm64 or amd64)
# with systemd, booted with Debian's cloud kernel in qemu-system-aarch64 or qemu-system-x86_64
# (emulated, TCG), the packages cpack makes from RELEASE_BUILD installed with apt, and the
# service driven the ways an admin and a package upgrade do. PROBE, this machine's client,
# asks the guest from a network namespace of the test's own (tests/guest.sh).
#
# The system comes from scripts/device-root (built once into the machine's cache, checked at
# every use) and is opened with snapshot=on, so the image is never written and every run
# starts from it as built. The guest is driven over a virtio-serial port (tests/debian/agent);
# the packages reach it on a second disk, a tar.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/guest.sh"

if [ "${1-}" != --inside ]; then
    [ $# -eq 4 ] || { echo "usage: $0 ARCH CPACK RELEASE_BUILD PROBE" >&2; exit 2; }
    began=$EPOCHSECONDS
    case $1 in
    arm64) tools=(qemu-system-aarch64) ;;
    amd64) tools=(qemu-system-x86_64) ;;
    *) fail "no architecture '$1' (arm64, amd64)" ;;
    esac
    for tool in "${tools[@]}" dpkg-deb tar flock unshare; do
        command -v "$tool" >/dev/null ||
            skip "$tool is missing (scripts/test-native and test-cross install what this test needs)"
    done
    in_sandbox_ns true 2>/dev/null || skip "no network, mount and pid namespaces here"
    # Its status 77 (this machine cannot build the system) is this test's skip.
    root=$("$here/../scripts/device-root" "$1") || exit $?
    # Held shared for the whole run, inherited by the sandbox: no other run removes the entry
    # meanwhile.
    exec {held}<"$root.lock"
    flock -s "$held"
    enter_sandbox "$began" "$root" "$1" "$2" "$(realpath "$3")" "$(realpath "$4")"
    exit
fi
# $2, the run's id, names nothing here: the sandbox's bridge and tap are its own.
began=$3 root=$4 arch=$5 cpack=$6 release=$7 probe=$8

# The packages as cpack makes them, and the same daemon package rebuilt as a newer version,
# the upgrade of the scenario.
make_packages() {
    local out=$work/out
    "$cpack" --config "$release/CPackConfig.cmake" -G DEB -B "$out" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log" >&2; fail "cpack"; }
    daemon_deb=$(cd "$out" && echo pellsorn_*_"$arch".deb)
    probe_deb=$(cd "$out" && echo pellsorn-probe_*_"$arch".deb)
    nss_deb=$(cd "$out" && echo libnss-pellsorn_*_"$arch".deb)
    [ -f "$out/$daemon_deb" ] && [ -f "$out/$probe_deb" ] || fail "cpack made no $arch packages: $(ls "$out")"
    local version tree=$work/rebuild
    version=$(dpkg-deb -f "$out/$daemon_deb" Version)
    dpkg-deb -R "$out/$daemon_deb" "$tree"
    sed -i "s/^Version: .*/Version: $version+rebuilt1/" "$tree/DEBIAN/control"
    rebuilt_deb=pellsorn_${version}+rebuilt1_$arch.deb
    dpkg-deb --root-owner-group -b "$tree" "$out/$rebuilt_deb" >/dev/null
    package_files=$(dpkg-deb --fsys-tarfile "$out/$daemon_deb" | tar -t | sed -n 's|^\./\(.*[^/]\)$|/\1|p')
    tar -C "$out" -cf "$work/packages.tar" "$daemon_deb" "$probe_deb" "$rebuilt_deb" "$nss_deb"
}

# start_qemu: boots the system as built (snapshot=on: its writes go to an overlay in $TMPDIR,
# kept across the guest's reboots, gone with qemu), in the background. Two emulated CPUs, each
# translated by a thread of its own (thread=multi): the boot's services and apt's work run
# side by side.
start_qemu() {
    local machine console disk net serial
    case $arch in
    arm64)
        machine=(qemu-system-aarch64 -M virt -cpu 'max,pauth-impdef=on') console=ttyAMA0
        disk=virtio-blk-device net=virtio-net-device serial=virtio-serial-device ;;
    amd64)
        machine=(qemu-system-x86_64 -M q35 -cpu max) console=ttyS0
        disk=virtio-blk-pci net=virtio-net-pci serial=virtio-serial-pci ;;
    esac
    # The translation buffer bounded (tb-size): by default it makes qemu's memory four times larger.
    "${machine[@]}" -accel tcg,thread=multi,tb-size=128 -smp 2 -m 384 -nodefaults -no-user-config \
        -display none -monitor none -serial "file:$guest_console" \
        -kernel "$root/vmlinuz" -initrd "$root/initrd.img" \
        -append "console=$console root=LABEL=debian-root rw quiet panic=-1" \
        -drive "if=none,id=root,file=$root/disk.img,format=raw,snapshot=on" -device "$disk,drive=root" \
        -drive "if=none,id=packages,file=$work/packages.tar,format=raw,readonly=on" \
        -device "$disk,drive=packages,serial=pellsorn-packages" \
        -netdev "$card" -device "$net,netdev=net0" \
        -device "$serial" -chardev "pipe,id=agent,path=$work/agent" -device virtserialport,chardev=agent,name=agent \
        2>"$qemu_err" &
    guest_started $!
}

# reboot_guest: reboots the guest and waits for it to come up again.
reboot_guest() {
    printf '%s\n' "systemctl reboot" >&"$to_guest"
    guest_booted 300
}

# guest_poweroff: the guest powers off, and qemu ends, within 120 s. The agent may be ended
# before it answers: no answer is waited for.
guest_poweroff() {
    printf '%s\n' "systemctl poweroff" >&"$to_guest"
    local i
    for i in $(seq 1200); do
        kill -0 "$qemu_pid" 2>/dev/null && [ "$(cut -d ' ' -f 3 "/proc/$qemu_pid/stat" 2>/dev/null)" != Z ] || break
        sleep 0.1
    done
    [ "$i" -lt 1200 ] || fail "the guest did not power off in 120 s"
    wait "$qemu_pid" || true
}

step() {
    echo "ok: $1 ($((SECONDS - step_began)) s)"
    step_began=$SECONDS
}

guest_wait=240
# guest_is COMMAND TEXT: COMMAND succeeds and prints TEXT alone.
guest_is() {
    guest "$1"
    [ "$rc" -eq 0 ] && [ "${said%$'\n'}" = "$2" ] || fail "'$1': status $rc, '${said%$'\n'}', not '$2'"
}
# guest_says COMMAND TEXT: COMMAND prints TEXT alone, whatever its status.
guest_says() {
    guest "$1"
    [ "${said%$'\n'}" = "$2" ] || fail "'$1': '${said%$'\n'}', not '$2'"
}
# guest_until COMMAND WHAT: COMMAND succeeds within 30 s, tried every tenth of a second.
guest_until() {
    guest "i=0; until $1; do i=\$((i+1)); [ \$i -lt 300 ] || exit 1; sleep 0.1; done"
    [ "$rc" -eq 0 ] || fail "$2 (in 30 s): $said"
}

# The service's main process, in $pid (0: none).
main_pid() {
    guest_ok "systemctl show -p MainPID --value pellsorn"
    pid=${said%$'\n'}
}
# restarted OLD_PID: the service is active again with another main process, in $pid.
restarted() {
    guest_until "[ \"\$(systemctl is-active pellsorn)\" = active ] && p=\$(systemctl show -p MainPID --value pellsorn) && [ \$p != 0 ] && [ \$p != $1 ]" \
        "the service did not come back after process $1"
    main_pid
}
# Journal marks: journal_mark keeps the service journal's end; journal_has TEXT waits for
# TEXT among the lines written since.
journal_mark() {
    guest_ok "journalctl -q -n 0 --show-cursor"
    cursor=${said#-- cursor: }
    cursor=${cursor%$'\n'}
}
journal_has() {
    guest_until "journalctl -q -u pellsorn --after-cursor='$cursor' -o cat | grep -qF -- '$1'" \
        "no '$1' in journalctl -u pellsorn"
}
# stays_stopped: the service is inactive and stays so for 5 s, past its RestartSec.
stays_stopped() {
    guest "i=0; while [ \$i -lt 50 ]; do s=\$(systemctl is-active pellsorn); case \$s in inactive|failed) ;; *) echo \$s; exit 1;; esac; i=\$((i+1)); sleep 0.1; done"
    [ "$rc" -eq 0 ] || fail "the service did not stay stopped: $said"
}
# one_daemon: the service's main process is the only daemon running.
one_daemon() {
    main_pid
    guest_is "ps -o pid=,ppid= -C pellsorn | awk '\$2 == 1 { print \$1 }'" "$pid"
}

# squat_refused TRIES WHAT: uid 65534 tries TRIES times, a hundredth of a second apart, to bind
# UDP 7877 as a squatter would: 0.0.0.0 with SO_REUSEADDR and SO_REUSEPORT, 127.0.0.1, and
# dual-stack [::]; every bind must be refused. Perl's Socket, which every Debian system has.
squat='for $t (1 .. $ARGV[0]) { for $a (["4", "0.0.0.0"], ["4", "127.0.0.1"], ["6", "::"]) {
 if ($a->[0] eq "4") { socket(S, AF_INET, SOCK_DGRAM, 0) or die; $to = pack_sockaddr_in(7877, inet_aton($a->[1])) }
 else { socket(S, AF_INET6, SOCK_DGRAM, 0) or die; setsockopt(S, IPPROTO_IPV6, IPV6_V6ONLY, 0); $to = pack_sockaddr_in6(7877, "\0" x 16) }
 setsockopt(S, SOL_SOCKET, SO_REUSEADDR, 1); setsockopt(S, SOL_SOCKET, 15, 1);
 if (bind(S, $to)) { print "bound $a->[1]\n"; exit 1 } close S }
 select(undef, undef, undef, 0.01) } print "refused\n"'
squat=${squat//$'\n'/}
squat_refused() {
    guest "setpriv --reuid=65534 --regid=65534 --clear-groups perl -MSocket -e '$squat' $1"
    [ "$rc" -eq 0 ] && [ "${said%$'\n'}" = refused ] || fail "$2: ${said%$'\n'}"
}

# socket_holds_the_port: PID 1 holds UDP 7877 for the service (pellsorn.socket), so that no
# local user can take the port while the service is stopped, restarting or down after a crash,
# and a probe sent meanwhile waits in the socket's queue and is answered.
socket_holds_the_port() {
    guest_is "systemctl is-enabled pellsorn.socket" enabled
    guest_is "systemctl is-active pellsorn.socket" active
    guest_ok "systemctl stop pellsorn"
    squat_refused 1 "a user's socket on 7877 before the service starts"
    # The socket's next probe starts the service again.
    answers "debian-$arch-2"
    guest_is "systemctl is-active pellsorn" active
    # A probe during a restart, and one in the two seconds between a crash and the restart,
    # with a squatter trying all along.
    guest_ok "systemctl restart pellsorn & pellsorn-probe -t 8000 127.0.0.1 >/run/probe.out; wait"
    guest_is "cat /run/probe.out" "127.0.0.1 debian-$arch-2"
    main_pid
    guest_ok "setpriv --reuid=65534 --regid=65534 --clear-groups perl -MSocket -e '$squat' 500 >/run/squat.out & sleep 0.5; kill -SEGV $pid; sleep 0.5; pellsorn-probe -t 8000 127.0.0.1 >/run/probe.out; wait"
    guest_is "cat /run/probe.out" "127.0.0.1 debian-$arch-2"
    guest_is "cat /run/squat.out" refused
    restarted "$pid"
    answers "debian-$arch-2"
    step "pellsorn.socket: no user binds 7877 while stopped or restarting; probes meanwhile answered"
}

# apt_get ARGS...: apt-get ARGS in the guest; its output only when it fails.
apt_get() {
    guest_ok "DEBIAN_FRONTEND=noninteractive apt-get -y -q $* >/run/apt.log 2>&1 || { tail -n 20 /run/apt.log; exit 1; }"
}

# Installed with apt: enabled, active, answering the host and its own client, its start banner
# in the journal.
install_enables_and_starts() {
    guest_ok "mkdir -p /root/packages && tar -xf /dev/disk/by-id/virtio-pellsorn-packages -C /root/packages"
    guest_ok "mkdir -p /pref && printf '# set by the Debian device test\nSTA_DEVICE_NAME=debian-$arch-1\n' >/pref/wifi.conf"
    journal_mark
    apt_get install "/root/packages/$daemon_deb" "/root/packages/$probe_deb"
    guest_is "systemctl is-enabled pellsorn" enabled
    guest_is "systemctl is-active pellsorn" active
    answers "debian-$arch-1"
    guest_ok "pellsorn-probe -t 2000 127.0.0.1 | grep -qx '127.0.0.1 debian-$arch-1'"
    step "install: enabled, active, answers the host and its own client"
    journal_has "$start_banner"
    step "start banner in journalctl -u pellsorn"
}

# The client's watch unit: installed disabled and stopped; started, it runs as a user of its
# own under its sandbox, searches and writes both files for Prometheus, readable by others.
watch_unit_runs_when_started() {
    guest_says "systemctl is-enabled pellsorn-watch" disabled
    guest_says "systemctl is-active pellsorn-watch" inactive
    guest_ok "systemctl start pellsorn-watch"
    guest_until "grep -q '^pellsorn_last_search_timestamp_seconds ' /run/pellsorn-watch/pellsorn.prom" \
        "the watch wrote no metrics after a search"
    guest_is "systemctl is-active pellsorn-watch" active
    # Owned by the unit's dynamic user, by its number: systemd's range for them, 61184 to 65519
    # (the guest's name service may not know its name).
    guest_ok "stat -c '%a %u' /run/pellsorn-watch/targets.json /run/pellsorn-watch/pellsorn.prom | sort -u"
    said=${said%$'\n'}
    read -r mode owner <<<"$said"
    [ "$mode" = 644 ] && [ "$owner" -ge 61184 ] && [ "$owner" -le 65519 ] && [ "$(wc -l <<<"$said")" -eq 1 ] ||
        fail "the watch's files: '$said', not mode 644 and owned by one dynamic user"
    guest_ok "grep -qx '\\[\\]' /run/pellsorn-watch/targets.json || grep -q '\"targets\"' /run/pellsorn-watch/targets.json"
    guest_ok "! journalctl -q -u pellsorn-watch -o cat | grep 'pellsorn-probe:'"
    guest_ok "systemctl stop pellsorn-watch"
    step "pellsorn-watch.service: installed disabled and stopped; started, it writes both files as its own user"
}

rename_answered() {
    guest_ok "printf 'STA_DEVICE_NAME=debian-$arch-2\n' >/pref/wifi.conf.new && mv /pref/wifi.conf.new /pref/wifi.conf"
    answers "debian-$arch-2"
    step "rename answered"
}

# systemctl stop: the whole report in the journal, status 0, and it stays stopped.
stop_reports_and_stays_stopped() {
    main_pid
    journal_mark
    guest_ok "systemctl stop pellsorn"
    journal_has "$got_signal 15"
    journal_has "$close_banner"
    guest_is "systemctl show -p ExecMainCode -p ExecMainStatus -p Result pellsorn | sort | tr '\n' ' '" \
        "ExecMainCode=1 ExecMainStatus=0 Result=success "
    stays_stopped
    guest_is "ps -o pid= -C pellsorn | wc -l" 0
    # The socket would start it again at the next probe: with it stopped too, nothing answers.
    guest_ok "systemctl stop pellsorn.socket"
    silent
    step "systemctl stop: report in the journal, status 0, stays stopped"
}

crash_restarts() {
    guest_ok "systemctl start pellsorn"
    answers "debian-$arch-2"
    main_pid
    journal_mark
    guest_ok "kill -SEGV $pid"
    journal_has "$got_signal 11"
    journal_has "code=exited, status=139"
    restarted "$pid"
    answers "debian-$arch-2"
    step "kill -SEGV: 139 in the journal, restarted"
}

hangup_restarts() {
    journal_mark
    guest_ok "kill -HUP $pid"
    journal_has "$got_signal 1,"
    journal_has "$close_banner"
    restarted "$pid"
    answers "debian-$arch-2"
    step "kill -HUP: report in the journal, restarted"
}

upgrade_serves_the_new_binary() {
    apt_get install "/root/packages/$rebuilt_deb"
    local old=$pid
    main_pid
    [ "$pid" != "$old" ] && [ "$pid" != 0 ] || fail "the upgrade left process $old serving"
    guest_is "readlink /proc/$pid/exe" /usr/sbin/pellsorn
    answers "debian-$arch-2"
    step "upgrade while running: the new binary serves (process $old, then $pid)"
}

# The init script beside the unit: one daemon, the unit's, and the unit's true status.
init_script_beside_the_unit() {
    guest "/etc/init.d/pellsorn start"
    [ "$rc" -eq 0 ] || fail "/etc/init.d/pellsorn start beside the unit: status $rc: $said"
    one_daemon
    answers "debian-$arch-2"
    guest "/etc/init.d/pellsorn status"
    [ "$rc" -eq 0 ] || fail "/etc/init.d/pellsorn status with the unit running: status $rc: $said"
    guest "/etc/init.d/pellsorn stop"
    [ "$rc" -eq 0 ] || fail "/etc/init.d/pellsorn stop: status $rc: $said"
    guest_says "systemctl is-active pellsorn" inactive
    guest "/etc/init.d/pellsorn status"
    [ "$rc" -eq 3 ] || fail "/etc/init.d/pellsorn status with the unit stopped: status $rc, not 3: $said"
    guest_is "ps -o pid= -C pellsorn | wc -l" 0
    guest_ok "/etc/init.d/pellsorn start"
    guest_is "systemctl is-active pellsorn" active
    one_daemon
    step "/etc/init.d/pellsorn start|status|stop: one daemon, the unit's, its true status"
}

# A reboot with the package installed: the boot starts the service and it answers.
reboot_answers() {
    reboot_guest
    answers "debian-$arch-2"
    guest_is "systemctl is-active pellsorn" active
    step "reboot ($boot_time s): answers after boot"
}

# apt remove stops it; the reboot after it shows no failing unit and nothing of the service in
# the journal. That reboot is also the boot without user namespaces, as a vendor kernel
# without CONFIG_USER_NS gives none: user.max_user_namespaces=0 from sysctl.d, set before any
# service starts. That the kernel refuses them is shown with PrivateUsers= on a unit of its
# own, which systemd cannot start then; install_again_answers then installs the package there.
remove_stops_and_leaves_no_failing_unit() {
    apt_get remove pellsorn
    guest_says "systemctl is-active pellsorn" inactive
    guest_is "ps -o pid= -C pellsorn | wc -l" 0
    silent
    guest_ok "echo user.max_user_namespaces=0 >/etc/sysctl.d/50-no-user-namespaces.conf"
    reboot_guest
    guest_is "systemctl list-units --failed --plain --no-legend | wc -l" 0
    guest_ok "! journalctl -b -q -u pellsorn -o cat | grep ."
    silent
    step "apt remove: stopped, nothing answers; after a reboot ($boot_time s) no failing unit, nothing in the journal"
    guest_is "cat /proc/sys/user/max_user_namespaces" 0
    guest "systemd-run --wait -q -p PrivateUsers=yes true"
    [ "$rc" -ne 0 ] || fail "a unit with PrivateUsers=yes starts: the kernel gives user namespaces"
    guest_ok "systemctl reset-failed"
    step "booted without user namespaces: a unit with PrivateUsers=yes cannot start"
}

# The client's too, whose watch unit left its record with deb-systemd-helper and its options.
purge_leaves_nothing() {
    apt_get purge pellsorn pellsorn-probe
    guest_ok "! dpkg-query -W -f='\${Status}\n' pellsorn pellsorn-probe 2>/dev/null | grep ."
    local left=() f
    for f in $package_files; do
        guest "[ -e $f ] || [ -L $f ]"
        [ "$rc" -ne 0 ] || left+=("$f")
    done
    [ ${#left[@]} -eq 0 ] || fail "apt purge left ${left[*]}"
    guest_is "find /etc /var/lib/systemd -name '*pellsorn*'" ""
    step "apt purge of both: no file, no enablement link or record left"
}

# Installed again, on the kernel without user namespaces: the unit must start and answer there.
install_again_answers() {
    apt_get install "/root/packages/$daemon_deb"
    guest_is "systemctl is-enabled pellsorn" enabled
    guest_is "systemctl is-active pellsorn" active
    answers "debian-$arch-2"
    step "installed again, without user namespaces: enabled, active, answers"
}

# nss_resolves NAME: the guest as a host: libnss-pellsorn installed with apt puts pellsorn in
# the hosts line of nsswitch.conf; getent finds a device on the guest's link (a stand-in on the
# test's side of the bridge, answering the module's broadcast), not the guest's own daemon NAME
# (an answer from the host's own address names no device), and not a name nobody has; removed
# and installed again (its config files kept), the device resolves again; a purge leaves the
# file as it was. On user-mode networking the guest's link holds no device, and the rows that
# want one are left out, saying so.
nss_resolves() {
    local listed="grep -Eq '^hosts:(.*[[:space:]])?pellsorn([[:space:]]|\$)' /etc/nsswitch.conf"
    local lab="lab-$arch"
    device=""
    if [ "$unicast" = "$guest_addr" ]; then
        lab_device "$lab"
    else
        echo "user-mode networking: no device on the guest's link; the lookups of one are left out"
    fi
    guest_ok "sha256sum /etc/nsswitch.conf >/root/nsswitch.sum"
    apt_get install "/root/packages/$nss_deb"
    guest_ok "$listed"
    [ -z "$device" ] || guest_is "getent hosts $lab.pellsorn | tr -s ' '" "$device $lab.pellsorn"
    for name in "$1" "nobody-$arch"; do
        guest "getent hosts $name.pellsorn"
        [ "$rc" -eq 2 ] || fail "getent hosts $name.pellsorn: status $rc, not 2: $said"
    done
    apt_get remove libnss-pellsorn
    guest_ok "! $listed"
    apt_get install "/root/packages/$nss_deb"
    [ -z "$device" ] || guest_is "getent hosts $lab.pellsorn | tr -s ' '" "$device $lab.pellsorn"
    apt_get purge libnss-pellsorn
    guest_ok "sha256sum -c --quiet /root/nsswitch.sum"
    step "libnss-pellsorn: a device on the link resolves, the guest's own daemon does not; again after a remove and an installation; purged, nsswitch.conf as before"
}

# lab_device NAME: a stand-in device on the test's side of the guest's bridge, answering every
# probe with NAME for the rest of the run (at most 600 s); its address in $device.
lab_device() {
    python3 - "$1" <<'PY' >/dev/null 2>"$work/lab.err" &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 7877))
s.settimeout(1)
end = time.monotonic() + 600
while time.monotonic() < end:
    try:
        data, peer = s.recvfrom(256)
    except socket.timeout:
        continue
    if data.startswith(b"vork discovery"):
        s.sendto(b"name:" + sys.argv[1].encode(), peer)
PY
    local listening
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        listening=$(ss -u -l -n 'sport = :7877')
        if [[ $listening == *:7877* ]]; then
            device=$(ip -4 -o addr show br0 | awk '{ sub("/.*", "", $4); print $4 }')
            return 0
        fi
        sleep 0.2
    done
    fail "the stand-in device did not bind UDP 7877: $(cat "$work/lab.err")"
}

# The run's files, qemu's snapshot overlay included (TMPDIR), on the sandbox's own /run, gone
# with it.
private_run
work=/run/$suite
mkdir -p "$work"
export TMPDIR=$work
guest_console=$work/console.log qemu_err=$work/qemu.err
make_packages
# The guest's address is the one tests/debian/10-test.network gives it.
guest_network 10.0.2.2/24 10.0.2.15 ""
mkfifo "$work/agent.in" "$work/agent.out"
# Both ends opened for reading and writing: neither side waits for the other to open its end.
exec {to_guest}<>"$work/agent.in" {from_guest}<>"$work/agent.out"
: >"$guest_console"
start_qemu
guest_booted 300
first_boot=$boot_time
guest_ok "uname -r"
echo "booted in $boot_time s: Debian 12 $arch, kernel ${said%$'\n'}"
guest_ok "systemd-analyze time | head -n 1; systemd-analyze blame | head -n 6; systemd-analyze critical-chain test-agent.service | tail -n +3"
echo "in the guest: ${said%$'\n'}"
scenario=$SECONDS
step_began=$SECONDS

install_enables_and_starts
watch_unit_runs_when_started
rename_answered
socket_holds_the_port
stop_reports_and_stays_stopped
crash_restarts
hangup_restarts
upgrade_serves_the_new_binary
init_script_beside_the_unit
reboot_answers
remove_stops_and_leaves_no_failing_unit
purge_leaves_nothing
install_again_answers
nss_resolves "debian-$arch-2"

echo "Debian 12 $arch: booted in $first_boot s, scenario in $((SECONDS - scenario)) s," \
    "whole run $((EPOCHSECONDS - began)) s; qemu's peak memory $(guest_memory)"
guest_poweroff
