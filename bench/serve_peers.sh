#!/usr/bin/env bash
# Load benchmark against peers: dnsperf against `serve`, NSD and Knot on
# loopback, over UDP and TCP, all serving the same generated zone of 10,000
# names with the same number of threads on the same CPUs, in interleaved
# rounds of one run (so that load from elsewhere on the machine falls on all
# of them alike). Prints queries per second and latency of every run, then the
# median of each server and mode over the rounds and its ratio to Knot.
#
# NSD runs with one shared UDP socket (reuseport: no), like serve; Knot with
# its defaults (its udp-workers share one socket unless reuseport is on).
# serve runs with its default response cache. With SERVE_BEFORE set, a second
# serve binary (say, a build of an older commit) joins every round as
# "serve-old". The servers run on SERVER_CPUS, dnsperf on CLIENT_CPUS
# (taskset). Everything runs in a private network namespace of its own, so
# that serve's fixed HTTP port 8080 cannot clash with anything on the machine.
#
# Usage: bench/serve_peers.sh [seconds per run (default 10)] [rounds (default 3)]
# Environment: THREADS (server threads, default 4), SERVER_CPUS (default 0-3),
# CLIENT_CPUS (default 4-7), CLIENTS (dnsperf clients, default 16),
# PERF_THREADS (dnsperf threads, default 4), OUTSTANDING (dnsperf -q, default
# 200), MODES (default "udp tcp"), SERVE (default build/serve), SERVE_BEFORE.
# Needs root (the namespace, and installing Knot when it is missing), dnsperf,
# nsd and dig (./scripts/setup installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=$PATH:/usr/sbin:/sbin

if [ -z "${SERVE_PEERS_IN_NETNS:-}" ]; then
  export SERVE_PEERS_IN_NETNS=1
  exec unshare -n "$0" "$@"
fi
ip link set lo up

. bench/serve_bench_data.sh

seconds=${1:-10}
rounds=${2:-3}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
clients=${CLIENTS:-16}
perf_threads=${PERF_THREADS:-4}
outstanding=${OUTSTANDING:-200}
modes=${MODES:-udp tcp}
serve_bin=${SERVE:-build/serve}
serve_before=${SERVE_BEFORE:-}
serve_port=25354
nsd_port=25355
knot_port=25356

if ! command -v knotd >/dev/null; then
  echo "Installing knot"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The packaged daemon must not start a system-wide service on install.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod +x "$policy" && created_policy=1
  fi
  apt-get install -y -qq --no-install-recommends knot
  [ "$created_policy" -eq 0 ] || rm -f "$policy"
fi
for tool in dnsperf nsd knotd dig taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run ./scripts/setup" >&2; exit 1; }
done
for bin in "$serve_bin" $serve_before; do
  [ -x "$bin" ] || { echo "missing $bin: run ./scripts/build build" >&2; exit 1; }
done

. bench/scratch_folder.sh serve-peers

write_bench_zone "$work/bench.zone"
write_bench_queries "$work/queries.txt"

write_serve_conf "$work/serve.conf" "$serve_port" "$threads"

write_nsd_conf "$work/nsd" "$nsd_port" "$threads" no "$work/bench.zone"

mkdir -p "$work/knot"
cp "$work/bench.zone" "$work/knot/bench.zone"
cat > "$work/knot/knot.conf" <<EOF
server:
  listen: 127.0.0.1@$knot_port
  rundir: "$work/knot"
  pidfile: "$work/knot/knot.pid"
  udp-workers: $threads
  tcp-workers: $threads
  background-workers: 1
  tcp-max-clients: 1000
log:
  - target: "$work/knot/knot.log"
    any: warning
database:
  storage: "$work/knot"
control:
  listen: "$work/knot/knot.sock"
template:
  - id: default
    storage: "$work/knot"
    semantic-checks: off
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
zone:
  - domain: $bench_zone
    file: bench.zone
EOF

taskset -c "$server_cpus" nsd -d -c "$work/nsd/nsd.conf" 2> "$work/nsd/stderr.log" &
pids+=($!)
taskset -c "$server_cpus" knotd -c "$work/knot/knot.conf" 2> "$work/knot/stderr.log" &
pids+=($!)
wait_ready "$nsd_port"
wait_ready "$knot_port"

servers=(serve nsd knot)
[ -z "$serve_before" ] || servers+=(serve-old)

run() {  # round name mode port
  local out
  out=$(taskset -c "$client_cpus" dnsperf -s 127.0.0.1 -p "$4" -m "$3" -d "$work/queries.txt" -l "$seconds" \
    -c "$clients" -T "$perf_threads" -q "$outstanding" 2>&1)
  local summary
  summary=$(dnsperf_summary "$out")
  echo "$2 $3 $summary" >> "$work/results.txt"
  # shellcheck disable=SC2086
  printf '%-5s %-9s %-4s %12s %10s %14s %14s\n' "$1" "$2" "$3" $summary
}

echo "zone: 10,000 names; $threads server threads each on CPUs $server_cpus; dnsperf on CPUs $client_cpus:" \
  "$clients clients, $perf_threads threads, $outstanding outstanding, ${seconds}s per run, $rounds rounds"
printf '%-5s %-9s %-4s %12s %10s %14s %14s\n' round server mode qps lost "avg lat (ms)" "stddev (ms)"
for round in $(seq 1 "$rounds"); do
  # Each round starts with another server, so that none always runs first.
  n=${#servers[@]}
  for k in $(seq 0 $((n - 1))); do
    name=${servers[$(((round - 1 + k) % n))]}
    case $name in
      serve) start_serve "$serve_bin"; port=$serve_port ;;
      serve-old) start_serve "$serve_before"; port=$serve_port ;;
      nsd) port=$nsd_port ;;
      knot) port=$knot_port ;;
    esac
    for mode in $modes; do run "$round" "$name" "$mode" "$port"; done
    case $name in serve | serve-old) stop_serve ;; esac
  done
done

echo
echo "median over $rounds rounds (ratio: queries/s against Knot's median in the same mode)"
printf '%-9s %-4s %12s %14s %8s\n' server mode qps "avg lat (ms)" ratio
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for mode in $modes; do
  knot_qps=$(awk -v m="$mode" '$1 == "knot" && $2 == m {print $3}' "$work/results.txt" | median)
  for name in "${servers[@]}"; do
    qps=$(awk -v s="$name" -v m="$mode" '$1 == s && $2 == m {print $3}' "$work/results.txt" | median)
    lat=$(awk -v s="$name" -v m="$mode" '$1 == s && $2 == m {print $5}' "$work/results.txt" | median)
    printf '%-9s %-4s %12.0f %14.3f %8.2f\n' "$name" "$mode" "$qps" "$lat" "$(awk -v a="$qps" -v b="$knot_qps" 'BEGIN {print (b > 0 ? a / b : 0)}')"
  done
done
