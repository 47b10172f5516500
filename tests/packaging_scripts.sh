#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_scripts.sh CPACK BUILD_DIR
#
# The daemon package's maintainer scripts, as the package cpack makes holds them (debhelper's,
# scripts/maintainer-scripts), each run as dpkg runs it, with the service tools they call
# (deb-systemd-helper, deb-systemd-invoke, update-rc.d, invoke-rc.d, systemctl) replaced by
# stand-ins that note each call, in private mount namespaces whose /run (with or without
# systemd's /run/systemd/system) and /etc/init.d are their own. Each row names the calls and
# the init script's mode that must follow, and the fault it catches; the calls name every unit
# the package ships. The tools themselves, against a root of its own, run in packaging_deb.sh.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# package_and_stand_ins: the daemon package from BUILD_DIR, its control files in
# $work/control, its units in $units, and the stand-ins for the service tools.
package_and_stand_ins() {
    "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log" >&2; fail "cpack"; }
    deb=$(ls "$work/debs"/pellsorn_*.deb)
    dpkg-deb -e "$deb" "$work/control"
    units=$(dpkg-deb -c "$deb" | sed -n 's|.* \./lib/systemd/system/\([^/][^/]*\)$|\1|p' | sort | tr '\n' ' ')
    units=${units% }
    [ -n "$units" ] || fail "the package ships no unit"
    echo "units: $units"
    mkdir "$work/stubs"
    for tool in deb-systemd-helper deb-systemd-invoke update-rc.d invoke-rc.d systemctl; do
        # was-enabled answers as WAS_ENABLED says; every other call succeeds.
        printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\ncase "$*" in *was-enabled*) exit "$WAS_ENABLED" ;; esac\n' \
            "$tool" >"$work/stubs/$tool"
        chmod +x "$work/stubs/$tool"
    done
}

# The service and its socket, each enabled on a first install, or only its state updated once
# its admin disabled it. The socket is started and never restarted (a restart would open the
# port to anyone for a moment); the service is restarted on upgrade.
scripts_call_the_service_tools_as_debhelper() {
    V=pellsorn.service K=pellsorn.socket
    [ "$units" = "$V $K" ] || fail "units: '$units', not the service and its socket"
    enable() { echo "deb-systemd-helper unmask $1;deb-systemd-helper --quiet was-enabled $1;deb-systemd-helper enable $1"; }
    keep() { echo "deb-systemd-helper unmask $1;deb-systemd-helper --quiet was-enabled $1;deb-systemd-helper update-state $1"; }
    reload="systemctl --system daemon-reload"
    both="$(enable $K);$(enable $V)"
    # Rows: script and arguments | systemd runs | DPKG_ROOT | was enabled (0 yes) | init script mode
    # before, after | the calls, in order | the fault the row catches.
    rows=(
        "postinst configure|yes||0|755 755|update-rc.d pellsorn defaults;invoke-rc.d --skip-systemd-native pellsorn start;$(enable $K);$reload;deb-systemd-invoke start $K;$(enable $V);$reload;deb-systemd-invoke start $V|a first install under systemd leaves it disabled and inactive"
        "postinst configure 1.0.0|yes||0|755 755|update-rc.d pellsorn defaults;invoke-rc.d --skip-systemd-native pellsorn restart;$(enable $K);$reload;deb-systemd-invoke start $K;$(enable $V);$reload;deb-systemd-invoke restart $V|an upgrade leaves the old binary serving, or restarts the socket and opens the port to anyone meanwhile"
        "postinst configure 1.0.0|yes||1|755 755|update-rc.d pellsorn defaults;invoke-rc.d --skip-systemd-native pellsorn restart;$(keep $K);$reload;deb-systemd-invoke start $K;$(keep $V);$reload;deb-systemd-invoke restart $V|an upgrade enables a unit its admin disabled"
        "postinst configure|no||0|755 755|update-rc.d pellsorn defaults;invoke-rc.d --skip-systemd-native pellsorn start;$both|a first install on SysV neither registers nor starts the init script"
        "postinst configure|no|/target|0|755 755|$both|an install into another root registers or starts services of the running system"
        "postinst abort-upgrade 1.0.0|no||0|755 755|update-rc.d pellsorn defaults;invoke-rc.d --skip-systemd-native pellsorn restart;$both|a failed upgrade leaves the service stopped"
        "prerm remove|yes||0|755 755|deb-systemd-invoke stop $V;deb-systemd-invoke stop $K;invoke-rc.d --skip-systemd-native pellsorn stop|a remove leaves it running, or its port held"
        "prerm remove|no||0|755 755|invoke-rc.d --skip-systemd-native pellsorn stop|a remove on SysV leaves it running"
        "prerm upgrade 1.0.1|yes||0|755 755||an upgrade stops the service before the new one is in place"
        "prerm remove|yes|/target|0|755 755||a remove from another root stops the running system's service"
        "postrm remove|yes||0|755 644|$reload;$reload|a removed package's init script is still run, and fails, at every boot"
        "postrm purge|no||0|644 644|update-rc.d pellsorn remove;deb-systemd-helper purge $V;deb-systemd-helper purge $K|a purge leaves rc.d links or the unit's enablement behind"
        "postrm purge|no|/target|0|644 644|deb-systemd-helper purge $V;deb-systemd-helper purge $K|a purge of another root removes the running system's rc.d links"
        "postrm upgrade 1.0.1|yes||0|755 755||an upgrade disables the service"
        "preinst install 1.0.0|no||0|644 755||a reinstall after a remove leaves the init script not executable"
        "preinst install|no||0|644 644||a first install changes an admin's file"
        "preinst upgrade 1.0.0|yes||0|755 755||an upgrade touches the service"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r call systemd root was modes want fault <<<"$row"
        read -r script args <<<"$call"
        read -r before after <<<"$modes"
        rm -rf /run/systemd
        [ "$systemd" = no ] || mkdir -p /run/systemd/system
        # The init script as left on this system; with DPKG_ROOT the scripts look under it.
        initd=${root:+$work/root}/etc/init.d
        mkdir -p "$initd"
        printf '#!/bin/sh\n' >"$initd/pellsorn"
        chmod "$before" "$initd/pellsorn"
        : >"$work/calls"
        # shellcheck disable=SC2086 # the arguments, as words
        if ! env CALLS="$work/calls" WAS_ENABLED="$was" PATH="$work/stubs:$PATH" \
            ${root:+DPKG_ROOT=$work/root} sh -e "$packaging/$script" $args >"$work/out" 2>&1; then
            fail "$script $args: ended with an error: $(cat "$work/out")"
        fi
        got=$(tr '\n' ';' <"$work/calls")
        got=${got%;}
        [ "$got" = "$want" ] || fail "$fault ($script $args, systemd $systemd${root:+, DPKG_ROOT}):"$'\n'"called: $got"$'\n'"wanted: $want"
        [ "$(stat -c %a "$initd/pellsorn")" = "$after" ] ||
            fail "$fault ($script $args): the init script's mode is $(stat -c %a "$initd/pellsorn"), not $after"
        rm -f "$initd/pellsorn"
    done
    echo "maintainer scripts: ${#rows[@]} cases call the service tools as debhelper's scripts do"
}

# set -e, as dpkg wants: a failing start on SysV fails the configuration instead of hiding.
failed_start_fails_the_configuration() {
    mkdir -p /etc/init.d && printf '#!/bin/sh\n' >/etc/init.d/pellsorn && chmod 755 /etc/init.d/pellsorn
    rm -rf /run/systemd
    printf '#!/bin/sh\nexit 1\n' >"$work/stubs/invoke-rc.d"
    if env CALLS="$work/calls" WAS_ENABLED=0 PATH="$work/stubs:$PATH" sh "$packaging/postinst" configure >/dev/null 2>&1; then
        fail "postinst configure succeeds although invoke-rc.d failed to start the service"
    fi
    for script in preinst postinst prerm postrm; do
        head -n 1 "$packaging/$script" | grep -qx '#!/bin/sh' && grep -qx 'set -e' "$packaging/$script" ||
            fail "$script: not a /bin/sh script with set -e"
    done
    echo "maintainer scripts: a failed start fails the configuration; all are sh with set -e"
}

# What the service wrote, which no package file names: a remove keeps it, a purge takes it.
purge_not_remove_takes_logs_and_lock() {
    rows=(
        "remove|/var/log/pellsorn.log /var/log/pellsorn.log.1 /var/log/pellsorn.log.2.gz /run/pellsorn.lock /run/pellsorn.pid /run/pellsorn.lock.d/pid|a remove takes the admin's logs"
        "purge||a purge leaves the service's log files, lock or pidfile behind"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r action kept fault <<<"$row"
        written="/var/log/pellsorn.log /var/log/pellsorn.log.1 /var/log/pellsorn.log.2.gz /run/pellsorn.lock /run/pellsorn.pid /run/pellsorn.lock.d/pid"
        mkdir -p /run/pellsorn.lock.d
        for f in $written; do echo written >"$f"; done
        : >"$work/calls"
        env CALLS="$work/calls" WAS_ENABLED=0 PATH="$work/stubs:$PATH" sh -e "$packaging/postrm" "$action" >/dev/null 2>&1 ||
            fail "postrm $action ended with an error"
        left=""
        for f in $written; do [ ! -e "$f" ] || left+="$f "; done
        [ "${left% }" = "$kept" ] || fail "$fault: left '$left', not '$kept'"
        rm -rf /var/log/pellsorn.log* /run/pellsorn.*
    done
    echo "maintainer scripts: purge, not remove, takes the service's logs and lock"
}

declare cpack build  # set by sandbox_suite
sandbox_suite cpack build -- "$@"
work=$(mktemp -d /tmp/pellsorn-scripts.XXXXXX)
end_sandbox_on_exit "$work"
package_and_stand_ins
packaging=$work/control
mount -t tmpfs pellsorn-run /run
mount -t tmpfs pellsorn-initd /etc/init.d
mount -t tmpfs pellsorn-log /var/log
scripts_call_the_service_tools_as_debhelper
failed_start_fails_the_configuration
purge_not_remove_takes_logs_and_lock
