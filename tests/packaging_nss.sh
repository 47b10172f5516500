#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging_nss.sh CPACK BUILD_DIR READELF ARCH MACHINE
#
# The name-service module's package, libnss-pellsorn, installed with dpkg into scratch roots
# (their own dpkg database; the maintainer scripts run outside them with DPKG_ROOT, as in an
# image build), each with an /etc/nsswitch.conf of its own: its files, Multi-Arch and the
# ldconfig trigger; pellsorn in the hosts line after the first installation, where each
# kind of line wants it; a line that lists it already, or a file without a hosts line, left
# alone; remove and purge that give back the file byte for byte; and sequences of install,
# upgrade, remove, purge and the admin's own edit: pellsorn back after a remove and an
# installation, an upgrade that leaves the admin's removal be. The machine's own
# /etc/nsswitch.conf is never read or written.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 CPACK BUILD_DIR READELF ARCH MACHINE" >&2; exit 2; }
cpack=$1 build=$2 readelf=$3 arch=$4 machine=$5
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d /tmp/pellsorn-nss-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work/out"/libnss-pellsorn_*_"$arch".deb) || fail "no libnss-pellsorn for $arch"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
case $arch in arm64) triplet=aarch64-linux-gnu ;; *) triplet=x86_64-linux-gnu ;; esac
not_root=()
[ "$(id -u)" -eq 0 ] || not_root=(--force-not-root)

# new_root NSSWITCH: a fresh scratch root in $root whose /etc/nsswitch.conf is NSSWITCH's
# text, kept as $root.before as well.
new_root() {
    root=$work/root$((++roots))
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
    : >"$root/var/lib/dpkg/status"
    printf '%s' "$1" >"$root/etc/nsswitch.conf"
    cp "$root/etc/nsswitch.conf" "$root.before"
}
roots=0
dpkg_root() {
    PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin dpkg --root="$root" --log="$work/dpkg.log" \
        --force-script-chrootless "${not_root[@]}" --force-depends --force-architecture "$@" \
        >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg $*"; }
}
hosts_line() { grep '^hosts:' "$root/etc/nsswitch.conf" || true; }
as_before() { cmp -s "$root/etc/nsswitch.conf" "$root.before"; }

# What the package is.
package_shape() {
    [ "$(dpkg-deb -f "$deb" Package)" = libnss-pellsorn ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "Multi-Arch: '$(dpkg-deb -f "$deb" Multi-Arch)', not same"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture"
    grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb -I "$deb" triggers)" || fail "no ldconfig trigger"
    new_root $'hosts: files dns\n'
    dpkg_root -i "$deb"
    local got want="/lib/$triplet/libnss_pellsorn.so.2 644
/usr/share/doc/libnss-pellsorn/changelog.gz 644
/usr/share/doc/libnss-pellsorn/copyright 644
/usr/share/lintian/overrides/libnss-pellsorn 644
/usr/share/man/man8/libnss_pellsorn.8.gz 644"
    got=$(dpkg_root -L libnss-pellsorn && while read -r f; do [ -d "$root$f" ] || echo "$f $(stat -c %a "$root$f")"; done <"$work/dpkg.out" | sort)
    [ "$got" = "$want" ] || fail "files and modes:"$'\n'"$got"$'\n'"wanted:"$'\n'"$want"
    local so=$root/lib/$triplet/libnss_pellsorn.so.2 sections
    grep -q "Machine: *$machine\$" <<<"$("$readelf" -h "$so")" || fail "the module is not for $machine"
    sections=$("$readelf" -S "$so")
    ! grep -q '\.symtab' <<<"$sections" || fail "the module is not stripped"
    ! grep -q '\.comment' <<<"$sections" || fail "the module keeps its .comment section"
    [ "$(needed_libs "$readelf" "$so")" = libc.so.6 ] || fail "the module needs more than libc"
    [ "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= 2.17)" ] || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
    mandoc -T lint -W warning "$root/usr/share/man/man8/libnss_pellsorn.8.gz" || fail "mandoc -T lint"
}

# Rows: the hosts line before (none: no such line) | after the first installation | the
# fault it would catch. Each is installed, installed again (an upgrade), removed and purged:
# once in, once only, and out again to the byte.
hosts_lines() {
    local row before after fault text
    for row in "$@"; do
        IFS='|' read -r before after fault <<<"$row"
        text=$'# the scratch root\'s\npasswd:         files\n'
        [ "$before" = none ] || text+="$before"$'\n'
        text+=$'networks:       files dns\n'
        new_root "$text"
        dpkg_root -i "$deb"
        [ "$(hosts_line)" = "$after" ] || check_failed "install on '$before': '$(hosts_line)', not '$after' ($fault)"
        dpkg_root -i "$deb"
        [ "$(hosts_line)" = "$after" ] || check_failed "upgrade on '$before': '$(hosts_line)' ($fault)"
        dpkg_root -r libnss-pellsorn
        if [[ $before == *pellsorn* ]]; then
            [[ $(hosts_line) != *pellsorn* ]] || check_failed "remove on '$before': '$(hosts_line)' still lists pellsorn"
        else
            as_before || check_failed "remove on '$before': '$(hosts_line)', the file not as before ($fault)"
        fi
        dpkg_root -P libnss-pellsorn
        [[ $before == *pellsorn* ]] || as_before || check_failed "purge on '$before': the file not as before"
    done
}

# Rows: steps in a root whose hosts line is "files dns" (install: dpkg -i, an upgrade when
# installed; remove: -r; purge: -P; drop: the admin takes pellsorn out) | the hosts line
# after them | the fault it would catch. Whatever the steps, no other line of the file
# changes and no note of the scripts' own is left behind in /etc.
install_sequences() {
    local row steps want fault step left
    for row in "$@"; do
        IFS='|' read -r steps want fault <<<"$row"
        new_root $'# the scratch root\'s\npasswd:         files\nhosts:          files dns\nnetworks:       files dns\n'
        for step in $steps; do
            case $step in
            install) dpkg_root -i "$deb" ;;
            remove) dpkg_root -r libnss-pellsorn ;;
            purge) dpkg_root -P libnss-pellsorn ;;
            drop)
                grep -q '^hosts:.* pellsorn ' "$root/etc/nsswitch.conf" || fail "'$steps': nothing to drop: '$(hosts_line)'"
                sed -i 's/^\(hosts:.*\) pellsorn /\1 /' "$root/etc/nsswitch.conf"
                ;;
            esac
        done
        [ "$(hosts_line)" = "$want" ] || check_failed "$steps: '$(hosts_line)', not '$want' ($fault)"
        cmp -s <(grep -v '^hosts:' "$root/etc/nsswitch.conf") <(grep -v '^hosts:' "$root.before") ||
            check_failed "$steps: lines besides the hosts line changed"
        left=$(find "$root/etc" -mindepth 1 ! -name nsswitch.conf -printf "%P ")
        [ -z "$left" ] || check_failed "$steps: left in /etc: $left"
    done
}

# Two architectures' copies (Multi-Arch: same; the second here a copy of the first relabelled,
# its files the same bytes): pellsorn stays in the line while either is installed.
two_architectures() {
    local other=arm64 tree=$work/other
    [ "$arch" != arm64 ] || other=amd64
    dpkg-deb -R "$deb" "$tree"
    sed -i "s/^Architecture: .*/Architecture: $other/" "$tree/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$tree" "$work/other.deb" >/dev/null
    new_root $'hosts: files dns\n'
    dpkg_root --add-architecture "$other"
    dpkg_root -i "$deb" "$work/other.deb"
    dpkg_root -r "libnss-pellsorn:$arch"
    [ "$(hosts_line)" = "hosts: files pellsorn dns" ] ||
        check_failed "one of two architectures removed: '$(hosts_line)' (the other's module left unused)"
    dpkg_root -P "libnss-pellsorn:$other"
    as_before || check_failed "both architectures removed: '$(hosts_line)', the file not as before"
}

package_shape
two_architectures
hosts_lines \
    "hosts:          files dns|hosts:          files pellsorn dns|not put before dns, or the spacing changed" \
    "hosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname|hosts:          files mdns4_minimal [NOTFOUND=return] pellsorn dns myhostname|put before mdns, or split from its action" \
    "hosts: files resolve [!UNAVAIL=return] dns|hosts: files pellsorn resolve [!UNAVAIL=return] dns|put after resolve, which returns before it" \
    "hosts:	files|hosts:	files pellsorn|a line without dns left without pellsorn" \
    "hosts: files dnsmasq|hosts: files dnsmasq pellsorn|dnsmasq taken for dns" \
    "hosts: files pellsorn dns|hosts: files pellsorn dns|listed twice" \
    "none||a hosts line made up"
install_sequences \
    "install remove install|hosts:          files pellsorn dns|installed again after a remove (config files kept, postinst told of an old version), the module left unused" \
    "install drop install|hosts:          files dns|an upgrade puts back what the admin took out" \
    "install drop install purge|hosts:          files dns|a purge edits a line the admin already took pellsorn out of" \
    "install drop purge install|hosts:          files pellsorn dns|installed after a purge, not taken for a first installation" \
    "install remove purge install|hosts:          files pellsorn dns|installed after a remove and a purge, the module left unused"
checks_done
echo "libnss-pellsorn: installed, upgraded, removed and purged in $roots roots"
