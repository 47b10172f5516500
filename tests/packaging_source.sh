#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_source.sh SOURCE_DIR CPACK RELEASE_BUILD READELF ARCH MACHINE
#
# The Debian source package (debian/) as a Debian developer builds it: dpkg-buildpackage -us
# -uc -b in a Debian 12 root that holds build-essential and what debian/control names in
# Build-Depends, nothing else, without a network (a network namespace of its own). Built once
# with mmdebstrap into build/debian/source-root (again when debian/control changes). The
# packages it makes then go through the suites that check cpack's (packaging_deb.sh,
# packaging_lintian.sh, with PELLSORN_DEBS), and besides: the daemon's and the module's
# maintainer scripts are those cpack's packages hold (one source, debhelper), the client is
# Multi-Arch: foreign, CPPFLAGS stand once on the compile line, and each -dbgsym package holds
# the debug file of its program's build ID (the daemon's naming src/disc_server.cpp, and the
# daemon the package's version).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# outside_sandbox: what the build needs, and the root, built where there is a network.
outside_sandbox() {
    source=$(realpath "$source")
    cache=$source/build/debian/source-root
    [ "$(id -u)" -eq 0 ] || skip "the build root is a chroot that mmdebstrap makes as root"
    command -v mmdebstrap >/dev/null || skip "no mmdebstrap"
    [ "$(dpkg --print-architecture)" = "$arch" ] || skip "the source package builds for this machine's architecture only"
    # The root, once per set of build dependencies.
    depends=$(sed -n 's/^Build-Depends: //p' "$source/debian/control" | sed 's/([^)]*)//g; s/<[^>]*>//g; s/ //g')
    recipe=$(printf '%s\n' "$depends" | sha256sum | cut -d ' ' -f 1)
    mkdir -p "$(dirname "$cache")"
    exec 9>"$cache.lock"
    flock -w 1200 9 || fail "another run holds $cache.lock"
    if [ "$(cat "$cache.complete" 2>/dev/null)" != "$recipe" ]; then
        mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' | sed -n 1p)
        [ -n "$mirror" ] || skip "no Debian 12 mirror in apt's lists to build the root from (apt-get update)"
        # debhelper-compat is debhelper's own virtual package, dh-sequence-installnss dh-nss's.
        include=$(sed 's/debhelper-compat[^,]*/debhelper/; s/dh-sequence-installnss/dh-nss/' <<<"$depends")
        echo "building a Debian 12 root with $include into $cache (once)"
        rm -rf "$cache" "$cache.complete"
        timeout 1200 mmdebstrap --variant=buildd --include="$include" bookworm "$cache" \
            "deb $mirror bookworm main" >"$cache.log" 2>&1 ||
            { tail -n 8 "$cache.log" >&2; rm -rf "$cache"; fail "cannot build the root (no network? log: $cache.log)"; }
        echo "$recipe" >"$cache.complete"
    fi
    exec 9>&-
}

# The checkout as it is, uncommitted changes too, without its build folders.
checkout_copied_into_the_root() {
    tree=$cache/build/pellsorn
    rm -rf "$cache/build" && mkdir -p "$tree"
    (cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp -a --parents -t "$tree")
}

# No network: the sandbox's namespace, with nothing but a loopback that is down.
dpkg_buildpackage_builds_without_a_network() {
    mount -t proc proc "$cache/proc"
    mount --rbind /dev "$cache/dev"
    chroot "$cache" /usr/bin/env -i -C /build/pellsorn PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/build \
        SOURCE_DATE_EPOCH="$epoch" DEB_BUILD_OPTIONS=parallel=4 dpkg-buildpackage -us -uc -b \
        >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage"; }
    # debian/rules runs the unit suites at build time (no nocheck here): they ran, and passed.
    ran=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$work/build.log") ||
        fail "dpkg-buildpackage ran no test (dh_auto_test)"
    [[ $ran =~ ^100%\ tests\ passed,\ 0\ tests\ failed\ out\ of\ [1-9] ]] || fail "at build time: $ran"
    echo "at build time: $ran"
    # The three packages, and all of them with the debug symbols (.deb or .ddeb, as debhelper has it).
    mkdir "$work/debs" "$work/all"
    cp "$cache"/build/pellsorn_*.deb "$cache"/build/pellsorn-probe_*.deb "$cache"/build/libnss-pellsorn_*.deb "$work/debs/"
    cp "$cache"/build/*.deb "$work/all/"
    cp "$cache"/build/*.ddeb "$work/all/" 2>/dev/null || :
    (cd "$work/all" && ls) | sed 's/^/built: /'
}

# debhelper folds CPPFLAGS into CXXFLAGS for CMake: on the compile line they stand once.
cppflags_once_on_the_compile_line() {
    line=$(grep -m 1 -e '-c /build/pellsorn/src/disc_server\.cpp$' "$work/build.log") ||
        fail "no compile line of src/disc_server.cpp in the build's log"
    for flag in -Wdate-time -D_FORTIFY_SOURCE=2; do
        times=$(grep -o -e " $flag" <<<"$line" | wc -l)
        [ "$times" = 1 ] || fail "CPPFLAGS' $flag $times times on the compile line: $line"
    done
    echo "CPPFLAGS: once on the compile line"
}

# The suites that check cpack's packages, on these.
packages_pass_the_suites_of_cpacks() {
    PELLSORN_DEBS=$work/debs "$here/packaging_deb.sh" "$cpack" none "$source" "$readelf" "$arch" "$machine" ||
        fail "packaging_deb.sh on the source package's packages"
    PELLSORN_DEBS=$work/debs "$here/packaging_lintian.sh" "$cpack" none ||
        fail "packaging_lintian.sh on the source package's packages"
    # The debug packages with the packages they belong to: the whole upload, as lintian takes it.
    said=$(lintian --no-cfg --pedantic --display-info "$cache"/build/pellsorn_*.changes 2>&1) || true
    said=$(grep -v '^running with root privileges is not recommended!$' <<<"$said" || true)
    [ -z "$said" ] || fail "lintian on the upload (.changes):"$'\n'"$said"
    echo "lintian --pedantic --display-info: the upload, debug packages with it, clean"
}

# The fields that hosts and the maintainer scripts rely on.
fields_hosts_and_scripts_rely_on() {
    # Rows: package | field | value | the fault the row catches.
    fields=(
        "pellsorn-probe|Multi-Arch|foreign|a host of another architecture cannot satisfy a dependency on the client"
        "pellsorn|Pre-Depends|init-system-helpers (>= 1.54~)|maintainer scripts run before the invoke-rc.d they need"
    )
    for row in "${fields[@]}"; do
        IFS='|' read -r package field value fault <<<"$row"
        got=$(dpkg-deb -f "$work/debs/${package}_"*"_$arch.deb" "$field")
        [ "$got" = "$value" ] || fail "$fault: $package $field: '$got'"
    done
}

# One source of the service's behaviour: the same scripts in cpack's package.
one_source_of_the_maintainer_scripts() {
    make_debs "$cpack" "$release" "$work/cpack" || fail "cpack"
    dpkg-deb -e "$work/debs/pellsorn_"*"_$arch.deb" "$work/control.dh"
    dpkg-deb -e "$work/cpack/pellsorn_"*"_$arch.deb" "$work/control.cpack"
    dpkg-deb -e "$work/debs/libnss-pellsorn_"*"_$arch.deb" "$work/nss.dh"
    dpkg-deb -e "$work/cpack/libnss-pellsorn_"*"_$arch.deb" "$work/nss.cpack"
    for script in control.dh/preinst control.dh/postinst control.dh/prerm control.dh/postrm \
        control.dh/conffiles nss.dh/preinst nss.dh/postinst nss.dh/postrm nss.dh/triggers; do
        cmp "$work/$script" "$work/${script/.dh/.cpack}" ||
            fail "$script: the source package's and cpack's differ"
    done
    echo "maintainer scripts, conffiles and triggers: the same in both"
}

# Debug symbols: each program's build ID names the debug file in its -dbgsym package.
debug_files_named_by_build_ids() {
    for row in "pellsorn|usr/sbin/pellsorn" "pellsorn-probe|usr/bin/pellsorn-probe"; do
        IFS='|' read -r package program <<<"$row"
        dpkg-deb -x "$work/debs/${package}_"*"_$arch.deb" "$work/x-$package"
        dpkg-deb -x "$(ls "$work/all/${package}-dbgsym_"*"_$arch".*deb)" "$work/x-$package"
        notes=$("$readelf" -n "$work/x-$package/$program")
        id=$(sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p' <<<"$notes")
        [ -n "$id" ] || fail "$program has no build ID"
        debug=$work/x-$package/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
        [ -f "$debug" ] || fail "$package-dbgsym has no debug file for $program's build ID $id"
        grep -q '\.debug_info' <<<"$("$readelf" -S "$debug" 2>/dev/null)" || fail "$debug holds no DWARF"
        if [ "$package" = pellsorn ]; then
            said=$(debug_paths_relative "$readelf" "$debug") || fail "$package-dbgsym: $said"
            # The version of debian/changelog, which debian/rules gives the build.
            version=$(dpkg-deb -f "$work/debs/${package}_"*"_$arch.deb" Version)
            grep -qxF "pellsorn $version" <<<"$(strings -a "$work/x-$package/$program")" ||
                fail "the daemon of pellsorn $version does not hold 'pellsorn $version'"
        fi
        echo "debug symbols: $program $id"
    done
}

declare source cpack release readelf arch machine  # set by sandbox_suite
sandbox_suite source cpack release readelf arch machine -- "$@"
source=$(realpath "$source")
cache=$source/build/debian/source-root
work=$(mktemp -d /tmp/pellsorn-source.XXXXXX)
end_sandbox_on_exit "$work"
checkout_copied_into_the_root
epoch=$(git -C "$source" log -1 --format=%ct)
dpkg_buildpackage_builds_without_a_network
cppflags_once_on_the_compile_line
packages_pass_the_suites_of_cpacks
fields_hosts_and_scripts_rely_on
one_source_of_the_maintainer_scripts
debug_files_named_by_build_ids
echo "source package: built without a network, checked as cpack's are"
