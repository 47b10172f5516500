#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# tests/probe_prometheus.sh DAEMON PROBE SANDBOX_RUN MANUAL [EMULATOR...] - -W's files read by
# Debian 12's own Prometheus and node exporter: the devices as scrape targets named by their
# names, pellsorn_device_up 1 for each, 0 for one stopped, a rename, a return, a name made of
# what needs escaping; and promtool's checks of the manual's prometheus.yml job, alerting
# rules and the metrics file.
#
# The two servers' binaries are taken from their packages (apt-get download, dpkg-deb -x) into
# the cache of tests/cache.sh, never installed; they run in the sandbox alone. A client
# namespace on a LAN (br1) runs the watch, the node exporter (its textfile folder holds a link
# to the watch's metrics file, as the manual says) and Prometheus with the manual's own job and
# rules, pasted from the rendered page; real daemons and a stand-in that answers with any bytes
# are the devices, each with a stand-in exporter on the file_sd port. PELLSORN_TIME_SCALE
# stretches the waits. Exit 0: every check passed; 1: one failed; 77: skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/net.sh"

# fetch_servers OUT: the binaries of Debian's prometheus and prometheus-node-exporter, in OUT.
fetch_servers() {
    local out=$1 x=$1/x deb
    mkdir -p "$x"
    (cd "$out" && timeout 600 apt-get -o Acquire::Retries=2 download prometheus prometheus-node-exporter) \
        >"$out.log" 2>&1 || { tail -n 5 "$out.log" >&2; return 1; }
    for deb in "$out"/*.deb; do dpkg-deb -x "$deb" "$x"; done
    mv "$x/usr/bin/prometheus" "$x/usr/bin/promtool" "$x/usr/bin/prometheus-node-exporter" "$out/"
    rm -rf "$x" "$out"/*.deb
}

outside_sandbox() {
    need_tools python3 curl jq mandoc col dpkg-deb apt-get flock
    . "$here/cache.sh"
    local recipe
    recipe="Debian 12's prometheus and prometheus-node-exporter for $(dpkg --print-architecture): $(apt-cache policy prometheus prometheus-node-exporter | sed -n 's/^ *Candidate: //p' | tr '\n' ' ')"
    cache_entry prometheus "$recipe" fetch_servers || skip "cannot download prometheus and prometheus-node-exporter"
    export PELLSORN_PROMETHEUS_BIN=$cache_path
}

# link NS IFACE ADDRESS: plug from br1 (its end named by a count), a /24; NS's loopback up.
link() {
    plug "$1" "p$((++ports))" br1 "$2" "$3/24"
    ip -n "$1" link set lo up
}

# exporter_standin NS: the exporter a device runs on the file_sd port: /metrics, one sample.
exporter_standin() {
    mkdir -p "$work/www-$1" && echo "standin_up 1" >"$work/www-$1/metrics"
    ip netns exec "$1" python3 -m http.server --bind 0.0.0.0 --directory "$work/www-$1" 9100 \
        >/dev/null 2>&1 &
}

# device NAME ADDRESS: a namespace with the real daemon named NAME and a stand-in exporter.
device() {
    add_ns "$ns-$1"
    link "$ns-$1" eth0 "$2"
    set_name "$1" "$1"
    start_daemon "$1"
    exporter_standin "$ns-$1"
}

# The manual's display that begins with the line FIRST, as a reader sees it and pastes it.
manual_block() {
    mandoc -T ascii "$manual" | col -bx | awk -v first="$1" '
        !on && $0 ~ "^ *" first "$" { on = 1; match($0, /^ */); indent = RLENGTH }
        on && /[^ ]/ { match($0, /^ */); if (RLENGTH < indent) exit }
        on { print substr($0, indent + 1) }'
}

# api PATH [ARG...]: Prometheus's answer to GET PATH with ARGs url-encoded, as JSON.
api() {
    local path=$1 a args=()
    shift
    for a in "$@"; do args+=(--data-urlencode "$a"); done
    in_ns "$client" curl -sf --max-time 5 --get "${args[@]}" "http://127.0.0.1:9090$path"
}

# await WHAT JQ [QUERY]: until jq's JQ is true of the API's answer (to the query QUERY, else
# the active targets), bounded; a failed check when it never is.
await() {
    local what=$1 filter=$2 deadline=$((SECONDS + 60 * scale)) answer=""
    while [ "$SECONDS" -lt "$deadline" ]; do
        if [ $# -ge 3 ]; then
            answer=$(api /api/v1/query "query=$3" || true)
        else
            answer=$(api /api/v1/targets state=active || true)
        fi
        [ -n "$answer" ] && jq -e "$filter" <<<"$answer" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    check_failed "$what; Prometheus answered: $(head -c 2000 <<<"$answer")"
    return 1
}

# The value of pellsorn_device_up for the device NAME is VALUE.
device_up_is() {
    await "$3" "[.data.result[] | select(.metric.name == \"$1\") | .value[1]] == [\"$2\"]" \
        "pellsorn_device_up{name=\"$1\"}"
}

manual_snippets_checked() {
    manual_block scrape_configs: >"$work/manual.yml"
    manual_block groups: >"$work/pellsorn.rules.yml"
    grep -q 'file_sd_configs' "$work/manual.yml" && grep -q 'pellsorn_device_up == 0' "$work/pellsorn.rules.yml" ||
        fail "the manual's job and rules not found in the page: $(cat "$work/manual.yml" "$work/pellsorn.rules.yml")"
    # The manual's paths, and the node exporter's port, where this run has them.
    { printf 'global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n'
      sed -e "s|/run/pellsorn-watch/|$work/run/|" -e "s|/etc/prometheus/|$work/|" \
          -e "s|localhost:9100|127.0.0.1:9101|" "$work/manual.yml"; } >"$work/prometheus.yml"
    "$bin/promtool" check config "$work/prometheus.yml" >"$work/promtool.out" 2>&1 ||
        check_failed "promtool check config rejects the manual's job: $(cat "$work/promtool.out")"
    "$bin/promtool" check rules "$work/pellsorn.rules.yml" >"$work/promtool.out" 2>&1 ||
        check_failed "promtool check rules rejects the manual's rules: $(cat "$work/promtool.out")"
}

servers_started() {
    mkdir -p "$work/run" "$work/textfile" "$work/tsdb"
    ln -s "$work/run/pellsorn.prom" "$work/textfile/pellsorn.prom"
    in_ns "$client" "$bin/prometheus-node-exporter" --web.listen-address=127.0.0.1:9101 \
        --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$work/textfile" >"$work/node.log" 2>&1 &
    in_ns "$client" "$bin/prometheus" --config.file="$work/prometheus.yml" \
        --storage.tsdb.path="$work/tsdb" --web.listen-address=127.0.0.1:9090 >"$work/prometheus.log" 2>&1 &
    # Its own process, not a subshell's: the signal that ends it is its own.
    (exec nsenter --net="/run/netns/$client" "${emulator[@]}" "$probe" -W --interval 1 --gone 2 -t "$wait_ms" -i eth1 \
        --sd-file "$work/run/targets.json" --metrics-file "$work/run/pellsorn.prom" \
        >"$work/watch.out" 2>"$work/watch.err") &
    watcher=$!
    await "Prometheus never answered ($(tail -n 3 "$work/prometheus.log"))" '.status == "success"' 'up'
}

# Each device a target named by its name, scraped, and up in the metrics.
devices_present_as_targets() {
    local name
    await "the three devices not all targets named by the manual's relabelling" \
        '[.data.activeTargets[] | select(.labels.job == "pellsorn" and .health == "up") | .labels.instance] | sort == ["alpha", "bravo", "charlie"]'
    for name in alpha bravo charlie; do
        device_up_is "$name" 1 "$name: pellsorn_device_up is not 1"
    done
    await "pellsorn_devices is not 3" '.data.result[0].value[1] == "3"' pellsorn_devices
}

# A device stopped: 0 within --gone searches and one scrape, its target gone, the rule's alert
# pending.
stopped_device_at_zero() {
    local from=$EPOCHREALTIME ms
    stop_daemon charlie
    device_up_is charlie 0 "charlie stopped: pellsorn_device_up never 0" || return 0
    ms=$(ms_since "$from")
    # --gone 2 searches of 1 s each, the one it stopped in, their wait and a 1 s scrape.
    [ "$ms" -le $(( (5000 + wait_ms) * scale )) ] ||
        check_failed "charlie stopped: 0 only after $ms ms (--gone 2 searches, 1 s apart, and a 1 s scrape)"
    await "charlie stopped: still a target" \
        '[.data.activeTargets[] | select(.labels.job == "pellsorn") | .labels.instance] | sort == ["alpha", "bravo"]'
    await "charlie stopped: the manual's rule has no pending alert" \
        '[.data.result[] | select(.metric.name == "charlie") | .metric.alertstate] == ["pending"]' \
        'ALERTS{alertname="PellsornDeviceGone"}'
}

renamed_device_under_its_new_name() {
    set_name bravo bravo-2
    await "bravo renamed: no target named bravo-2" \
        '[.data.activeTargets[] | select(.labels.job == "pellsorn") | .labels.instance] | sort == ["alpha", "bravo-2"]'
    device_up_is bravo-2 1 "bravo renamed: pellsorn_device_up under bravo-2 is not 1"
    await "bravo renamed: its old name still up" '.data.result == []' 'pellsorn_device_up{name="bravo"}'
}

device_back_at_one() {
    start_daemon charlie
    device_up_is charlie 1 "charlie back: pellsorn_device_up is not 1 again"
}

# A stand-in device whose name is a quote, a backslash, a line feed and a byte that is no
# UTF-8: Prometheus reads it from both files, with the bytes in name_hex.
escaped_name_read_by_prometheus() {
    add_ns "$ns-odd"
    link "$ns-odd" eth0 10.84.1.20
    exporter_standin "$ns-odd"
    ip netns exec "$ns-odd" python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 7877))
s.settimeout(1)
end = time.monotonic() + 600
while time.monotonic() < end:
    try:
        _, peer = s.recvfrom(256)
    except socket.timeout:
        continue
    s.sendto(b"name:o\"d\\d\n\xff", peer)
' &
    # What both files decode to: the bytes that are UTF-8, and U+FFFD for the one that is not.
    # (The manual's relabelling leaves this one's instance its address: RE2's "." of the
    # default regex matches no line feed.)
    export want=$'o"d\\d\n\xef\xbf\xbd' hex=6f22645c640aff
    await "the odd name: no target with its name and name_hex" \
        '[.data.activeTargets[] | select(.labels.pellsorn_name == $ENV.want and .labels.pellsorn_name_hex == $ENV.hex)] | length == 1'
    await "the odd name: pellsorn_device_up not read with its name and name_hex" \
        '[.data.result[] | select(.metric.name == $ENV.want) | .value[1]] == ["1"]' \
        "pellsorn_device_up{name_hex=\"$hex\"}"
    await "node_exporter's textfile collector failed on the file" '.data.result[0].value[1] == "0"' \
        node_textfile_scrape_error
    "$bin/promtool" check metrics <"$work/run/pellsorn.prom" >"$work/promtool.out" 2>&1 ||
        check_failed "promtool check metrics rejects the metrics file: $(cat "$work/promtool.out") $(cat "$work/run/pellsorn.prom")"
}

# The watch's own lines are those of -W without the files.
watch_lines_unchanged() {
    kill -TERM "$watcher"
    rc=0
    wait "$watcher" || rc=$?
    [ "$rc" -eq 0 ] || check_failed "the watch ended with status $rc: $(cat "$work/watch.err")"
    grep -qxF -- "- 10.84.1.13 charlie" "$work/watch.out" && grep -qxF "~ 10.84.1.12 bravo-2" "$work/watch.out" ||
        check_failed "the watch's lines: $(cat "$work/watch.out")"
    [ ! -s "$work/watch.err" ] || check_failed "the watch said: $(cat "$work/watch.err")"
    # shellcheck disable=SC2012 # the names are the run's own
    [ "$(ls -A "$work/run" | tr '\n' ' ')" = "pellsorn.prom targets.json " ] ||
        check_failed "files beside the watch's two: $(ls -A "$work/run")"
}

declare daemon probe sandbox_run manual emulator  # set by sandbox_suite
sandbox_suite daemon probe sandbox_run manual emulator... -- "$@"
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
bin=${PELLSORN_PROMETHEUS_BIN:?}
scale=${PELLSORN_TIME_SCALE:-1}
wait_ms=$(( 400 * scale ))
private_run
work=$(mktemp -d /tmp/pellsorn-probe-prometheus.XXXXXX)
ns=pp$run_id
net=$ns-net
client=$ns-c
ports=0
end_sandbox_on_exit "$work"

add_ns "$net"
ip -n "$net" link add br1 type bridge
ip -n "$net" link set br1 up
add_ns "$client"
link "$client" eth1 10.84.1.1
device alpha 10.84.1.11
device bravo 10.84.1.12
device charlie 10.84.1.13

manual_snippets_checked
servers_started
devices_present_as_targets
stopped_device_at_zero
renamed_device_under_its_new_name
device_back_at_one
escaped_name_read_by_prometheus
watch_lines_unchanged
checks_done
