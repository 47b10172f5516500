# SPDX-License-Identifier: MIT
# bash completion for pellsorn-probe: its options, interface names after -i and -x, the
# units of a duration, and file names for -W's files. Installed as share/bash-completion/completions/pellsorn-probe, which
# bash-completion loads the first time the command is completed.

# Every option of the client, in one place: those that take a value, then those that do not.
_pellsorn_probe_valued='-i --interface -x --exclude -t --wait --interval -r --probes
    -p --port -s --source-port -n --count -N --name -b --broadcast --gone --rate --sd-file
    --sd-port --metrics-file'
_pellsorn_probe_flags='-1 --first -w --wakeup -j --json -v --verbose -W --watch -L --link
    -h --help -V --version'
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
    if [[ $_pellsorn_probe_interface_options == *" $option "* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_pellsorn_probe_interfaces)" -- "$cur")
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
