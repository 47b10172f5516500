# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# shellcheck shell=bash
# tests/lib.sh - what the shell suites share, so that each reads as its scenarios: private
# namespaces and a /run of their own, network namespaces that go with them, failures, skips
# and timing. Sourced, not run. It installs nothing: scripts/ installs what the suites need
# (scripts/lib.sh sources this file too, for the sandbox).

suite=$(basename "$0" .sh)

# What the daemon writes that the suites look for, each named once here (as tests/harness.h
# names them for the C++ suites), as the daemon writes them, without the line feed.
# shellcheck disable=SC2034 # read by the suites that source this file
{
    start_banner="@ Run halvane pellsorn"
    close_banner="@ close halvane pellsorn"
    # The report: its first line holds "Got signal N, si_code= ..."; its trace follows this.
    got_signal="Got signal"
    trace_header="!!!! [backtrace] Execution path:"
}

# in_sandbox_ns CMD...: runs CMD in fresh network, mount and pid namespaces (as a user
# namespace's root when not root); every process left in them ends when CMD does, and, with
# --kill-child, when the caller is killed (a ctest timeout) as well.
in_sandbox_ns() {
    local user=()
    [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
    unshare "${user[@]}" --net --mount --pid --fork --kill-child --mount-proc --propagation private "$@"
}

# enter_sandbox ARG...: runs this suite again as pid 1 of fresh namespaces (in_sandbox_ns),
# as "$0 --inside RUN_ID ARG...", RUN_ID this shell's pid, unique among the suites running
# beside it, for the names of what the run creates. Returns that run's status.
enter_sandbox() {
    in_sandbox_ns bash "$0" --inside "$$" "$@"
}

# private_run: a /run of the sandbox's own, where ip keeps its network namespaces' names, so
# that every namespace bound there stays inside the run.
private_run() {
    mount -t tmpfs "$suite-run" /run && mkdir -p /run/netns
}

# add_ns NAME: a named network namespace, or a skip when the kernel gives none.
add_ns() {
    ip netns add "$1" || skip "cannot create network namespaces"
}

# in_ns NAME CMD...: CMD in the network namespace NAME.
in_ns() {
    local n=$1
    shift
    nsenter --net="/run/netns/$n" "$@"
}

# skip REASON: ctest's skip (77), saying why; after a failed check (check_failed) the suite
# fails instead, so that what ran and failed is never shown as skipped.
skip() {
    if [ "${failures:-0}" -gt 0 ]; then
        echo "$suite: $*; not a skip: $failures checks failed before it" >&2
        exit 1
    fi
    echo "$suite: $*; skipped" >&2
    exit 77
}

# fail MESSAGE: the suite fails here. A suite that drives a guest names its console log in
# $guest_console and qemu's standard error in $qemu_err: their last words come with it.
fail() {
    echo "$suite: FAIL: $*" >&2
    if [ -n "${guest_console-}" ]; then
        echo "-- the guest's console, last lines:" >&2
        tail -n 30 "$guest_console" >&2 || true
    fi
    if [ -s "${qemu_err-}" ]; then
        echo "-- qemu:" >&2
        cat "$qemu_err" >&2
    fi
    exit 1
}

# check_failed MESSAGE: a check failed, the others go on; checks_done ends the suite with 1
# when any did.
failures=0
check_failed() {
    echo "$suite: FAIL: $*" >&2
    failures=$((failures + 1))
}
checks_done() {
    [ "$failures" -eq 0 ] || { echo "$suite: $failures checks failed" >&2; exit 1; }
}

# build_jobs: the jobs of a suite's own build: 4, or fewer where PELLSORN_JOBS (the test
# command's cap, scripts/lib.sh) says so.
build_jobs() {
    local cap=${PELLSORN_JOBS:-4}
    [[ $cap =~ ^[1-9][0-9]*$ ]] || cap=4
    echo $((cap < 4 ? cap : 4))
}

# ms_since T: milliseconds from T, an earlier $EPOCHREALTIME, to now.
ms_since() {
    awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", (b - a) * 1000 }'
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

# needed_libs READELF FILE: the shared libraries FILE names as NEEDED, one a line, glibc's
# dynamic loader left out: it is part of libc (on aarch64 it holds the stack protector's
# canary), so a program that needs glibc alone prints libc.so.6 and nothing else.
needed_libs() {
    local dynamic
    # Read whole before sed looks at it: under pipefail a reader that stops early would count.
    dynamic=$("$1" -d "$2") || return 1
    sed -n -e '/\[ld-linux-/d' -e 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic"
}

# debug_paths_relative READELF DEBUG_FILE: the daemon's debug information names its sources
# as the checkout does (src/disc_server.cpp), with no build folder in front (./obj-<triplet>/,
# ./) and no absolute path of the build machine; says what it found otherwise.
debug_paths_relative() {
    local info names folders
    info=$("$1" --debug-dump=info "$2" 2>/dev/null) || { echo "no debug information in $2"; return 1; }
    names=$(sed -n 's/.*DW_AT_name *:.* \([^ ]*disc_server\.cpp\)$/\1/p' <<<"$info")
    [ "$names" = src/disc_server.cpp ] || { echo "the compile unit is named '$names'"; return 1; }
    folders=$(sed -n 's/.*DW_AT_comp_dir *:.*): \{0,1\}\(.*\)$/\1/p' <<<"$info" | sort -u)
    [ -z "$folders" ] || { echo "compiled in '$folders'"; return 1; }
}

# A guest machine driven over a line channel (a serial console, a virtio-serial port): a
# command goes to the descriptor $to_guest as one line, and the guest's agent answers with
# the command's output and a line holding "@@@ " and its verdict ("rc N", "ready", ...).
#
# guest_read SECONDS: reads $from_guest up to the next "@@@ " line, whose rest goes to
# $marker and the lines before it to $said; each line also to the file $guest_log, when set.
# Returns 1 when SECONDS pass first.
guest_read() {
    local deadline=$((SECONDS + $1)) line left
    said=""
    while :; do
        left=$((deadline - SECONDS))
        [ $left -gt 0 ] || return 1
        # shellcheck disable=SC2154 # from_guest: the descriptor the guest suite opened
        IFS= read -r -t "$left" -u "$from_guest" line || return 1
        line=${line%$'\r'}
        [ -z "${guest_log-}" ] || printf '%s\n' "$line" >>"$guest_log"
        # Output without a final line feed has the mark at the end of its last line.
        case $line in
        *"@@@ "*)
            said+=${line%%@@@ *}
            marker=${line#*@@@ }
            return 0
            ;;
        esac
        said+=$line$'\n'
    done
}

# guest COMMAND: runs one shell line in the guest, waiting $guest_wait seconds (120 unless
# set) for its end; its output in $said, its status in $rc.
guest() {
    # shellcheck disable=SC2154 # to_guest: the descriptor the guest suite opened
    printf '%s\n' "$1" >&"$to_guest"
    guest_read "${guest_wait:-120}" || fail "no end of '$1' in the guest"
    case $marker in
    "rc "*) rc=${marker#rc } ;;
    *) fail "'$1': $marker" ;;
    esac
}

# guest_ok COMMAND: guest, and the command must succeed.
guest_ok() {
    guest "$1"
    [ "$rc" -eq 0 ] || fail "'$1' ended with $rc: $said"
}

# need_tools TOOL...: a skip unless each TOOL is on PATH, sbin included (nft, sysctl).
need_tools() {
    local tool
    PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "no $tool"
    done
}

# end_sandbox_on_exit DIR: on any way out, as pid 1 of the sandbox, every other process in it
# killed and DIR removed, the exit status kept.
end_sandbox_on_exit() {
    sandbox_dir=$1
    sandbox_owner=$BASHPID
    # A child the shell forked runs the trap too when a signal ends it before its exec: that
    # one ends alone.
    trap 'rc=$?; [ "$BASHPID" = "$sandbox_owner" ] || exit "$rc"; set +e; trap - EXIT; kill -KILL -1 2>/dev/null; rm -rf "$sandbox_dir"; exit "$rc"' EXIT
}

# make_debs CPACK BUILD_DIR OUT: the packages a suite checks, into OUT: those cpack makes from
# BUILD_DIR, or, when PELLSORN_DEBS names a folder (packaging_source.sh, for the source
# package's), the .deb and .ddeb files there. Output only when it fails.
make_debs() {
    if [ -n "${PELLSORN_DEBS-}" ]; then
        mkdir -p "$3" && cp "$PELLSORN_DEBS"/*.deb "$3/" || return 1
        cp "$PELLSORN_DEBS"/*.ddeb "$3/" 2>/dev/null || :
        return 0
    fi
    "$1" --config "$2/CPackConfig.cmake" -G DEB -B "$3" >"$3.cpack.log" 2>&1 || { cat "$3.cpack.log" >&2; return 1; }
}

# The start of a suite, before its scenarios.
#
# suite_args NAME... -- ARG...: each NAME becomes a variable holding the next ARG, and a last
# NAME written "NAME..." an array of the ARGs left (often "emulator...", an emulator's command
# line, empty natively). Fewer ARGs than plain NAMEs, or more without a last "NAME...", is a
# usage error: the usage line, from the NAMEs, and status 2.
suite_args() {
    local names=() name usage=
    while [ "$1" != -- ]; do names+=("$1"); shift; done
    shift
    for name in "${names[@]}"; do
        case $name in
        *...) usage+=" [${name^^}]" ;;
        *) usage+=" ${name^^}" ;;
        esac
    done
    for name in "${names[@]}"; do
        case $name in
        *...)
            name=${name%...}
            eval "$name=(\"\$@\")"
            return 0
            ;;
        esac
        [ $# -gt 0 ] || { echo "usage: $0$usage" >&2; exit 2; }
        printf -v "$name" '%s' "$1"
        shift
    done
    [ $# -eq 0 ] || { echo "usage: $0$usage" >&2; exit 2; }
}

# sandbox_suite NAME... -- ARG...: the main's first line in a suite that runs as pid 1 of a
# sandbox of its own, given its arguments as suite_args takes them. Outside the sandbox it
# sets the NAMEs, skips where the kernel gives no namespaces, runs the suite's function
# outside_sandbox when it has one (what only the caller's side can see or prepare: a
# network, the machine's pid_max), re-runs the suite with enter_sandbox and ends with that
# run's status. Inside ("--inside RUN_ID ARG...") it sets $run_id and the NAMEs and returns,
# and the suite goes on there.
sandbox_suite() {
    local names=()
    while [ "$1" != -- ]; do names+=("$1"); shift; done
    shift
    if [ "${1-}" = --inside ]; then
        # shellcheck disable=SC2034 # read by the suite that called this
        run_id=$2
        shift 2
        suite_args "${names[@]}" -- "$@"
        return 0
    fi
    suite_args "${names[@]}" -- "$@"
    in_sandbox_ns true 2>/dev/null || skip "no network, mount and pid namespaces here"
    ! declare -F outside_sandbox >/dev/null || outside_sandbox "$@"
    enter_sandbox "$@"
    exit
}
