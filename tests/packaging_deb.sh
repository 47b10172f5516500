#!/usr/bin/env bash
# packaging_deb.sh CPACK BUILD_DIR SOURCE_DIR READELF ARCH MACHINE
#
# Makes the build's .deb, installs it with dpkg into a scratch root (its own dpkg database,
# its own log) and checks what landed there: the stripped daemon for MACHINE (as readelf -h
# names it), needing libc alone and still naming its routines for the report's trace; the
# unit and the init script as shipped, naming /usr/sbin/pellsorn; the init script a conffile.
# Then removes and purges it again.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 CPACK BUILD_DIR SOURCE_DIR READELF ARCH MACHINE" >&2; exit 2; }
cpack=$1 build=$2 source=$3 readelf=$4 arch=$5 machine=$6

work=$(mktemp -d /tmp/pellsorn-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work/out"/pellsorn_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single pellsorn_*_$arch.deb: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pellsorn ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
not_root=()
[ "$(id -u)" -eq 0 ] || not_root=(--force-not-root)
dpkg_root() { dpkg --root="$root" --log="$work/dpkg.log" "${not_root[@]}" "$@"; }
# The scratch root has no libc6 to satisfy the dependency, and may be of another architecture.
dpkg_root --force-depends --force-architecture -i "$deb" >"$work/dpkg.out" 2>&1 ||
    { cat "$work/dpkg.out" >&2; fail "dpkg -i"; }
grep -qx 'Status: install ok installed' <<<"$(dpkg_root -s pellsorn)" || fail "not installed"

got=$(dpkg_root -L pellsorn | while read -r f; do [ -d "$root$f" ] || echo "$f"; done | sort)
want=$(printf '%s\n' /etc/init.d/pellsorn /usr/lib/systemd/system/pellsorn.service /usr/sbin/pellsorn)
[ "$got" = "$want" ] || fail "package files:"$'\n'"$got"
[ "$(cat "$root/var/lib/dpkg/info/pellsorn.conffiles")" = /etc/init.d/pellsorn ] ||
    fail "the init script is no conffile"
[ "$(stat -c %a "$root/usr/sbin/pellsorn" "$root/etc/init.d/pellsorn" \
    "$root/usr/lib/systemd/system/pellsorn.service" | tr '\n' ' ')" = "755 755 644 " ] || fail "modes"
cmp "$source/packaging/pellsorn.service" "$root/usr/lib/systemd/system/pellsorn.service" ||
    fail "the unit differs from packaging/pellsorn.service"
cmp "$source/packaging/pellsorn.init" "$root/etc/init.d/pellsorn" ||
    fail "the init script differs from packaging/pellsorn.init"

daemon=$root/usr/sbin/pellsorn
# Each readelf output whole before grep looks at it: grep -q on a pipe would leave readelf
# to die of SIGPIPE, which pipefail counts as a failure.
grep -q "Machine: *$machine\$" <<<"$("$readelf" -h "$daemon")" || fail "not a $machine binary"
! grep -q '\.symtab' <<<"$("$readelf" -S "$daemon")" || fail "the daemon is not stripped"
# backtrace_symbols names routines from the dynamic symbols, which stripping keeps.
grep -q ' disc_server$' <<<"$("$readelf" --dyn-syms "$daemon")" ||
    fail "the stripped daemon no longer exports disc_server for its trace"
# glibc's dynamic loader is part of libc: on aarch64 it holds the stack protector's canary.
needed=$("$readelf" -d "$daemon" | sed -n -e '/\[ld-linux-/d' -e 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = libc.so.6 ] || fail "the daemon needs more than libc: $(echo $needed)"
# Depends and the symbol versions behind it: packaging_abi.sh.

dpkg_root -r pellsorn >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -r"; }
[ ! -e "$daemon" ] && [ -e "$root/etc/init.d/pellsorn" ] || fail "remove: the conffile alone stays"
dpkg_root -P pellsorn >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -P"; }
left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "purge left: $left"
echo "package: installs, holds the right files, removes and purges cleanly"
