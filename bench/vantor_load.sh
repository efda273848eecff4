#!/usr/bin/env bash
# Load benchmark of vantor on loopback: dnsperf over UDP and TCP against
#   1. NSD directly (reference),
#   2. vantor in front of that NSD,
#   3. dnsdist in front of the same NSD,
# in one run, a few seconds per measurement. Installs dnsperf and dnsdist
# when they are missing. Usage: bench/vantor_load.sh [seconds] [clients]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

seconds=${1:-5}
clients=${2:-16}
export PATH=$PATH:/usr/sbin:/sbin

# scripts/setup installs dnsperf and nsd with the rest, dnsdist on request.
for tool in dnsperf dnsdist nsd; do
  command -v "$tool" >/dev/null || { ./scripts/setup dnsdist; break; }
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
max_connections = 256
backend = 127.0.0.1:$nsd_port 1"
wait_ready "$vantor_port"
start_dnsdist "setLocal(\"127.0.0.1:$dnsdist_port\")
setACL({\"127.0.0.0/8\"})
newServer({address=\"127.0.0.1:$nsd_port\"})"
wait_ready "$dnsdist_port"

# One dnsperf run; prints "qps avg_latency_ms lost completed".
measure() {
  local port=$1 mode=$2
  dnsperf -s 127.0.0.1 -p "$port" -m "$mode" -d "$work/queries.txt" -l "$seconds" -c "$clients" -T 4 -q 200 \
    >"$work/perf.out" 2>&1 || true
  awk '/Queries per second:/ {qps=$4}
       /Average Latency/ {lat=$4}
       /Queries lost:/ {lost=$3}
       /Queries completed:/ {done=$3}
       END {printf "%12s %10.3f %10s %12s\n", qps, lat*1000, lost, done}' "$work/perf.out"
}

echo "dnsperf: $seconds s per run, $clients clients, 4 threads, up to 200 queries in flight, loopback"
printf '%-22s %12s %10s %10s %12s\n' "target" "qps" "avg ms" "lost" "completed"
for mode in udp tcp; do
  for target in nsd vantor dnsdist; do
    case $target in
      nsd) port=$nsd_port ;;
      vantor) port=$vantor_port ;;
      dnsdist) port=$dnsdist_port ;;
    esac
    printf '%-22s %s\n' "$target ($mode)" "$(measure "$port" "$mode")"
  done
done
echo "vantor forward errors logged: $(grep -c "forward error" "$work/vantor.log" || true)"
