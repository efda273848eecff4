#!/usr/bin/env bash
# Load benchmark: dnsperf against `serve` and against NSD on loopback, over UDP
# and TCP, both serving the same generated zone of 10,000 names with the same
# number of threads, in one run. Prints queries per second and latency.
#
# serve runs twice, one after the other (its HTTP port is fixed): with its
# default response cache (4096 replies, fewer than the 11,000 distinct
# questions asked, so the cache churns) and with --cache-strategy none.
#
# Latency is per query (over TCP dnsperf also reports connection set-up
# separately; that is left out here).
#
# Usage: bench/serve_load.sh [seconds per run (default 10)]
# Environment: THREADS (server threads, default 4), CLIENTS (dnsperf clients,
# default 16), PERF_THREADS (dnsperf threads, default 2), OUTSTANDING
# (dnsperf -q, default 200), SERVE_PORT (default 25354), NSD_PORT (default 25355).
# Needs build/serve (./scripts/build build), dnsperf, nsd and dig
# (./scripts/setup installs them). serve's HTTP port 8080 must be free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/serve_bench_data.sh

seconds=${1:-10}
threads=${THREADS:-4}
clients=${CLIENTS:-16}
perf_threads=${PERF_THREADS:-2}
outstanding=${OUTSTANDING:-200}
serve_port=${SERVE_PORT:-25354}
nsd_port=${NSD_PORT:-25355}
zone=$bench_zone

for tool in dnsperf nsd dig; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run ./scripts/setup" >&2; exit 1; }
done
[ -x build/serve ] || { echo "missing build/serve: run ./scripts/build build" >&2; exit 1; }

. bench/scratch_folder.sh serve-bench

write_bench_zone "$work/bench.zone"
write_bench_queries "$work/queries.txt"

write_serve_conf "$work/serve.conf" "$serve_port" "$threads"

write_nsd_conf "$work/nsd" "$nsd_port" "$threads" yes "$work/bench.zone"

nsd -d -c "$work/nsd/nsd.conf" 2> "$work/nsd/stderr.log" &
pids+=($!)
wait_ready "$nsd_port"

echo "zone: 10,000 names; $threads server threads each; dnsperf: $clients clients, $perf_threads threads, $outstanding outstanding, ${seconds}s per run"
printf '%-8s %-4s %12s %10s %14s %14s\n' server mode qps lost "avg lat (ms)" "stddev (ms)"

run() {  # name mode port
  local out
  out=$(dnsperf -s 127.0.0.1 -p "$3" -m "$2" -d "$work/queries.txt" -l "$seconds" \
    -c "$clients" -T "$perf_threads" -q "$outstanding" 2>&1)
  echo "$out" > "$work/dnsperf-$1-$2.txt"
  # shellcheck disable=SC2046
  printf '%-8s %-4s %12s %10s %14s %14s\n' "$1" "$2" $(dnsperf_summary "$out")
}

start_serve ./build/serve
run serve udp "$serve_port"
run serve tcp "$serve_port"
stop_serve
start_serve ./build/serve --cache-strategy none
run serve-nc udp "$serve_port"
run serve-nc tcp "$serve_port"
stop_serve
run nsd udp "$nsd_port"
run nsd tcp "$nsd_port"
