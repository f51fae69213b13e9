#!/bin/bash
# Latency testbed: two network namespaces joined by a VDE hub and a wirefilter.
#
#   testbed.sh up [DELAY]   DELAY is wirefilter's one-way delay, e.g. 10+1 (10 ms +-1 ms)
#   testbed.sh delay DELAY  tear down and bring up again with another delay
#   testbed.sh down         remove namespaces, kill the processes it started (by PID)
#   testbed.sh status       show what is running, and the RTT by ping
#
# Layout:  [ns $SRV_NS: tap $TAP_A 10.250.0.1] -- vde_switch (hub, socket $RUN/sw)
#            -- wirefilter -d DELAY -- [tap $TAP_B 10.250.0.2 : ns $CLI_NS]
# vde_switch runs inside the srv namespace (so it creates its tap there);
# wirefilter runs inside the cli namespace (so tap://B is created there).
# wirefilter keeps packets in FIFO order (no -N), so jitter does not reorder.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
RUN=${RUN:-${WORK:-/tmp/drav-latbench}/run}
SRV_NS=${SRV_NS:-drav-lat-srv}
CLI_NS=${CLI_NS:-drav-lat-cli}
TAP_A=${TAP_A:-dravlatA}
TAP_B=${TAP_B:-dravlatB}
SRV_IP=10.250.0.1
CLI_IP=10.250.0.2

up() {
    local delay=${1:-10+1}
    mkdir -p "$RUN"
    command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || {
        echo "install vde2: apt-get -o DPkg::Lock::Timeout=600 install -y vde2" >&2; exit 1; }
    ip netns list | grep -qw "$SRV_NS" && { echo "$SRV_NS exists: run '$0 down' first" >&2; exit 1; }
    ip netns add "$SRV_NS"
    ip netns add "$CLI_NS"
    ip -n "$SRV_NS" link set lo up
    ip -n "$CLI_NS" link set lo up
    # vde talks over unix datagram sockets; the default queue of 10 datagrams drops
    # packets under load (per-namespace sysctl, set before vde starts).
    for ns in "$SRV_NS" "$CLI_NS"; do
        ip netns exec "$ns" sysctl -qw net.unix.max_dgram_qlen=4096
    done

    # A control socket left by the last pass would end the wait below at once.
    rm -rf "$RUN/sw"
    ip netns exec "$SRV_NS" vde_switch --daemon --hub --tap "$TAP_A" \
        --sock "$RUN/sw" --pidfile "$RUN/vde_switch.pid" </dev/null >"$RUN/vde_switch.log" 2>&1
    for _ in $(seq 50); do
        [ -e "$RUN/sw/ctl" ] && ip -n "$SRV_NS" link show "$TAP_A" >/dev/null 2>&1 && break
        sleep 0.1
    done
    ip -n "$SRV_NS" addr add $SRV_IP/24 dev "$TAP_A"
    ip -n "$SRV_NS" link set "$TAP_A" txqueuelen 10000 up

    # The sh prints its own PID; its children (sleep, wirefilter) are found by PPID at teardown.
    ip netns exec "$CLI_NS" setsid -f sh -c "echo \$\$ > '$RUN/wirefilter-sh.pid';
        sleep infinity | exec wirefilter -v '$RUN/sw:tap://$TAP_B' -d '$delay'" \
        </dev/null >"$RUN/wirefilter.log" 2>&1
    for _ in $(seq 50); do ip -n "$CLI_NS" link show "$TAP_B" >/dev/null 2>&1 && break; sleep 0.1; done
    ip -n "$CLI_NS" addr add $CLI_IP/24 dev "$TAP_B"
    ip -n "$CLI_NS" link set "$TAP_B" txqueuelen 10000 up
    echo "$delay" > "$RUN/delay"
    sleep 1
    ip netns exec "$CLI_NS" ping -c 3 -i 0.2 -W 2 $SRV_IP >/dev/null 2>&1 || true   # ARP warm-up
    rtt
}

rtt() {
    ip netns exec "$CLI_NS" ping -c 20 -i 0.2 $SRV_IP | tail -2
}

kill_pid() {  # kill one PID if it is alive
    local p=$1
    [ -n "$p" ] && kill -0 "$p" 2>/dev/null && kill "$p" 2>/dev/null
}

children_of() {
    local parent=$1 f
    for f in /proc/[0-9]*/stat; do
        # field 4 is the PPID; the command name (field 2) has no spaces for sleep/wirefilter
        awk -v pp="$parent" '$4 == pp { print $1 }' "$f" 2>/dev/null
    done
}

down() {
    if [ -f "$RUN/wirefilter-sh.pid" ]; then
        local sh; sh=$(cat "$RUN/wirefilter-sh.pid")
        for c in $(children_of "$sh"); do kill_pid "$c"; done
        kill_pid "$sh"
        rm -f "$RUN/wirefilter-sh.pid"
    fi
    [ -f "$RUN/vde_switch.pid" ] && { kill_pid "$(cat "$RUN/vde_switch.pid")"; rm -f "$RUN/vde_switch.pid"; }
    sleep 0.5
    ip netns del "$CLI_NS" 2>/dev/null
    ip netns del "$SRV_NS" 2>/dev/null
    rm -rf "$RUN/sw"
    echo "testbed down"
}

status() {
    ip netns list | grep -E "$SRV_NS|$CLI_NS"
    [ -f "$RUN/vde_switch.pid" ] && echo "vde_switch pid $(cat "$RUN/vde_switch.pid")"
    [ -f "$RUN/wirefilter-sh.pid" ] && echo "wirefilter sh pid $(cat "$RUN/wirefilter-sh.pid") children: $(children_of "$(cat "$RUN/wirefilter-sh.pid")" | tr '\n' ' ')"
    [ -f "$RUN/delay" ] && echo "delay one-way: $(cat "$RUN/delay") ms"
    rtt
}

case "${1:-}" in
    up) up "${2:-10+1}" ;;
    down) down ;;
    delay) down; up "${2:?delay}" ;;
    status) status ;;
    *) sed -n '2,9p' "$0"; exit 2 ;;
esac
