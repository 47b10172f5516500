# scripts/lib.sh - shared by the scripts: installing what is missing, building, sandboxing.
# Sourced, not run.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
apt_updated=0

say() { printf '== %s\n' "$*"; }

# Installs the Debian packages that are not installed yet. Only the install needs root: an
# ordinary user's run asks sudo for apt-get alone (and says so), and everything else runs as
# that user, in user namespaces.
need_packages() {
    local missing=()
    local p
    local status
    for p in "$@"; do
        # Read whole, not piped into grep -q: under pipefail an early grep exit would count
        # an installed package as missing.
        status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
        [ "$status" = "install ok installed" ] || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "missing packages: ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
            return 1
        fi
        say "installing needs root: running apt-get through sudo"
        as_root=(sudo DEBIAN_FRONTEND=noninteractive)
    fi
    say "installing ${missing[*]}"
    if [ $apt_updated -eq 0 ]; then
        "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
        apt_updated=1
    fi
    # Another apt-get (a second suite, an unattended upgrade) may hold the lock: wait for it.
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install \
        -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# python3: the probe client's tests stand in for devices with a few lines of it.
native_packages=(cmake make g++ libgtest-dev iproute2 util-linux procps python3)

# configure_build DIR [cmake args...]: configures and builds the whole project in DIR.
configure_build() {
    local dir=$1
    shift
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log" >&2; return 1; }
    cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 ||
        { grep -E 'error|Error' "$dir.build.log" | head -40 >&2; return 1; }
}

# in_sandbox_ns CMD...: runs CMD in fresh network, mount and pid namespaces (as a user
# namespace's root when not root); every process left in them ends when CMD does, and, with
# --kill-child, when the caller is killed (a ctest timeout) as well.
in_sandbox_ns() {
    local user=()
    [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
    unshare "${user[@]}" --net --mount --pid --fork --kill-child --mount-proc --propagation private "$@"
}

# wait_answer PROBE-COMMAND...: probes 127.0.0.1 until a daemon answers, 50 tries at most,
# each bounded by the probe's own wait; returns 1 when none answered. Exported, so that the
# bash scripts run inside in_sandbox_ns have it too.
wait_answer() {
    local _
    for _ in $(seq 50); do
        "$@" 127.0.0.1 >/dev/null 2>&1 && return 0
    done
    return 1
}
export -f wait_answer

# The aarch64 build and its tests under qemu; strace fails the emulated daemon's socket calls
# where qemu refuses seccomp.
cross_packages=(g++-aarch64-linux-gnu qemu-user-static googletest strace)
# The packaging tests: systemd-analyze, the strace that the unit's system call filter is
# checked with, and BusyBox, whose sh and applets run the init script as on a small device.
native_packages+=(systemd strace busybox)
# The manual pages' lint and rendering (mandoc, man-db), and the lossy link of the client's
# network test (nftables).
native_packages+=(mandoc man-db nftables)
# The device test: the emulated arm64 machine, and cpio for its initramfs.
device_packages=(qemu-system-arm cpio)
