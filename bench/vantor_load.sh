#!/usr/bin/env bash
# Load benchmark of vantor on loopback: dnsperf over UDP and TCP against
#   1. NSD directly (reference),
#   2. vantor in front of that NSD,
#   3. dnsdist in front of the same NSD,
# in one run, a few seconds per measurement. Installs dnsperf and dnsdist
# when they are missing. Usage: bench/vantor_load.sh [seconds] [clients]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-5}
clients=${2:-16}
export PATH=$PATH:/usr/sbin:/sbin

# scripts/setup installs dnsperf and nsd with the rest, dnsdist on request.
for tool in dnsperf dnsdist nsd; do
  command -v "$tool" >/dev/null || { ./scripts/setup dnsdist; break; }
done

[ -x build/vantor ] || ./scripts/build build >/dev/null

work=$(mktemp -d /tmp/vantor_load.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until a DNS server answers on the port.
wait_ready() {
  for _ in $(seq 100); do
    if dig +short +time=1 +tries=1 @127.0.0.1 -p "$1" www.example.test A "${@:2}" 2>/dev/null | grep -q 192.0.2.10; then
      return 0
    fi
    sleep 0.1
  done
  echo "server on port $1 did not answer" >&2
  exit 1
}

nsd_port=$(free_port)
vantor_port=$(free_port)
dnsdist_port=$(free_port)

cat > "$work/example.test.zone" <<ZONE
\$ORIGIN example.test.
\$TTL 300
@ IN SOA ns.example.test. admin.example.test. 1 3600 600 86400 300
@ IN NS ns.example.test.
ns IN A 127.0.0.1
www IN A 192.0.2.10
mail IN A 192.0.2.25
ZONE

cat > "$work/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1@$nsd_port
  username: ""
  chroot: ""
  zonesdir: "$work"
  pidfile: "$work/nsd.pid"
  database: ""
  zonelistfile: "$work/zone.list"
  xfrdfile: "$work/xfrd.state"
  xfrdir: "$work"
  logfile: "$work/nsd.log"
  server-count: 2
  tcp-count: 1000
  # No response-rate limiting: every query comes from 127.0.0.1.
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: example.test
  zonefile: "$work/example.test.zone"
CONF

cat > "$work/vantor.conf" <<CONF
listen_udp = 127.0.0.1:$vantor_port
listen_tcp = 127.0.0.1:$vantor_port
policy = round_robin
max_connections = 256
backend = 127.0.0.1:$nsd_port 1
CONF

cat > "$work/dnsdist.conf" <<CONF
setLocal("127.0.0.1:$dnsdist_port")
setACL({"127.0.0.0/8"})
newServer({address="127.0.0.1:$nsd_port"})
CONF

printf 'www.example.test A\nmail.example.test A\nexample.test SOA\nnothing.example.test A\n' > "$work/queries.txt"

nsd -d -c "$work/nsd.conf" >"$work/nsd.out" 2>&1 &
pids+=($!)
wait_ready "$nsd_port"

(cd "$work" && NO_COLOR=1 exec "$OLDPWD/build/vantor" -c vantor.conf) >"$work/vantor.log" 2>&1 &
pids+=($!)
wait_ready "$vantor_port"

dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf" >"$work/dnsdist.log" 2>&1 &
pids+=($!)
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
