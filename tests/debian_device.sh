#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# debian_device.sh ARCH CPACK RELEASE_BUILD PROBE
#
# The packages on a Debian device as it ships: a Debian 12 system for ARCH (arm64 or amd64)
# with systemd, booted with Debian's kernel in qemu-system-aarch64 or qemu-system-x86_64
# (emulated, TCG), the packages cpack makes from RELEASE_BUILD installed with apt, and the
# service driven the ways an admin and a package upgrade do. PROBE, this machine's client,
# asks the guest from a network namespace of the test's own (a tap on a bridge; where
# /dev/net/tun is closed to the user, qemu's user-mode network with the port forwarded from
# the loopback).
#
# The system is built once with mmdebstrap into build/debian/ARCH (tests/debian/build-root.sh)
# and opened with snapshot=on, so every run starts from it as built. The guest is driven over
# a virtio-serial port (tests/debian/agent); the packages reach it on a second disk, a tar.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 ARCH CPACK RELEASE_BUILD PROBE" >&2; exit 2; }
. "$(dirname "$0")/lib.sh"
arch=$1 cpack=$2 release=$(realpath "$3") probe=$(realpath "$4")
files=$(cd "$(dirname "$0")/debian" && pwd)
cache=$(cd "$(dirname "$0")/.." && pwd)/build/debian/$arch
start=$SECONDS

case $arch in
arm64) qemu="qemu-system-aarch64" ;;
amd64) qemu="qemu-system-x86_64" ;;
*) fail "no architecture '$arch' (arm64, amd64)" ;;
esac
# mke2fs lives in sbin, which an ordinary user's PATH lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
tools=("$qemu" mmdebstrap mke2fs dpkg-deb tar flock unshare)
[ "$arch" = amd64 ] || [ "$(uname -m)" = aarch64 ] || tools+=(qemu-aarch64-static)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null ||
        skip "$tool is missing (scripts/test-native and test-cross install what this test needs)"
done
in_sandbox_ns true 2>/dev/null || skip "no network, mount and pid namespaces here"

# in_build_ns CMD...: CMD as the root of a new user namespace holding ids 0..65535, with
# mount and pid namespaces of its own. The maps are written from here, the parent: as root
# one to one; as an ordinary user through newuidmap, from the user's range in /etc/subuid.
in_build_ns() {
    local go=$cache.ns-go user_ns pid tries=0
    rm -f "$go" && mkfifo "$go"
    unshare --user bash -c 'read -r _ <"$0" && exec unshare --mount --pid --fork --mount-proc \
        --propagation private "$@"' "$go" "$@" &
    pid=$!
    user_ns=$(readlink /proc/self/ns/user)
    while [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" = "$user_ns" ]; do
        tries=$((tries + 1))
        [ $tries -lt 500 ] || { kill "$pid"; fail "unshare made no user namespace in 5 s"; }
        sleep 0.01
    done
    if [ "$(id -u)" -eq 0 ]; then
        echo "0 0 65536" >"/proc/$pid/uid_map" && echo "0 0 65536" >"/proc/$pid/gid_map"
    else
        newuidmap "$pid" 0 "$(id -u)" 1 1 "$subuid" 65535 &&
            newgidmap "$pid" 0 "$(id -g)" 1 1 "$subgid" 65535
    fi || { kill "$pid"; fail "cannot map the build namespace's ids"; }
    echo go >"$go"
    rm -f "$go"
    wait "$pid"
}

# sub_range FILE: the first id of the user's range of 65535 ids or more in FILE, if any.
sub_range() {
    local name first count
    while IFS=: read -r name first count; do
        if { [ "$name" = "$(id -un)" ] || [ "$name" = "$(id -u)" ]; } && [ "$count" -ge 65535 ]; then
            echo "$first"
            return 0
        fi
    done <"$1"
    return 1
}

# holds_65536_ids: whether this process's user namespace maps ids 0..65535, which the nested
# one the build makes needs (the machine's root's does).
holds_65536_ids() {
    local inside count
    while read -r inside _ count; do
        [ "$inside" -eq 0 ] && [ "$count" -ge 65536 ] && return 0
    done </proc/self/uid_map
    return 1
}

# build_root: the cached system, made once (by one run at a time), and again when what it is
# made of (tests/debian) has changed.
build_root() {
    recipe=$(cat "$files"/* | sha256sum | cut -d ' ' -f 1)
    [ "$(cat "$cache/complete" 2>/dev/null)" = "$recipe" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        holds_65536_ids ||
            skip "the Debian system is built as the root of a user namespace with 65536 ids, and" \
                "this root's own namespace holds fewer (an ordinary user's test-cross runs as the" \
                "root of one that holds one id): build it once as root, or in scripts/test-native"
    else
        command -v newuidmap >/dev/null && subuid=$(sub_range /etc/subuid 2>/dev/null) &&
            subgid=$(sub_range /etc/subgid 2>/dev/null) ||
            skip "the Debian system is built as the root of a user namespace with 65536 ids:" \
                "for an ordinary user that takes newuidmap (package uidmap) and a range in" \
                "/etc/subuid and /etc/subgid, and $(id -un) has none (or build it once as root)"
    fi
    mkdir -p "$(dirname "$cache")"
    exec 9>"$cache.lock"
    flock -w 1200 9 || fail "another run holds $cache.lock"
    [ "$(cat "$cache/complete" 2>/dev/null)" = "$recipe" ] && return 0
    local mirror log=$cache.log began=$SECONDS
    mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' | sed -n 1p)
    [ -n "$mirror" ] || skip "no Debian 12 mirror in apt's lists to build the guest from (apt-get update)"
    echo "building a Debian 12 $arch system with systemd into $cache (once; log: $log)"
    [ ! -d "$cache/root" ] || in_build_ns rm -rf "$cache/root"
    rm -rf "$cache"
    mkdir -p "$cache"
    in_build_ns timeout 1200 "$files/build-root.sh" "$arch" "$mirror" "$files" "$cache" >"$log" 2>&1 || {
        grep -E "^(E|W|Err):|error" "$log" | tail -n 8 >&2
        in_build_ns rm -rf "$cache/root"
        fail "cannot build the Debian $arch system (no network? log: $log)"
    }
    echo "$arch system built in $((SECONDS - began)) s: $(du -sm "$cache/disk.img" | cut -f 1) MB image"
    echo "$recipe" >"$cache/complete"
}

build_root

# The packages as cpack makes them, and the same daemon package rebuilt as a newer version,
# the upgrade of the scenario.
make_packages() {
    # shellcheck disable=SC2154 # work: set by the scenario below, in the sandbox, before any call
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
    # shellcheck disable=SC2034 # read by the purge step of the scenario below
    package_files=$(dpkg-deb --fsys-tarfile "$out/$daemon_deb" | tar -t | sed -n 's|^\./\(.*[^/]\)$|/\1|p')
    tar -C "$out" -cf "$work/packages.tar" "$daemon_deb" "$probe_deb" "$rebuilt_deb" "$nss_deb"
}

mkdir -p "$cache.run"
export arch cache files cpack release qemu
export -f make_packages fail
tests_lib=$(cd "$(dirname "$0")" && pwd)/lib.sh
export tests_lib

# In the background, so that a signal to this script ends the namespace, and qemu with it, at
# once: the namespace's processes end with its first process, which ends with unshare.
in_sandbox_ns bash -s "$probe" "$start" <<'INNER' &
set -euo pipefail
. "$tests_lib"
probe=$1 start=$2
work=$cache.run
console_log=$work/console.log
suite=debian_device guest_console=$console_log qemu_err=$work/qemu.err
# Everything of the run, qemu's snapshot overlay included (TMPDIR), on a tmpfs gone with the
# namespace.
mount -t tmpfs pellsorn-debian "$work"
export TMPDIR=$work
make_packages

ip link set lo up
if ip tuntap add dev tap0 mode tap 2>/dev/null; then
    ip link add br0 type bridge
    ip link set tap0 master br0
    ip addr add 10.0.2.2/24 brd + dev br0
    ip link set tap0 up
    ip link set br0 up
    unicast=10.0.2.15 seen_as=10.0.2.15
    card=tap,id=net0,ifname=tap0,script=no,downscript=no
else
    # restrict=on would drop the replies: keep it off.
    unicast=127.0.0.1 seen_as=127.0.0.1
    card=user,id=net0,net=10.0.2.0/24,restrict=off,hostfwd=udp:127.0.0.1:7877-10.0.2.15:7877
    echo "no tap: /dev/net/tun is closed to this user, the guest is on user-mode networking"
fi

case $arch in
arm64)
    machine=(-M virt -cpu max,pauth-impdef=on) console=ttyAMA0
    disk=virtio-blk-device net=virtio-net-device serial=virtio-serial-device ;;
amd64)
    machine=(-M q35 -cpu max) console=ttyS0
    disk=virtio-blk-pci net=virtio-net-pci serial=virtio-serial-pci ;;
esac
mkfifo "$work/agent.in" "$work/agent.out"
# Both ends opened for reading and writing: neither side waits for the other to open its end.
exec {to_guest}<>"$work/agent.in" {from_guest}<>"$work/agent.out"
: >"$console_log"
began=$SECONDS
# start_qemu [KERNEL-ARGS]: boots the system as built (snapshot=on), in the background, its pid
# in $qemu_pid; KERNEL-ARGS go on the kernel's command line.
start_qemu() {
# The translation buffer bounded (tb-size): by default it makes qemu's memory four times larger.
"$qemu" "${machine[@]}" -accel tcg,tb-size=128 -smp 1 -m 384 -nodefaults -no-user-config \
    -display none -monitor none -serial "file:$console_log" \
    -kernel "$cache/vmlinuz" -initrd "$cache/initrd.img" \
    -append "console=$console root=LABEL=debian-root rw quiet panic=-1${1:+ $1}" \
    -drive "if=none,id=root,file=$cache/disk.img,format=raw,snapshot=on" -device "$disk,drive=root" \
    -drive "if=none,id=packages,file=$work/packages.tar,format=raw,readonly=on" \
    -device "$disk,drive=packages,serial=pellsorn-packages" \
    -netdev "$card" -device "$net,netdev=net0" \
    -device "$serial" -chardev "pipe,id=agent,path=$work/agent" -device virtserialport,chardev=agent,name=agent \
    2>"$work/qemu.err" &
qemu_pid=$!
}
start_qemu
# The pid namespace ends every process when this shell ends; qemu goes first, on every way out.
trap 'kill "$qemu_pid" 2>/dev/null || true' EXIT

# booted: waits for the agent's "ready" of a (new) boot; sets $boot_time.
booted() {
    local began=$SECONDS
    while guest_read 300; do
        [ "$marker" = ready ] && { boot_time=$((SECONDS - began)); return 0; }
    done
    kill -0 "$qemu_pid" 2>/dev/null || fail "qemu ended"
    fail "the guest did not come up in 300 s"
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

# answers NAME: a probe to the guest gets exactly the reply "ADDRESS NAME". The client waits
# its whole time, so the first wait is short and each next one longer (about 16 s in all).
answers() {
    local reply="" wait_ms
    for wait_ms in 250 500 1000 2000 4000 8000; do
        reply=$("$probe" -t "$wait_ms" "$unicast" 2>/dev/null) && break
    done
    [ "$reply" = "$seen_as $1" ] || fail "probe: '$reply', not '$seen_as $1'"
}
# silent: nothing answers a probe within 2 s.
silent() {
    local reply
    if reply=$("$probe" -t 2000 "$unicast" 2>/dev/null); then fail "a daemon answers: '$reply'"; fi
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
}

# reboot_guest: reboots the guest and waits for it to come up again.
reboot_guest() {
    printf '%s\n' "systemctl reboot" >&"$to_guest"
    booted
}

# apt_get ARGS...: apt-get ARGS in the guest; its output only when it fails.
apt_get() {
    guest_ok "DEBIAN_FRONTEND=noninteractive apt-get -y -q $* >/run/apt.log 2>&1 || { tail -n 20 /run/apt.log; exit 1; }"
}

# boot_without_user_namespaces: the system booted again, as built, on a kernel that gives no
# user namespace (sysctl user.max_user_namespaces=0, as a vendor kernel without CONFIG_USER_NS):
# the package installed there must start and answer. That the kernel refuses them is shown
# first, with PrivateUsers= on a unit of its own, which systemd cannot start then.
boot_without_user_namespaces() {
    printf '%s\n' "systemctl poweroff" >&"$to_guest"
    wait "$qemu_pid" || true
    start_qemu "sysctl.user.max_user_namespaces=0"
    booted
    guest_is "cat /proc/sys/user/max_user_namespaces" 0
    guest "systemd-run --wait -q -p PrivateUsers=yes true"
    [ "$rc" -ne 0 ] || fail "a unit with PrivateUsers=yes starts: the kernel gives user namespaces"
    guest_ok "mkdir -p /root/packages && tar -xf /dev/disk/by-id/virtio-pellsorn-packages -C /root/packages"
    guest_ok "mkdir -p /pref && printf 'STA_DEVICE_NAME=debian-$arch-nouserns\n' >/pref/wifi.conf"
    apt_get install /root/packages/$daemon_deb
    guest_is "systemctl is-active pellsorn" active
    answers "debian-$arch-nouserns"
    step "boot without user namespaces ($boot_time s): starts, answers"
}

step_began=$SECONDS
step() {
    echo "ok: $1 ($((SECONDS - step_began)) s)"
    step_began=$SECONDS
}

# nss_resolves NAME: the guest as a host: libnss-pellsorn installed with apt puts pellsorn in
# the hosts line of nsswitch.conf, getent finds the daemon NAME (the guest's own, answering
# the module's broadcast) and not a name nobody has, and a purge leaves the file as it was.
nss_resolves() {
    guest_ok "sha256sum /etc/nsswitch.conf >/root/nsswitch.sum"
    apt_get install /root/packages/$nss_deb
    guest_ok "grep -Eq '^hosts:(.*[[:space:]])?pellsorn([[:space:]]|\$)' /etc/nsswitch.conf"
    guest_is "getent hosts $1.pellsorn | tr -s ' '" "10.0.2.15 $1.pellsorn"
    guest "getent hosts nobody-$arch.pellsorn"
    [ "$rc" -eq 2 ] || fail "getent hosts nobody-$arch.pellsorn: status $rc, not 2: $said"
    apt_get purge libnss-pellsorn
    guest_ok "sha256sum -c --quiet /root/nsswitch.sum"
    step "libnss-pellsorn: getent hosts $1.pellsorn resolves; purged, nsswitch.conf as before"
}

booted
first_boot=$boot_time
guest_ok "uname -r"
echo "booted in $boot_time s: Debian 12 $arch, kernel ${said%$'\n'}"
guest_ok "systemd-analyze time | head -n 1; systemd-analyze blame | head -n 4"
echo "in the guest: ${said%$'\n'}"
scenario=$SECONDS
step_began=$SECONDS
guest_ok "mkdir -p /root/packages && tar -xf /dev/disk/by-id/virtio-pellsorn-packages -C /root/packages"
guest_ok "mkdir -p /pref && printf '# set by the Debian device test\nSTA_DEVICE_NAME=debian-$arch-1\n' >/pref/wifi.conf"
journal_mark
apt_get install /root/packages/$daemon_deb /root/packages/$probe_deb
guest_is "systemctl is-enabled pellsorn" enabled
guest_is "systemctl is-active pellsorn" active
answers "debian-$arch-1"
guest_ok "pellsorn-probe -t 2000 127.0.0.1 | grep -qx '127.0.0.1 debian-$arch-1'"
step "install: enabled, active, answers the host and its own client"
journal_has "@ Run halvane pellsorn"
step "start banner in journalctl -u pellsorn"
guest_ok "printf 'STA_DEVICE_NAME=debian-$arch-2\n' >/pref/wifi.conf"
answers "debian-$arch-2"
step "rename answered"
socket_holds_the_port
step "pellsorn.socket: no user binds 7877 while stopped or restarting; probes meanwhile answered"

main_pid
journal_mark
guest_ok "systemctl stop pellsorn"
journal_has "Got signal 15"
journal_has "@ close halvane pellsorn"
guest_is "systemctl show -p ExecMainCode -p ExecMainStatus -p Result pellsorn | sort | tr '\n' ' '" \
    "ExecMainCode=1 ExecMainStatus=0 Result=success "
stays_stopped
guest_is "ps -o pid= -C pellsorn | wc -l" 0
# The socket would start it again at the next probe: with it stopped too, nothing answers.
guest_ok "systemctl stop pellsorn.socket"
silent
step "systemctl stop: report in the journal, status 0, stays stopped"

guest_ok "systemctl start pellsorn"
answers "debian-$arch-2"
main_pid
journal_mark
guest_ok "kill -SEGV $pid"
journal_has "Got signal 11"
journal_has "code=exited, status=139"
restarted "$pid"
answers "debian-$arch-2"
step "kill -SEGV: 139 in the journal, restarted"

journal_mark
guest_ok "kill -HUP $pid"
journal_has "Got signal 1,"
journal_has "@ close halvane pellsorn"
restarted "$pid"
answers "debian-$arch-2"
step "kill -HUP: report in the journal, restarted"

apt_get install /root/packages/$rebuilt_deb
old=$pid
main_pid
[ "$pid" != "$old" ] && [ "$pid" != 0 ] || fail "the upgrade left process $old serving"
guest_is "readlink /proc/$pid/exe" /usr/sbin/pellsorn
answers "debian-$arch-2"
step "upgrade while running: the new binary serves (process $old, now $pid)"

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

reboot_guest
answers "debian-$arch-2"
guest_is "systemctl is-active pellsorn" active
step "reboot ($boot_time s): answers after boot"

apt_get remove pellsorn
guest_says "systemctl is-active pellsorn" inactive
guest_is "ps -o pid= -C pellsorn | wc -l" 0
silent
reboot_guest
guest_is "systemctl list-units --failed --plain --no-legend | wc -l" 0
guest_ok "! journalctl -b -q -u pellsorn -o cat | grep ."
silent
step "apt remove: stopped, nothing answers; after a reboot ($boot_time s) no failing unit, nothing in the journal"

apt_get purge pellsorn
guest_ok "! dpkg-query -W -f='\${Status}\n' pellsorn 2>/dev/null | grep ."
left=()
for f in $package_files; do
    guest "[ -e $f ] || [ -L $f ]"
    [ "$rc" -ne 0 ] || left+=("$f")
done
[ ${#left[@]} -eq 0 ] || fail "apt purge left ${left[*]}"
guest_is "find /etc /var/lib/systemd -name '*pellsorn*'" ""
step "apt purge: no file, no enablement link left"

apt_get install /root/packages/$daemon_deb
guest_is "systemctl is-enabled pellsorn" enabled
guest_is "systemctl is-active pellsorn" active
answers "debian-$arch-2"
step "installed again: enabled, active, answers"
nss_resolves "debian-$arch-2"

# One architecture suffices; the native build's boots faster.
[ "$arch" != amd64 ] || boot_without_user_namespaces

qemu_peak=$(awk '/^VmHWM:/ { print int($2 / 1024) " MB" }' "/proc/$qemu_pid/status")
echo "Debian 12 $arch: booted in $first_boot s, scenario in $((SECONDS - scenario)) s, whole run $((SECONDS - start)) s; qemu's peak memory $qemu_peak"
guest "systemctl poweroff"
wait "$qemu_pid" || true
INNER
wait $!
