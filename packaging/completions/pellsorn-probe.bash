# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# bash completion for pellsorn-probe: its options, interface names after -i (those it probes)
# and -x, files after -f and for -W's files, and the units of a duration. Installed as
# share/bash-completion/completions/pellsorn-probe, which
# bash-completion loads the first time the command is completed.

# Every option of the client, in one place: those that take a value, then those that do not.
_pellsorn_probe_valued='-i --interface -x --exclude -t --wait --interval -r --probes
    -p --port -s --source-port -n --count -N --name -b --broadcast --gone --rate
    -f --file --sd-file --sd-port --metrics-file'
_pellsorn_probe_flags='-1 --first -w --wakeup -j --json -v --verbose -W --watch -L --link
    --unique -h --help -V --version'
# The options whose value is an interface, and those whose value is a duration.
_pellsorn_probe_interface_options=' -i --interface -x --exclude '
_pellsorn_probe_duration_options=' -t --wait --interval '
_pellsorn_probe_file_options=' --sd-file --metrics-file '

# The interfaces of the caller's network namespace: /proc/net/dev is always its own, where
# /sys may show another's.
_pellsorn_probe_interfaces() {
    local line
    while IFS= read -r line; do
        [[ $line == *:* ]] || continue
        line=${line%%:*}
        printf '%s\n' "${line// /}"
    done </proc/net/dev
}

# The interfaces -i probes: up, with an IPv4 address that has a broadcast (not loopback, not
# point-to-point), as ip shows them in the caller's namespace; every one where ip is missing.
_pellsorn_probe_probed_interfaces() {
    local name rest
    if ! command -v ip >/dev/null 2>&1; then
        _pellsorn_probe_interfaces
        return
    fi
    while read -r _ name rest; do
        [[ $rest == *" brd "* ]] && printf '%s\n' "$name"
    done < <(ip -o -4 addr show up 2>/dev/null) | sort -u
}

_pellsorn_probe() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev="" option
    COMPREPLY=()
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # --interface=eth0: with '=' among the word breaks, bash hands over "=" as a word of its
    # own, the option before it.
    if [ "$prev" = "=" ] && [ "$COMP_CWORD" -gt 1 ]; then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [ "$cur" = "=" ]; then
        option=$prev
        cur=""
    else
        option=$prev
    fi
    if [ "$option" = -i ] || [ "$option" = --interface ]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_pellsorn_probe_probed_interfaces)" -- "$cur")
        return 0
    fi
    if [[ $_pellsorn_probe_interface_options == *" $option "* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_pellsorn_probe_interfaces)" -- "$cur")
        return 0
    fi
    if [ "$option" = -f ] || [ "$option" = --file ]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    if [[ $_pellsorn_probe_duration_options == *" $option "* ]]; then
        [[ $cur =~ ^[0-9]+(\.[0-9]+)?$ ]] && COMPREPLY=("${cur}ms" "${cur}s" "${cur}m")
        return 0
    fi
    if [[ $_pellsorn_probe_file_options == *" $option "* ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    local valued
    for valued in $_pellsorn_probe_valued; do
        [ "$option" != "$valued" ] || return 0
    done
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$_pellsorn_probe_valued $_pellsorn_probe_flags" -- "$cur")
    fi
    return 0
}
complete -F _pellsorn_probe pellsorn-probe
