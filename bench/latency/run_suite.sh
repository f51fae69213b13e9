#!/bin/bash
# One complete pass at one delay: testbed up, servers up, RTT by ping, the workloads, teardown.
#   run_suite.sh DELAY LABEL [WORKLOAD...]
#   e.g.  run_suite.sh 10+1 rtt20 b c d      (RTT ~20 ms)
#         run_suite.sh 25+1 rtt50 b c d      (RTT ~50 ms)
# Needs root (network namespaces) and DRAV set to the binary under test.
# Data, server logs, outputs and results live under WORK (default /tmp/drav-latbench),
# never in the source tree.  ROUNDS (default 3) rounds per workload.
# KEEP=1 leaves the testbed and servers running afterwards; otherwise they are torn down on
# any exit, also on Ctrl-C or a failed step.
# httrack fetches ~1 file/s per connection (~1,050 s a crawl with one): run workloads
# "c1" and "cdef" on their own, e.g.  ROUNDS=1 run_suite.sh 10+1 rtt20 c1
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
DELAY=${1:?delay, e.g. 10+1}
LABEL=${2:?label}
shift 2
WL=${*:-b c d}
export WORK=${WORK:-/tmp/drav-latbench}
export RUN=${RUN:-$WORK/run} DATA=${DATA:-$WORK/data} OUT=${OUT:-$WORK/out}
export RESULTS=${RESULTS:-$WORK/results}
export SRV_NS=${SRV_NS:-drav-lat-srv} CLI_NS=${CLI_NS:-drav-lat-cli}
DRAV=${DRAV:-$(cd "$HERE/../.." && pwd)/build/release/drav}
[ -x "$DRAV" ] || { echo "no drav at $DRAV: build the release preset or set DRAV" >&2; exit 1; }
export DRAV
mkdir -p "$RUN" "$OUT" "$RESULTS"
[ -f "$DATA/small-urls.txt" ] || /usr/bin/python3 "$HERE/gen_data.py" "$DATA"

# Another run's testbed is not ours to tear down.
if ip netns list | grep -qw -e "$SRV_NS" -e "$CLI_NS"; then
    echo "$SRV_NS or $CLI_NS exists already: another run, or 'testbed.sh down' is due" >&2
    exit 1
fi
cleanup() {
    "$HERE/servers.sh" stop
    "$HERE/testbed.sh" down
}
if [ "${KEEP:-0}" != 1 ]; then
    trap cleanup EXIT
    trap 'exit 130' INT TERM
fi

"$HERE/testbed.sh" up "$DELAY" || exit 1
"$HERE/servers.sh" start
ip netns exec "$CLI_NS" ping -c 50 -i 0.1 10.250.0.1 | tail -2 | tee "$RESULTS/$LABEL-ping.txt"
/usr/bin/python3 "$HERE/bench.py" --rounds "${ROUNDS:-3}" --label "$LABEL" $WL | tee -a "$RESULTS/$LABEL.txt"
ip netns exec "$CLI_NS" ping -c 50 -i 0.1 10.250.0.1 | tail -2 | tee -a "$RESULTS/$LABEL-ping.txt"
/usr/bin/python3 "$HERE/summarize.py" "$LABEL" > "$RESULTS/$LABEL-summary.md"
