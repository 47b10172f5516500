#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_layout.sh SOURCE_DIR
#
# Install layouts as integrators ask for them: one build of the daemon, the client and the
# name-service module, configured again for each row with its CMAKE_INSTALL_* and
# PELLSORN_SYSTEMD_UNITDIR values (absolute and relative, /usr, /usr/local, /opt), or without
# the init script (PELLSORN_INSTALL_SYSV=OFF), and installed with DESTDIR. Each file must lie
# where the row asked and nowhere else (the module where that system's C library loads it:
# the caller's CMAKE_INSTALL_LIBDIR, else the compiler's multiarch folder; lintian's overrides
# nowhere), and the unit's ExecStart= and the init script's DAEMON= must name the installed
# daemon: an executable file in the DESTDIR tree.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source=$1
. "$(dirname "$0")/lib.sh"

project_built() {
    build=$work/build
    cmake -S "$source" -B "$build" -DBUILD_TESTING=OFF >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log" >&2; fail "configure"; }
    cmake --build "$build" -j "$(build_jobs)" --target pellsorn pellsorn-probe nss_pellsorn compressed_docs compressed_nss_docs \
        >"$work/build.log" 2>&1 ||
        { cat "$work/build.log" >&2; fail "build"; }
}

# Every unit in packaging/ is installed.
units_listed() {
    unit_names=()
    for unit in "$source"/packaging/*.service "$source"/packaging/*.socket; do
        [ ! -f "$unit" ] || unit_names+=("$(basename "$unit")")
    done
    # Left to itself, the unit goes where the system's systemd says, for its own prefix /usr.
    systemd_units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
    [ -n "$systemd_units" ] || systemd_units=/usr/lib/systemd/system
}

# Rows: cmake arguments | daemon | unit directory | init script and logrotate directory (etc;
# -: none) | documents | manual pages | the module's folder | the fault the row catches.
install_paths_follow_the_directories_given() {
    # The compiler's own multiarch name, Debian's triplet for the C library's folder.
    multiarch=$(c++ -print-multiarch)
    [ -n "$multiarch" ] || skip "c++ -print-multiarch names no multiarch folder"
    rows=(
        "-DCMAKE_INSTALL_PREFIX=/usr|/usr/sbin/pellsorn|$systemd_units|/etc|/usr/share/doc|/usr/share/man|/lib/$multiarch|the units not where pkg-config systemd says"
        "-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SBINDIR=/usr/sbin -DPELLSORN_SYSTEMD_UNITDIR=/usr/lib/systemd/system|/usr/sbin/pellsorn|/usr/lib/systemd/system|/etc|/usr/share/doc|/usr/share/man|/lib/$multiarch|an absolute sbindir put behind the prefix once more (/usr//usr/sbin)"
        "-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SBINDIR=sbin -DPELLSORN_SYSTEMD_UNITDIR=/lib/systemd/system|/usr/sbin/pellsorn|/lib/systemd/system|/etc|/usr/share/doc|/usr/share/man|/lib/$multiarch|the unit directory fixed under the prefix, which a system without a merged /usr does not read"
        "-DCMAKE_INSTALL_PREFIX=/usr/local -DPELLSORN_SYSTEMD_UNITDIR=lib/systemd/system|/usr/local/sbin/pellsorn|/usr/local/lib/systemd/system|/usr/local/etc|/usr/local/share/doc|/usr/local/share/man|/usr/local/lib/$multiarch|a unit or init script naming /usr/sbin for the prefix /usr/local"
        "-DCMAKE_INSTALL_PREFIX=/opt/pellsorn -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_SBINDIR=bin -DPELLSORN_SYSTEMD_UNITDIR=/etc/systemd/system|/opt/pellsorn/bin/pellsorn|/etc/systemd/system|/etc|/opt/pellsorn/share/doc|/opt/pellsorn/share/man|/opt/pellsorn/lib/$multiarch|an absolute sysconfdir ignored (/opt/pellsorn/etc/init.d)"
        "-DCMAKE_INSTALL_PREFIX=/opt/pellsorn -DPELLSORN_SYSTEMD_UNITDIR=lib/systemd/system|/opt/pellsorn/sbin/pellsorn|/opt/pellsorn/lib/systemd/system|/etc/opt/pellsorn|/opt/pellsorn/share/doc|/opt/pellsorn/share/man|/opt/pellsorn/lib/$multiarch|the init script not where GNUInstallDirs puts an /opt prefix's configuration"
        "-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_DOCDIR=/usr/share/doc/pellsorn -DCMAKE_INSTALL_MANDIR=/usr/man -DPELLSORN_SYSTEMD_UNITDIR=/lib/systemd/system|/usr/sbin/pellsorn|/lib/systemd/system|/etc|/usr/share/doc|/usr/man|/lib/$multiarch|documents or pages not in CMAKE_INSTALL_DOCDIR and CMAKE_INSTALL_MANDIR"
        "-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib64 -DPELLSORN_SYSTEMD_UNITDIR=/usr/lib/systemd/system|/usr/sbin/pellsorn|/usr/lib/systemd/system|/etc|/usr/share/doc|/usr/share/man|/lib64|a Fedora-like lib64 ignored: the module in a folder glibc never looks in"
        "-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=/usr/lib -DPELLSORN_SYSTEMD_UNITDIR=/usr/lib/systemd/system|/usr/sbin/pellsorn|/usr/lib/systemd/system|/etc|/usr/share/doc|/usr/share/man|/usr/lib|an absolute libdir (Arch's /usr/lib) not taken as it is"
        "-DCMAKE_INSTALL_PREFIX=/opt/pellsorn -DCMAKE_INSTALL_LIBDIR=lib -DPELLSORN_SYSTEMD_UNITDIR=lib/systemd/system|/opt/pellsorn/sbin/pellsorn|/opt/pellsorn/lib/systemd/system|/etc/opt/pellsorn|/opt/pellsorn/share/doc|/opt/pellsorn/share/man|/opt/pellsorn/lib|a libdir given as GNUInstallDirs' own default (lib) taken for no choice"
        "-DCMAKE_INSTALL_PREFIX=/usr -DPELLSORN_INSTALL_SYSV=OFF -DPELLSORN_SYSTEMD_UNITDIR=/lib/systemd/system|/usr/sbin/pellsorn|/lib/systemd/system|-|/usr/share/doc|/usr/share/man|/lib/$multiarch|PELLSORN_INSTALL_SYSV=OFF still installing the init script or the logrotate snippet for a systemd-only image"
    )
    n=0
    for row in "${rows[@]}"; do
        IFS='|' read -r args daemon units etc docs man module fault <<<"$row"
        n=$((n + 1))
        # Each row from the defaults: the cache forgets the last row's directories first.
        # shellcheck disable=SC2086 # the row's arguments, as words
        cmake -S "$source" -B "$build" -U 'CMAKE_INSTALL_*' -U PELLSORN_SYSTEMD_UNITDIR -U PELLSORN_INSTALL_SYSV $args \
            >"$work/configure.log" 2>&1 ||
            { cat "$work/configure.log" >&2; fail "configure with $args"; }
        dest=$work/dest$n
        { DESTDIR=$dest cmake --install "$build" --component daemon &&
            DESTDIR=$dest cmake --install "$build" --component probe &&
            DESTDIR=$dest cmake --install "$build" --component nss; } >"$work/install.log" 2>&1 ||
            { cat "$work/install.log" >&2; fail "$fault: install with $args"; }
        bin=$(dirname "$(dirname "$daemon")")/bin
        # The watch's options: in the row's etc, /etc where the row names none (prefix /usr).
        etc_default=$etc/default
        [ "$etc" != - ] || etc_default=/etc/default
        sysv=()
        [ "$etc" = - ] || sysv=("$etc/init.d/pellsorn" "$etc/logrotate.d/pellsorn")
        want=$(printf '%s\n' "$daemon" "${unit_names[@]/#/$units/}" "${sysv[@]}" \
            "$units/pellsorn-watch.service" "$etc_default/pellsorn-watch" \
            "$docs/pellsorn/copyright" "$docs/pellsorn/changelog.gz" "$docs/pellsorn-probe/copyright" \
            "$docs/pellsorn-probe/changelog.gz" "$man/man8/pellsorn.8.gz" "$man/man1/pellsorn-probe.1.gz" \
            "$bin/pellsorn-probe" "$(dirname "$docs")/bash-completion/completions/pellsorn-probe" \
            "$module/libnss_pellsorn.so.2" "$docs/libnss-pellsorn/copyright" "$docs/libnss-pellsorn/changelog.gz" \
            "$man/man8/libnss_pellsorn.8.gz" | sort)
        got=$(cd "$dest" && find . ! -type d | sed 's|^\.||' | sort)
        [ "$got" = "$want" ] || fail "$fault ($args): installed"$'\n'"$got"$'\n'"wanted"$'\n'"$want"
        exec_start=$(sed -n 's/^ExecStart=//p' "$dest$units/pellsorn.service")
        named_daemon=("ExecStart=$exec_start")
        [ "$etc" = - ] || named_daemon+=("DAEMON=$(sed -n 's/^DAEMON=//p' "$dest$etc/init.d/pellsorn")")
        for named in "${named_daemon[@]}"; do
            path=${named#*=}
            [ "$path" = "$daemon" ] && [ -f "$dest$path" ] && [ -x "$dest$path" ] ||
                fail "$fault ($args): $named is not the installed daemon $daemon"
        done
        # The client's watch unit names the installed client and its installed options.
        grep -qx "ExecStart=$bin/pellsorn-probe -W \$PELLSORN_WATCH_OPTIONS" "$dest$units/pellsorn-watch.service" &&
            grep -qx "EnvironmentFile=-$etc_default/pellsorn-watch" "$dest$units/pellsorn-watch.service" ||
            fail "$fault ($args): the watch unit does not name $bin/pellsorn-probe and $etc_default/pellsorn-watch:"$'\n'"$(grep -E '^(ExecStart|EnvironmentFile)=' "$dest$units/pellsorn-watch.service")"
        initd=$etc/init.d
        [ "$etc" != - ] || initd=none
        echo "layout: $args: daemon $daemon, units in $units, init script in $initd, module in $module"
    done
}

work=$(mktemp -d /tmp/pellsorn-layout.XXXXXX)
trap 'rm -rf "$work"' EXIT
project_built
units_listed
install_paths_follow_the_directories_given
