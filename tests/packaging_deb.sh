#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_deb.sh CPACK BUILD_DIR SOURCE_DIR READELF ARCH MACHINE
#
# Makes the build's two .debs, pellsorn (the daemon, for the device) and pellsorn-probe (the
# client, for hosts), installs them with dpkg into a scratch root (its own dpkg database, its
# own log) and checks what landed there: each stripped program for MACHINE (as readelf -h
# names it), needing glibc alone (checked here; its versions and Depends in packaging_abi.sh);
# the daemon still naming its routines for the report's trace; no .comment section; the unit
# and the init script as shipped, naming /usr/sbin/pellsorn; the init script a conffile; each
# package's machine-readable copyright and changelog.gz; manual pages and changelog compressed
# with gzip -9n; the manual pages free of warnings and rendered by man; the daemon's maintainer
# scripts enabling its unit, the client's leaving its watch unit disabled, its /etc/default
# file a conffile.
# Then removes the client, which leaves the daemon whole, then the daemon (its init script no
# longer executable), installs and removes it again, and purges both: nothing left, no link, no
# log file or lock of the service's.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 CPACK BUILD_DIR SOURCE_DIR READELF ARCH MACHINE" >&2; exit 2; }
cpack=$1 build=$2 source=$3 readelf=$4 arch=$5 machine=$6
. "$(dirname "$0")/lib.sh"

three_packages_made() {
    make_debs "$cpack" "$build" "$work/out" || fail "cpack"
    # The debug symbols' packages beside them: packaging_debug.sh; the name-service module's:
    # packaging_nss.sh.
    made=$(cd "$work/out" && for deb in *.deb; do [[ $deb == *-dbgsym_* ]] || echo "$deb"; done | sort | tr '\n' ' ')
    [[ "$made" =~ ^libnss-pellsorn_[0-9.]+_${arch}\.deb\ pellsorn-probe_[0-9.]+_${arch}\.deb\ pellsorn_[0-9.]+_${arch}\.deb\ $ ]] ||
        fail "not the three packages for $arch: $made"
}

# dpkg insists on finding ldconfig and start-stop-daemon, which an ordinary user's PATH lacks.
# The maintainer scripts run outside the root, with DPKG_ROOT naming it, as in an image build:
# they enable the unit there (the machine's deb-systemd-helper works under DPKG_ROOT) and start
# nothing.
dpkg_root() {
    PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin dpkg --root="$root" --log="$work/dpkg.log" \
        --force-script-chrootless "${not_root[@]}" "$@"
}

files_of() { dpkg_root -L "$1" | while read -r f; do [ -d "$root$f" ] || echo "$f"; done | sort; }

scratch_root_made() {
    root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    not_root=()
    [ "$(id -u)" -eq 0 ] || not_root=(--force-not-root)
}

# Rows: package | its program | every file it holds, with its mode, in order.
# Every unit in packaging/ is in the package.
package_contents_listed() {
    units=
    for unit in "$source"/packaging/*.service "$source"/packaging/*.socket; do
        [ ! -f "$unit" ] || units+="/lib/systemd/system/$(basename "$unit") 644, "
    done
    packages=(
        "pellsorn|/usr/sbin/pellsorn|/etc/init.d/pellsorn 755, /etc/logrotate.d/pellsorn 644, $units/usr/sbin/pellsorn 755, /usr/share/doc/pellsorn/changelog.gz 644, /usr/share/doc/pellsorn/copyright 644, /usr/share/man/man8/pellsorn.8.gz 644"
        "pellsorn-probe|/usr/bin/pellsorn-probe|/etc/default/pellsorn-watch 644, /lib/systemd/system/pellsorn-watch.service 644, /usr/bin/pellsorn-probe 755, /usr/share/bash-completion/completions/pellsorn-probe 644, /usr/share/doc/pellsorn-probe/changelog.gz 644, /usr/share/doc/pellsorn-probe/copyright 644, /usr/share/lintian/overrides/pellsorn-probe 644, /usr/share/man/man1/pellsorn-probe.1.gz 644"
    )
    debs=()
    for row in "${packages[@]}"; do
        IFS='|' read -r name program _ <<<"$row"
        deb=$(ls "$work/out/${name}_"*"_$arch.deb")
        debs+=("$deb")
        echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
        [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$name: Package: $(dpkg-deb -f "$deb" Package)"
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$name: Architecture"
    done
    # The scratch root has no libc6 to satisfy the dependencies, and may be of another architecture.
    dpkg_root --force-depends --force-architecture -i "${debs[@]}" >"$work/dpkg.out" 2>&1 ||
        { cat "$work/dpkg.out" >&2; fail "dpkg -i"; }
}

installed_as_shipped() {
    i=0
    for row in "${packages[@]}"; do
        IFS='|' read -r name program files <<<"$row"
        deb=${debs[$i]}
        i=$((i + 1))
        grep -qx 'Status: install ok installed' <<<"$(dpkg_root -s "$name")" || fail "$name: not installed"
        files=${files//, /$'\n'}
        got=$(files_of "$name" | while read -r f; do echo "$f $(stat -c %a "$root$f")"; done)
        [ "$got" = "$files" ] || fail "$name: files and modes:"$'\n'"$got"$'\n'"wanted:"$'\n'"$files"
        bin=$root$program
        # Each readelf output whole before grep looks at it: grep -q on a pipe would leave readelf
        # to die of SIGPIPE, which pipefail counts as a failure.
        grep -q "Machine: *$machine\$" <<<"$("$readelf" -h "$bin")" || fail "$program: not a $machine binary"
        sections=$("$readelf" -S "$bin")
        ! grep -q '\.symtab' <<<"$sections" || fail "$program is not stripped"
        ! grep -q '\.comment' <<<"$sections" || fail "$program keeps its .comment section"
        # Debian's own: the copyright file in its machine-readable format, and the changelog.
        doc=$root/usr/share/doc/$name
        head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
            fail "$name: the copyright file is not machine-readable"
        # The package's version is the changelog's first entry's (tests/packaging_version.sh).
        version=$(dpkg-deb -f "$deb" Version)
        entry=$(zcat "$doc/changelog.gz" | sed -n '1s/^pellsorn (\([^)]*\)) .*/\1/p')
        [ "$entry" = "$version" ] || fail "$name $version: its changelog's first entry is '$entry'"
        needed=$(needed_libs "$readelf" "$bin")
        [ "$needed" = libc.so.6 ] || fail "$program needs more than libc: $(echo $needed)"
    done
}

# Enabled as debhelper's scripts enable it; the link and its record go with the purge below.
maintainer_scripts_enable_the_unit() {
    wants=$root/etc/systemd/system/multi-user.target.wants/pellsorn.service
    [ "$(readlink "$wants")" = /lib/systemd/system/pellsorn.service ] ||
        fail "install did not enable the unit: $(ls -l "$wants" 2>&1)"
    socket_wants=$root/etc/systemd/system/sockets.target.wants/pellsorn.socket
    [ "$(readlink "$socket_wants")" = /lib/systemd/system/pellsorn.socket ] ||
        fail "install did not enable the socket unit: $(ls -l "$socket_wants" 2>&1)"
    [ -x "$root/etc/init.d/pellsorn" ] || fail "the init script is not executable"
    for script in preinst postinst prerm postrm; do
        [ "$(stat -c %a "$root/var/lib/dpkg/info/pellsorn.$script")" = 755 ] || fail "no $script, mode 755"
    done
    # The client's watch is installed, neither enabled nor started (debhelper's --no-enable
    # --no-start): its scripts only keep systemd's record of it.
    for script in postinst postrm; do
        [ "$(stat -c %a "$root/var/lib/dpkg/info/pellsorn-probe.$script" 2>&1)" = 755 ] || fail "the client has no $script, mode 755"
    done
    watch_links=$(find "$root/etc/systemd" -name pellsorn-watch.service 2>/dev/null)
    [ -z "$watch_links" ] || fail "install enabled the watch unit: $watch_links"
    grep -q 'deb-systemd-invoke start' "$root/var/lib/dpkg/info/pellsorn-probe.postinst" &&
        fail "the client's postinst starts the watch"
    cmp "$source/packaging/probe/pellsorn-watch.service" "$root/lib/systemd/system/pellsorn-watch.service" ||
        fail "the watch unit differs from packaging/probe/pellsorn-watch.service"
    # A reinstall runs the scripts again, as an upgrade: they must succeed and leave it enabled.
    dpkg_root --force-depends --force-architecture -i "${debs[0]}" >"$work/dpkg.out" 2>&1 ||
        { cat "$work/dpkg.out" >&2; fail "dpkg -i pellsorn again"; }
    [ "$(readlink "$wants")" = /lib/systemd/system/pellsorn.service ] || fail "a reinstall disabled the unit"
    [ "$(dpkg-deb -f "${debs[0]}" Pre-Depends)" = "init-system-helpers (>= 1.54~)" ] ||
        fail "Pre-Depends: '$(dpkg-deb -f "${debs[0]}" Pre-Depends)'"
    [ "$(cat "$root/var/lib/dpkg/info/pellsorn.conffiles")" = $'/etc/init.d/pellsorn\n/etc/logrotate.d/pellsorn' ] ||
        fail "the init script and the logrotate snippet are not the conffiles: $(cat "$root/var/lib/dpkg/info/pellsorn.conffiles")"
    [ "$(cat "$root/var/lib/dpkg/info/pellsorn-probe.conffiles")" = /etc/default/pellsorn-watch ] ||
        fail "the watch's options are not the client's one conffile: $(cat "$root/var/lib/dpkg/info/pellsorn-probe.conffiles")"
    cmp "$source/packaging/pellsorn.service" "$root/lib/systemd/system/pellsorn.service" ||
        fail "the unit differs from packaging/pellsorn.service"
    cmp "$source/packaging/pellsorn.init" "$root/etc/init.d/pellsorn" ||
        fail "the init script differs from packaging/pellsorn.init"
    # backtrace_symbols names routines from the dynamic symbols, which stripping keeps.
    grep -q ' disc_server$' <<<"$("$readelf" --dyn-syms "$root/usr/sbin/pellsorn")" ||
        fail "the stripped daemon no longer exports disc_server for its trace"
    # Depends and the symbol versions behind it: packaging_abi.sh.
}

# The manual pages as shipped: no warning from either formatter, and man renders them.
# Compressed as gzip -9n does it (no name, no time: byte 3, the flags, and bytes 4 to 7 zero),
# each the source's page, and for changelog.gz the source's changelog.
manual_pages_lint_free_and_rendered() {
    for row in "man/man8/pellsorn.8.gz|man/pellsorn.8" "man/man1/pellsorn-probe.1.gz|man/pellsorn-probe.1" \
        "doc/pellsorn/changelog.gz|packaging/changelog" "doc/pellsorn-probe/changelog.gz|packaging/changelog"; do
        IFS='|' read -r gz plain <<<"$row"
        [ "$(od -A n -t x1 -j 3 -N 5 "$root/usr/share/$gz" | tr -d ' ')" = 0000000000 ] ||
            fail "$gz: not compressed with gzip -n"
        zcat "$root/usr/share/$gz" | cmp -s - "$source/$plain" || fail "$gz is not $plain"
    done
    for page in "$root/usr/share/man/man8/pellsorn.8.gz" "$root/usr/share/man/man1/pellsorn-probe.1.gz"; do
        said=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc -T lint $(basename "$page"): $said"
        said=$(zcat "$page" | groff -ww -z -mandoc 2>&1)
        [ -z "$said" ] || fail "groff -ww $(basename "$page"): $said"
        title=$(basename "$page" | sed 's/\.[0-9]\.gz$//')
        shown=$(MANWIDTH=80 man -l "$page" 2>"$work/man.err")
        [ ! -s "$work/man.err" ] || fail "man -l $(basename "$page"): $(cat "$work/man.err")"
        # The dash after the name is the locale's: an em dash, or "--" in ASCII.
        grep -A 1 '^NAME$' <<<"$shown" | grep -q "^     $title " && grep -q '^EXIT STATUS$' <<<"$shown" ||
            fail "man -l $(basename "$page") shows no NAME line or EXIT STATUS:"$'\n'"$(head -n 8 <<<"$shown")"
    done
    echo "manual pages: lint-free and rendered"
}

remove_and_purge_leave_nothing() {
    dpkg_root -r pellsorn-probe >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -r pellsorn-probe"; }
    [ ! -e "$root/usr/bin/pellsorn-probe" ] && [ ! -e "$root/usr/share/man/man1/pellsorn-probe.1.gz" ] &&
        [ ! -e "$root/lib/systemd/system/pellsorn-watch.service" ] || fail "remove pellsorn-probe: its files stay"
    [ -x "$root/usr/sbin/pellsorn" ] && [ -e "$root/usr/share/man/man8/pellsorn.8.gz" ] ||
        fail "remove pellsorn-probe: the daemon's files went too"
    dpkg_root -r pellsorn >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -r pellsorn"; }
    [ ! -e "$root/usr/sbin/pellsorn" ] && [ -e "$root/etc/init.d/pellsorn" ] || fail "remove: the conffile alone stays"
    # That the init script left behind by a remove is not executable (else systemd would make a unit of
    # it at every boot, to fail on the missing daemon) is checked where the scripts run in the
    # system they install to (packaging_scripts.sh, debian_device.sh): debhelper 13.11's blocks
    # look at /etc/init.d itself, not under DPKG_ROOT.
    dpkg_root --force-depends --force-architecture -i "${debs[0]}" >"$work/dpkg.out" 2>&1 ||
        { cat "$work/dpkg.out" >&2; fail "dpkg -i after remove"; }
    [ -x "$root/etc/init.d/pellsorn" ] && [ -L "$wants" ] || fail "install after remove: not executable, or not enabled"
    dpkg_root -r pellsorn >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -r pellsorn, twice"; }
    # What the service wrote, which no package file names: the init script's log, rotated ones,
    # its lock and pidfile. The purge takes them too.
    mkdir -p "$root/var/log" "$root/run/pellsorn.lock.d"
    for f in var/log/pellsorn.log var/log/pellsorn.log.1 var/log/pellsorn.log.2.gz run/pellsorn.lock run/pellsorn.pid run/pellsorn.lock.d/pid; do
        echo left >"$root/$f"
    done
    dpkg_root -P pellsorn pellsorn-probe >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -P"; }
    [ ! -e "$root/run/pellsorn.lock.d" ] || fail "purge left the lock directory"
    left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
    [ -z "$left" ] || fail "purge left: $left"
    echo "packages: install, hold the right files, remove and purge cleanly"
}

work=$(mktemp -d /tmp/pellsorn-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
three_packages_made
scratch_root_made
package_contents_listed
installed_as_shipped
maintainer_scripts_enable_the_unit
manual_pages_lint_free_and_rendered
remove_and_purge_leave_nothing
