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

work=$(mktemp -d /tmp/serve-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

write_bench_zone "$work/bench.zone"
write_bench_queries "$work/queries.txt"

cat > "$work/serve.conf" <<EOF
[server]
listen = 127.0.0.1:$serve_port
threads = $threads
tcp_max_connections = 1000
tcp_max_queries_per_connection = 0
EOF

mkdir -p "$work/nsd"
cp "$work/bench.zone" "$work/nsd/bench.zone"
cat > "$work/nsd/nsd.conf" <<EOF
server:
  ip-address: 127.0.0.1@$nsd_port
  server-count: $threads
  reuseport: yes
  username: ""
  chroot: ""
  zonesdir: "$work/nsd"
  pidfile: "$work/nsd/nsd.pid"
  xfrdfile: "$work/nsd/xfrd.state"
  zonelistfile: "$work/nsd/zone.list"
  database: ""
  logfile: "$work/nsd/nsd.log"
  tcp-count: 1000
  tcp-query-count: 0
  rrl-ratelimit: 0
  verbosity: 0
remote-control:
  control-enable: no
zone:
  name: "$zone"
  zonefile: "bench.zone"
EOF

nsd -d -c "$work/nsd/nsd.conf" 2> "$work/nsd/stderr.log" &
pids+=($!)
wait_ready "$nsd_port"

serve_pid=
start_serve() {  # extra options
  ./build/serve -c "$work/serve.conf" "$@" "$zone" "$work/bench.zone" 2> "$work/serve.log" &
  serve_pid=$!
  pids+=("$serve_pid")
  wait_ready "$serve_port"
}
stop_serve() {
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
}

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

start_serve
run serve udp "$serve_port"
run serve tcp "$serve_port"
stop_serve
start_serve --cache-strategy none
run serve-nc udp "$serve_port"
run serve-nc tcp "$serve_port"
stop_serve
run nsd udp "$nsd_port"
run nsd tcp "$nsd_port"
