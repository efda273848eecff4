#!/usr/bin/env bash
# The UDP relay path of vantor against dnsdist with TCP-only backends, in one
# run on loopback, both in front of the same NSD: vantor's UDP front end
# answers one query at a time over a pooled TCP connection, dnsdist relays
# the same UDP load over TCP. Each measurement stops after `seconds` or
# `max_queries` queries, whichever comes first. With strace installed (and
# the right to trace), it also counts vantor's system calls per relayed query
# over a fixed number of queries. Installs dnsperf, nsd, dnsdist and strace
# when they are missing.
# Usage: bench/vantor_relay.sh [seconds] [max_queries] [clients]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

seconds=${1:-5}
max_queries=${2:-2000000}
clients=${3:-16}
export PATH=$PATH:/usr/sbin:/sbin

for tool in dnsperf dnsdist nsd strace; do
  command -v "$tool" >/dev/null || { ./scripts/setup dnsdist strace; break; }
done

[ -x build/vantor ] || ./scripts/build build >/dev/null

source bench/vantor_peers.sh

nsd_port=$(free_port)
vantor_port=$(free_port)
dnsdist_port=$(free_port)

start_nsd "$nsd_port"
start_vantor "listen_udp = 127.0.0.1:$vantor_port
listen_tcp = 127.0.0.1:$vantor_port
policy = round_robin
backend = 127.0.0.1:$nsd_port 1"
wait_ready "$vantor_port"
start_dnsdist "setLocal(\"127.0.0.1:$dnsdist_port\")
setACL({\"127.0.0.0/8\"})
newServer({address=\"127.0.0.1:$nsd_port\", tcpOnly=true})"
wait_ready "$dnsdist_port"

# dnsperf runs through the 4-line query file at most this many times.
passes=$(( (max_queries + 3) / 4 ))

# One UDP dnsperf run; prints the queries per second.
measure() {
  dnsperf -s 127.0.0.1 -p "$1" -m udp -d "$work/queries.txt" -l "$seconds" -n "$passes" -c "$clients" -T 4 -q 200 \
    >"$work/perf.out" 2>&1 || true
  awk '/Queries per second:/ {print $4}' "$work/perf.out"
}

echo "dnsperf over UDP: at most $seconds s and $max_queries queries per run, $clients clients, loopback"
vantor_qps=$(measure "$vantor_port")
dnsdist_qps=$(measure "$dnsdist_port")
printf '%-28s %12s\n' "vantor (UDP, TCP backend)" "$vantor_qps" "dnsdist (UDP, tcpOnly)" "$dnsdist_qps"
awk -v v="$vantor_qps" -v d="$dnsdist_qps" 'BEGIN { if (d > 0) printf "vantor / dnsdist: %.2f\n", v / d }'
echo "vantor forward errors logged: $(grep -c "forward error" "$work/vantor.log" || true)"

# System calls of every vantor thread while a fixed number of queries is
# relayed one after the other (one client, one in flight).
counted=20000
if strace -f -c -o "$work/strace.out" -p "$vantor_pid" 2>/dev/null & then
  strace_pid=$!
  sleep 1
  dnsperf -s 127.0.0.1 -p "$vantor_port" -m udp -d "$work/queries.txt" -n $((counted / 4)) -c 1 -q 1 -l 120 \
    >"$work/strace_perf.out" 2>&1 || true
  kill -INT "$strace_pid" 2>/dev/null || true
  wait "$strace_pid" 2>/dev/null || true
  done_queries=$(awk '/Queries completed:/ {print $3}' "$work/strace_perf.out")
  if [ -s "$work/strace.out" ] && [ "${done_queries:-0}" -gt 0 ]; then
    echo "vantor system calls per relayed UDP query ($done_queries queries, all threads):"
    awk -v n="$done_queries" '$NF != "total" && $4 ~ /^[0-9]+$/ && $4 / n >= 0.01 {printf "  %-14s %6.2f\n", $NF, $4 / n}
         $NF == "total" {printf "  %-14s %6.2f\n", "total", $4 / n}' "$work/strace.out"
  fi
fi
