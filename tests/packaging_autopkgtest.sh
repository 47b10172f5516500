#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_autopkgtest.sh CPACK BUILD_DIR SOURCE_DIR ARCH
#
# The source package's autopkgtest (debian/tests) run by autopkgtest's own runner on the
# packages cpack makes from BUILD_DIR: autopkgtest -U with autopkgtest-virt-unshare, on a
# Debian 12 tarball made once with mmdebstrap into the machine's cache (tests/cache.sh). Its
# restrictions are those Debian's CI needs; this runner offers no isolation-container, so
# that one is ignored here (the test makes only namespaces of its own). The runner maps ids
# from /etc/subuid and /etc/subgid: a range for root is bound over both in a mount namespace
# of this suite's own, and the machine's files are never written. The testbed takes the
# mirror's packages with apt (-U), so this suite runs with the machine's network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/cache.sh"
declare cpack build source arch  # set by suite_args
suite_args cpack build source arch -- "$@"

# What the testbed holds beside apt (the rest, what debian/tests/control names, comes from the
# mirror): what autopkgtest itself installs, and the test's own tools, so that -U has little
# to fetch. A policy-rc.d that refuses every start, put in before those packages: the testbed
# runs on the machine's network, where no package's service may start.
testbed_packages=dpkg-dev,apt-utils,iproute2,procps,mount
policy_hook='mkdir -p "$1/usr/sbin" && printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d" && chmod 755 "$1/usr/sbin/policy-rc.d"'

# tarball_build MIRROR OUT: the testbed's root as OUT/root.tar.
tarball_build() {
    local mirror=$1 out=$2
    echo "building a Debian 12 testbed with $testbed_packages into $out (once)"
    timeout 600 mmdebstrap --variant=apt --architectures="$arch" --include="$testbed_packages" \
        --skip=chroot/policy-rc.d --essential-hook="$policy_hook" \
        --aptopt='Acquire::Retries "0"' --aptopt='Acquire::http::Timeout "30"' \
        bookworm "$out/root.tar" "deb $mirror bookworm main" >"$out.log" 2>&1 ||
        { tail -n 8 "$out.log" >&2; return 1; }
}

# The tarball, the packages, and a source tree of debian/ alone (autopkgtest copies the tree
# it is given into the testbed: the checkout's build folders stay out).
testbed_and_packages() {
    local mirror
    mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' | sed -n 1p)
    [ -n "$mirror" ] || skip "no Debian 12 mirror in apt's lists to build the testbed from (apt-get update)"
    cache_entry "autopkgtest-bookworm-$arch" \
        "Debian 12 testbed for autopkgtest-virt-unshare on $arch: mmdebstrap --variant=apt --include=$testbed_packages, $policy_hook, from $mirror bookworm of $(mirror_state bookworm "$mirror")" \
        tarball_build "$mirror" || fail "cannot build the testbed (no network?)"
    tarball=$cache_path/root.tar
    tar -xOf "$tarball" ./usr/sbin/policy-rc.d | grep -qx 'exit 101' || fail "the testbed has no policy-rc.d that refuses starts"
    make_debs "$cpack" "$build" "$work/debs" || fail "cpack"
    debs=()
    local package deb
    for package in pellsorn pellsorn-probe libnss-pellsorn; do
        deb=$(ls "$work/debs/${package}_"*"_$arch.deb") || fail "no $package for $arch"
        debs+=("$deb")
    done
    mkdir -p "$work/source"
    cp -rL "$source/debian" "$work/source/"
}

# One range of ids for root, seen by the runner alone.
runner_passes_the_test() {
    printf 'root:1065536:65536\n' >"$work/subid"
    local rc=0
    timeout 900 unshare --mount --propagation private sh -c '
        mount --bind "$1" /etc/subuid && mount --bind "$1" /etc/subgid && shift && exec "$@"' sh \
        "$work/subid" autopkgtest -U --ignore-restrictions=isolation-container \
        --output-dir "$work/out" "${debs[@]}" "$work/source/" -- unshare -t "$tarball" \
        >"$work/autopkgtest.log" 2>&1 || rc=$?
    sed -n 's/^\(discovery: .*\)/  \1/p' "$work/autopkgtest.log"
    [ "$rc" -eq 0 ] || { tail -n 30 "$work/autopkgtest.log" >&2; fail "autopkgtest: status $rc"; }
    summary=$(cat "$work/out/summary")
    [[ $summary =~ ^discovery\ +PASS$ ]] || fail "autopkgtest's summary: $summary"
    echo "autopkgtest-virt-unshare: $summary"
}

[ "$(id -u)" -eq 0 ] || skip "the ids for the runner are bound over /etc/subuid, which takes root"
need_tools autopkgtest autopkgtest-virt-unshare mmdebstrap newuidmap
[ -f /etc/subuid ] && [ -f /etc/subgid ] || skip "no /etc/subuid and /etc/subgid to bind the ids over"
[ "$(dpkg --print-architecture)" = "$arch" ] || skip "autopkgtest-virt-unshare runs the machine's architecture only"
work=$(mktemp -d /tmp/pellsorn-autopkgtest.XXXXXX)
trap 'rm -rf "$work"' EXIT
testbed_and_packages
runner_passes_the_test
