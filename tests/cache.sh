# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# shellcheck shell=bash
# tests/cache.sh - the machine's cache of what the tests build or fetch from Debian's mirror
# once (roots, disk images, kernels), shared by every clone of the project on this machine:
# ${XDG_CACHE_HOME:-~/.cache}/pellsorn. Sourced, not run.
#
# An entry is a folder KIND-KEY beside its lock KIND-KEY.lock. KEY is made of the entry's
# recipe, a text naming all that goes into it (package lists, the content of the files that
# build it, the mirror and the state of its suite), so another recipe is another entry. The
# folder appears whole, by a rename, with SHA256SUMS of every file in it written last; an
# entry is used only after its files are checked against them, and one that fails (partial,
# corrupt) is built again. Builders hold the lock exclusively, users shared: concurrent runs
# build an entry once and never see one half made or removed.

pellsorn_cache=${XDG_CACHE_HOME:-${HOME:?}/.cache}/pellsorn

# mirror_state SUITE MIRROR: the Date of SUITE's InRelease from MIRROR as apt on this machine
# last fetched it ("unknown" without it). A suite's files change only with a new Release, and
# each new Release has a new Date: the key of what is built from the suite changes when apt
# here has seen it change (Debian 12's main suite changes at its point releases), without a
# request to the mirror.
mirror_state() {
    local lists="" file date=""
    eval "$(apt-config shell lists Dir::State::lists/d 2>/dev/null)"
    file=$lists$(printf '%s' "${2#*://}" | sed -e 's|/*$||' -e 's|/|_|g')_dists_$1_InRelease
    [ -r "$file" ] && date=$(sed -n 's/^Date: //p' "$file" | head -n 1)
    echo "${date:-unknown}"
}

# cache_verified DIR: whether DIR is a whole entry, every file as SHA256SUMS says.
cache_verified() {
    [ -s "$1/SHA256SUMS" ] && (cd "$1" && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1)
}

# cache_entry KIND RECIPE BUILD [ARG...]: the entry of KIND made by RECIPE, in $cache_path,
# checked; built first, as "BUILD ARG... DIR" into an empty DIR, when missing or failing its
# check. Returns with the entry's lock held shared on descriptor $cache_lock (inherited by
# what the caller starts), so that no other run removes it meanwhile; the lock of the entry
# taken before is let go (held twice by one process, a lock would wait for itself). Progress
# on stderr.
cache_entry() {
    local kind=$1 recipe=$2
    shift 2
    local entry
    entry=$pellsorn_cache/$kind-$(printf '%s' "$recipe" | sha256sum | cut -c 1-16)
    mkdir -p "$pellsorn_cache" || return 1
    [ -z "${cache_lock-}" ] || exec {cache_lock}>&-
    exec {cache_lock}>>"$entry.lock"
    flock -s "$cache_lock"
    # shellcheck disable=SC2034 # read by the callers
    cache_path=$entry
    cache_verified "$entry" && return 0
    flock -x -w 1800 "$cache_lock" || { echo "another run holds $entry.lock for 30 minutes" >&2; return 1; }
    if ! cache_verified "$entry"; then
        [ ! -e "$entry" ] || echo "$entry fails its check: made again" >&2
        rm -rf "$entry" "$entry.new" && mkdir "$entry.new" || return 1
        printf '%s\n' "$recipe" >"$entry.new/recipe"
        "$@" "$entry.new" || { rm -rf "$entry.new"; flock -u "$cache_lock"; return 1; }
        (cd "$entry.new" && find . -type f ! -name 'SHA256SUMS*' -printf '%P\0' | LC_ALL=C sort -z |
            xargs -0 sha256sum >SHA256SUMS.part && mv SHA256SUMS.part SHA256SUMS) &&
            mv "$entry.new" "$entry" || { rm -rf "$entry.new"; flock -u "$cache_lock"; return 1; }
        cache_prune "$kind"
    fi
    flock -s "$cache_lock"
}

# cache_prune KIND: of KIND's entries, the two made last stay (two clones of different recipes
# take turns without building each time); the others go unless a run is using them.
cache_prune() {
    local old lock
    # shellcheck disable=SC2010 # the entries' names are ours: letters, digits and dashes
    ls -1dt "$pellsorn_cache/$1"-* 2>/dev/null | grep -E "/$1-[0-9a-f]{16}\$" | tail -n +3 |
        while read -r old; do
            exec {lock}>>"$old.lock"
            flock -n -x "$lock" && rm -rf "$old" && rm -f "$old.lock"
            exec {lock}>&-
        done
}
