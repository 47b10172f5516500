# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# shellcheck shell=bash
# scripts/lib.sh - shared by the scripts: installing what is missing, building, sandboxing.
# Sourced, not run.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Jobs at once in every build and every ctest: the cores, or PELLSORN_JOBS where fewer are
# asked for (a machine shared with others).
jobs=$(nproc 2>/dev/null || echo 2)
if [[ ${PELLSORN_JOBS-} =~ ^[1-9][0-9]*$ ]] && [ "$PELLSORN_JOBS" -lt "$jobs" ]; then
    jobs=$PELLSORN_JOBS
fi
# The suites' own builds (tests/lib.sh's build_jobs) keep to the same cap.
export PELLSORN_JOBS=$jobs
# Suites ctest runs at once in a stage: the jobs, or fewer where stages share them
# (scripts/test side by side, PELLSORN_CTEST_JOBS), never more.
ctest_jobs=${PELLSORN_CTEST_JOBS:-$jobs}
[[ $ctest_jobs =~ ^[1-9][0-9]*$ ]] && [ "$ctest_jobs" -le "$jobs" ] || ctest_jobs=$jobs
# shellcheck disable=SC2034 # read by the stages that source this file
ctest_jobs=$ctest_jobs
apt_updated=0

say() { printf '== %s\n' "$*"; }

# The sandbox (in_sandbox_ns, wait_answer) and needed_libs, shared with the test suites.
. "$top/tests/lib.sh"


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

# configure_build DIR [cmake args...]: configures and builds the whole project in DIR, as the
# project builds itself: warnings are errors, and the benchmark programs are built.
# configure_only DIR [cmake args...] is its first half.
configure_only() {
    local dir=$1
    shift
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLSORN_WERROR=ON \
        -DPELLSORN_BENCH=ON "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log" >&2; return 1; }
}
configure_build() {
    local dir=$1
    configure_only "$@" || return 1
    cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 ||
        { grep -E 'error|Error' "$dir.build.log" | head -40 >&2; return 1; }
}

# debian11_root NAME ARCH PACKAGES: Debian 11's PACKAGES (comma-separated, with what they
# depend on) for ARCH, unpacked without maintainer scripts into build/roots/NAME. Made once per
# machine into the cache of tests/cache.sh, as a tar checked at every use, and unpacked from
# there into each clone (its own copy: the tests may write into it). From the machine's own
# Debian mirror, the one it takes Debian 12 from. Without the mirror this fails within a few
# minutes at most, saying so.
#
# The entry's recipe: NAME, ARCH, PACKAGES, the mirror and the way of unpacking (root or not:
# the files' owners). Debian 11's main suite has had its last point release and changes no
# more (its long-term updates are in its security suite, not used here), so the mirror's
# state is left out.
debian11_root() {
    local name=$1 arch=$2 packages=$3
    local dir=$top/build/roots/$name
    need_packages mmdebstrap || return 1
    local mirror mode=()
    mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' | sed -n 1p)
    # apt names its sources' mirrors only once it has their lists.
    if [ -z "$mirror" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null || true
        mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' | sed -n 1p)
    fi
    [ -n "$mirror" ] || { echo "no Debian 12 mirror in apt's lists to take Debian 11 from (apt-get update)" >&2; return 1; }
    # Unpacking needs no privileges; as an ordinary user dpkg and apt simply run unconfined.
    [ "$(id -u)" -eq 0 ] || mode=(--mode=chrootless)
    local recipe="Debian 11 $name for $arch: $packages from $mirror bullseye, mmdebstrap ${mode[*]:---mode=root} --variant=extract"
    . "$top/tests/cache.sh"
    # One copy at a time into the clone (test-native and test-cross may run side by side).
    local clone_lock status=0
    mkdir -p "$top/build/roots" && exec {clone_lock}>>"$dir.lock" && flock -x "$clone_lock" || return 1
    # The copy in the clone is of this entry: nothing to do.
    if [ "$(cat "$dir/.complete" 2>/dev/null)" != "$recipe" ]; then
        cache_entry "debian11-$name-$arch" "$recipe" debian11_build "$name" "$arch" "$packages" \
            "$mirror" "${mode[@]}" && rm -rf "$dir" && mkdir -p "$dir" &&
            tar -C "$dir" -xf "$cache_path/root.tar" && printf '%s\n' "$recipe" >"$dir/.complete" ||
            status=1
        [ -z "${cache_lock-}" ] || exec {cache_lock}>&-
    fi
    exec {clone_lock}>&-
    return $status
}

# debian11_build NAME ARCH PACKAGES MIRROR [MODE] OUT: the root debian11_root describes, as
# OUT/root.tar.
debian11_build() {
    local name=$1 arch=$2 packages=$3 mirror=$4
    shift 4
    local out=${!#} mode=("${@:1:$#-1}")
    local root=$out/root log=${out%.new}.log
    say "Debian 11 packages for $arch ($packages) into $out, for build/roots/$name"
    # A mirror that does not answer: apt gives up on a file after 30 s, and this after 300.
    if ! timeout 300 mmdebstrap "${mode[@]}" --variant=extract --architectures="$arch" \
        --aptopt='Acquire::Retries "0"' --aptopt='Acquire::http::Timeout "30"' \
        --include="$packages" bullseye "$root" "deb $mirror bullseye main" >"$log" 2>&1; then
        grep -E "^(Err|E|W):" "$log" | tail -n 5 >&2
        echo "cannot fetch Debian 11's $packages from $mirror (no network? a mirror without" \
            "bullseye?); they are needed once, then kept in $pellsorn_cache (log: $log)" >&2
        return 1
    fi
    tar -C "$root" -cf "$out/root.tar" . && rm -rf "$root"
}

# The shipped build's C library: Debian 11's cross packages, for both architectures.
libc_root=$top/build/roots/libc
libc_packages=libc6-dev-arm64-cross,libgcc-s1-arm64-cross,libc6-dev-amd64-cross

# release_build ARCH DIR [cmake args...]: the daemon and the client as shipped for ARCH
# (amd64, arm64), in DIR: against Debian 11's C library (cmake/release-*.cmake), hardened,
# without the tests, which need the machine's; cpack makes the package from DIR.
release_build() {
    local arch=$1 dir=$2
    shift 2
    local toolchain
    case $arch in
    amd64) toolchain=$top/cmake/release-x86_64.cmake ;;
    arm64) toolchain=$top/cmake/release-aarch64.cmake ;;
    *) echo "release_build: no architecture '$arch' (amd64, arm64)" >&2; return 2 ;;
    esac
    # Built by scripts/test before its stages split: configured again here, it would race the
    # stage that builds beside it.
    case ":${PELLSORN_PREBUILT:-}:" in *":$dir:"*) return 0 ;; esac
    debian11_root libc amd64 "$libc_packages" || return 1
    configure_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPELLSORN_LIBC_ROOT="$libc_root" \
        -DBUILD_TESTING=OFF "$@"
}


# native_build: the shipped amd64 build (build/release-amd64) and the native test build beside
# it (build/native), which runs and checks that one's daemon, client and package.
native_build() {
    mkdir -p "$top/build"
    say "release build for amd64 in $top/build/release-amd64"
    release_build amd64 "$top/build/release-amd64" || return 1
    # The oldest CMake the build claims, Debian 11's, for tests/build_cmake318.sh.
    debian11_root cmake318 amd64 "$cmake318_packages" || return 1
    say "native build in $top/build/native"
    configure_build "$top/build/native" -DPELLSORN_RELEASE_BUILD="$top/build/release-amd64" \
        -DPELLSORN_CMAKE318_ROOT="$top/build/roots/cmake318"
}
cmake318_packages=cmake,make,g++,bash,coreutils,dash,gzip,sed,grep


# The packages, every list in this one place: quick_packages for scripts/test --quick (the
# test build and its unit, integration and client suites), native_packages for
# scripts/test-native (quick's and the rest), cross_packages and device_packages for
# scripts/test-cross, checks_packages for scripts/test-checks, device_root_packages for
# scripts/device-root.
#
# The build and the suites of --quick. python3: the probe client's tests stand in for devices
# with a few lines of it. gdb stops the daemon inside the loader's lock for signal_window.
# strace fails the daemon's calls for the integration suites; nftables is the firewall the
# client suites meet, conntrack shows and clears what it tracks. The client's escaping test
# reads its JSON with four strict parsers: Python's, jq, Perl's JSON::PP and Node's; script
# gives its terminal-only messages a terminal. The units go where systemd's pkg-config file
# says (/lib/systemd/system on Debian 12, where debhelper looks for them): without pkgconf the
# packages would put them elsewhere.
quick_packages=(cmake make g++ libgtest-dev iproute2 util-linux procps python3 gdb strace nftables conntrack)
quick_packages+=(jq nodejs libjson-pp-perl bsdutils pkgconf)
# The client's Prometheus suite: curl asks Prometheus's HTTP API, mandoc and col render the
# manual whose job and rules it runs; prometheus and prometheus-node-exporter are downloaded
# into the test cache (apt-get download, dpkg-deb -x), never installed.
quick_packages+=(curl mandoc bsdextrautils)
# mmdebstrap unpacks the shipped build's C library, hardening-check (devscripts) checks its
# binaries. git: the reproducibility test packages two clones of the last commit.
native_packages=("${quick_packages[@]}" mmdebstrap devscripts git)
# The aarch64 build and its tests under qemu; strace fails the emulated daemon's socket calls
# where qemu refuses seccomp.
# shellcheck disable=SC2034 # read by scripts/test-cross and bench/footprint, which source this
cross_packages=(g++-aarch64-linux-gnu qemu-user-static googletest strace)
# The packaging tests: systemd-analyze, the strace that the unit's system call filter is
# checked with, and BusyBox, whose sh and applets run the init script as on a small device.
native_packages+=(systemd strace busybox)
# The manual pages' lint and rendering (mandoc, man-db).
native_packages+=(mandoc man-db)
# The packages' checks: lintian, and deb-systemd-helper, which their maintainer scripts run.
native_packages+=(lintian init-system-helpers)
# The device test: the emulated arm64 machine, and cpio for its initramfs.
device_packages=(qemu-system-arm cpio)
# The Debian device test (label debian): the emulated amd64 machine for the native build's
# run, arch-test for mmdebstrap's arm64 system under qemu-user, mke2fs for its disk image.
native_packages+=(qemu-system-x86 e2fsprogs)
device_packages+=(arch-test e2fsprogs)
# The packages' maintainer scripts come from debhelper and dh-nss (scripts/maintainer-scripts),
# and cpack reads each file's type with file to split off the debug symbols.
native_packages+=(debhelper dh-nss file)
# The source package's autopkgtest runs with autopkgtest's own runner, autopkgtest-virt-unshare,
# which maps its ids with newuidmap (uidmap), in a testbed mmdebstrap (above) makes.
native_packages+=(autopkgtest uidmap)
# What scripts/device-root builds the Debian device roots with (all of them in the lists above
# too): mmdebstrap, qemu-user and arch-test for the arm64 one, mke2fs, flock and unshare.
# shellcheck disable=SC2034 # read by scripts/test, which sources this
device_root_packages=(mmdebstrap qemu-user-static arch-test e2fsprogs util-linux)
# The checkers (scripts/test-checks): clang and its runtimes, llvm for llvm-symbolizer,
# which turns the sanitizers' addresses into source lines, and reuse for the licence lines.
# shellcheck disable=SC2034 # read by scripts/test and scripts/test-checks, which source this
checks_packages=(clang libclang-rt-14-dev llvm valgrind clang-tidy cppcheck shellcheck reuse)

# What ran. Each stage's ctest writes its own result, ctest's JUnit file, into
# build/logs/junit/STAGE.xml (junit_file STAGE); scripts/test-summary names from those every
# suite that passed, failed or skipped, with a skip's reason.
#
# PELLSORN_REQUIRE: the suites, stages and checkers that must run here (names, space- or
# comma-separated), or "all": a skip of one is a failure, saying what skipped and why.
# required NAME: whether NAME is one.
required() {
    local list=${PELLSORN_REQUIRE-}
    case " ${list//,/ } " in *" all "* | *" $1 "*) return 0 ;; esac
    return 1
}
# not_checked NAME REASON: NAME checked nothing here, for REASON: said, and a failure (status
# 1) when NAME is required.
not_checked() {
    if required "$1"; then
        echo "$1: FAIL: nothing was checked: $2 (required: PELLSORN_REQUIRE=$PELLSORN_REQUIRE)"
        return 1
    fi
    echo "$1: skipped, nothing was checked: $2"
}
junit_file() {
    mkdir -p "$stage_logs/junit" && echo "$stage_logs/junit/$1.xml"
}

# Stages side by side (scripts/test, scripts/test-checks). stage_start NAME CMD... runs CMD in
# the background, in a process group of its own (so that an interrupt can end it whole), its
# output in build/logs/NAME.log. stages_wait waits for every stage started, says each one's
# verdict and time as it ends (with its log's tail when it failed), keeps those lines in
# stage_results and returns 1 when any failed. stage_serial NAME CMD... runs a stage in the
# foreground instead, its output shown and kept in the same log.
stage_logs=$top/build/logs
stage_names=()
stage_pids=()
stage_began=()
stage_results=()

stage_start() {
    local name=$1
    shift
    mkdir -p "$stage_logs"
    rm -f "$stage_logs/$name.ended"
    set -m
    # Its end is written down as it ends: stages_wait may reap it much later (the device roots,
    # begun before stages run one after the other).
    ( rc=0; "$@" </dev/null >"$stage_logs/$name.log" 2>&1 || rc=$?
      echo "$SECONDS" >"$stage_logs/$name.ended"; exit "$rc" ) &
    stage_pids+=("$!")
    set +m
    stage_names+=("$name")
    stage_began+=("$SECONDS")
    say "$name: started (log: build/logs/$name.log)"
    trap stages_stop INT TERM
}

stages_stop() {
    local pid
    for pid in "${stage_pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    exit 130
}

# stage_done NAME RC BEGAN [shown]: the verdict line of a stage that has ended, after its log's
# tail when it failed and its output was not shown as it ran.
stage_done() {
    local name=$1 rc=$2 began=$3 shown=${4:-} line
    local ended=$SECONDS
    [ ! -f "$stage_logs/$name.ended" ] || ended=$(cat "$stage_logs/$name.ended")
    if [ "$rc" -eq 0 ]; then
        line="$name passed in $((ended - began)) s"
    elif [ "$rc" -eq 77 ] && ! required "$name"; then
        # What cannot be done here (a device root without the ids to build it) says why and
        # exits 77, as a suite that skips; the suite that needs it skips for the same reason.
        line="$name skipped after $((ended - began)) s: $(tail -n 1 "$stage_logs/$name.log")"
        rc=0
    elif [ "$rc" -eq 77 ]; then
        line="$name FAILED (skipped, but required by PELLSORN_REQUIRE) after $((ended - began)) s: $(tail -n 1 "$stage_logs/$name.log")"
    else
        line="$name FAILED (status $rc) after $((ended - began)) s, log: build/logs/$name.log"
    fi
    stage_results+=("$line")
    if [ "$rc" -ne 0 ] && [ -z "$shown" ]; then
        say "last lines of build/logs/$name.log:"
        tail -n 60 "$stage_logs/$name.log"
    fi
    say "$line"
    return "$rc"
}

stages_wait() {
    local failed=0 running=("${stage_pids[@]}") done_pid rc i left
    while [ ${#running[@]} -gt 0 ]; do
        rc=0
        wait -n -p done_pid "${running[@]}" || rc=$?
        [ -n "${done_pid:-}" ] || break
        for i in "${!stage_pids[@]}"; do
            [ "${stage_pids[$i]}" = "$done_pid" ] || continue
            stage_done "${stage_names[$i]}" "$rc" "${stage_began[$i]}" || failed=1
        done
        left=()
        for i in "${running[@]}"; do [ "$i" = "$done_pid" ] || left+=("$i"); done
        running=("${left[@]}")
        done_pid=
    done
    stage_names=() stage_pids=() stage_began=()
    return $failed
}

stage_serial() {
    local name=$1 began=$SECONDS rc=0
    shift
    mkdir -p "$stage_logs"
    rm -f "$stage_logs/$name.ended"
    say "$name (log: build/logs/$name.log)"
    "$@" 2>&1 | tee "$stage_logs/$name.log" || rc=$?
    stage_done "$name" "$rc" "$began" shown
}
