#!/usr/bin/env bash
# Reload soak: `serve` under dnsperf load over UDP and TCP, with a RELOAD of its
# zone every half second through the control socket and TCP clients that
# reconnect every 1000 queries (each reload and each connection runs on a new
# thread). Samples serve's resident memory once a second and prints it beside
# the memory the loaded zone takes, so that memory kept after reloads shows.
#
# The zone's share is the resident memory of serve idle with the zone loaded
# less that of serve idle with a zone of one record.
#
# Usage: bench/serve_soak.sh [seconds (default 180)]
# Environment: NAMES (names in the generated zone, default 6000), THREADS
# (UDP workers, default 4), SERVE (the binary, default build/serve), PORT
# (default 25364).
# As root it runs in a network namespace of its own (unshare -n), so the fixed
# HTTP port 8080 of serve does not meet another serve; otherwise 8080 must be
# free. Needs dnsperf, dig and socat (./scripts/setup installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ] && [ -z "${SOAK_IN_NETNS:-}" ]; then
  exec env SOAK_IN_NETNS=1 unshare -n -- "$0" "$@"
fi
if [ -n "${SOAK_IN_NETNS:-}" ]; then
  ip link set lo up
fi

seconds=${1:-180}
names=${NAMES:-6000}
threads=${THREADS:-4}
serve=${SERVE:-build/serve}
port=${PORT:-25364}
zone=soak.example.

for tool in dnsperf dig socat; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run ./scripts/setup" >&2; exit 1; }
done
[ -x "$serve" ] || { echo "missing $serve: build it first" >&2; exit 1; }

work=$(mktemp -d /tmp/serve-soak.XXXXXX)
pids=()
serve_pid=
cleanup() {
  for pid in "${pids[@]}" $serve_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $serve_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

# The zone: SOA, NS, and per name an A record and a TXT record.
{
  echo "\$ORIGIN $zone"
  echo "\$TTL 3600"
  echo "@ IN SOA ns1.$zone hostmaster.$zone 1 7200 900 1209600 300"
  echo "@ IN NS ns1.$zone"
  echo "ns1 IN A 192.0.2.1"
  awk -v n="$names" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "host%d IN A 198.51.100.%d\nhost%d IN TXT \"soak record %d for the reload test\"\n", i, i % 250 + 1, i, i
  }'
} > "$work/soak.zone"
printf '$ORIGIN %s\n@ IN SOA ns1.%s hostmaster.%s 1 7200 900 1209600 300\n' "$zone" "$zone" "$zone" > "$work/tiny.zone"

awk -v n="$names" -v z="$zone" 'BEGIN {
  srand(1)
  for (i = 0; i < 20000; i++) {
    k = int(rand() * n)
    printf "host%d.%s %s\n", k, z, (i % 3 == 0 ? "TXT" : "A")
  }
  for (i = 0; i < 2000; i++) printf "missing%d.%s A\n", i, z
}' > "$work/queries.txt"

cat > "$work/serve.conf" <<EOF
[server]
listen = 127.0.0.1:$port
threads = $threads
tcp_max_connections = 200
tcp_max_queries_per_connection = 0
EOF

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start_serve() {  # zone file
  "$serve" -c "$work/serve.conf" --control-socket "$work/control.sock" "$zone" "$1" 2> "$work/serve.log" &
  serve_pid=$!
  for _ in $(seq 1 300); do
    # An SOA in the answer, not just any text: dig writes its own complaints
    # ("communications error", "no servers could be reached") to stdout.
    if grep -q "Ready for queries" "$work/serve.log" 2>/dev/null &&
       dig +short +time=1 +tries=1 @127.0.0.1 -p "$port" "$zone" SOA 2>/dev/null |
         grep -qE '^[^;].* [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+$'; then
      return 0
    fi
    kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve.log" >&2; return 1; }
    sleep 0.1
  done
  echo "serve did not come up" >&2
  return 1
}
stop_serve() {
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
  serve_pid=
}
settled_rss() {  # the figure once two readings a second apart agree within 1%
  local a b
  a=$(rss_kb "$serve_pid")
  for _ in $(seq 1 20); do
    sleep 1
    b=$(rss_kb "$serve_pid")
    if [ $(( (a > b ? a - b : b - a) * 100 )) -le "$b" ]; then break; fi
    a=$b
  done
  echo "$b"
}

start_serve "$work/tiny.zone"
tiny_kb=$(settled_rss)
stop_serve
start_serve "$work/soak.zone"
loaded_kb=$(settled_rss)
zone_kb=$((loaded_kb - tiny_kb))

echo "zone: $names names, $((names * 2 + 3)) records; serve idle: $((tiny_kb / 1024)) MiB with one record," \
     "$((loaded_kb / 1024)) MiB loaded; the zone takes $((zone_kb / 1024)) MiB"
echo "load: dnsperf UDP and TCP (reconnecting every 1000 queries), RELOAD every 0.5 s, ${seconds}s"

dnsperf -s 127.0.0.1 -p "$port" -m udp -d "$work/queries.txt" -l "$seconds" -c 8 -T 2 -q 100 \
  > "$work/dnsperf-udp.txt" 2>&1 &
pids+=($!)
# dnsperf itself closes each connection after 1000 queries and opens a new one.
dnsperf -s 127.0.0.1 -p "$port" -m tcp -d "$work/queries.txt" -l "$seconds" -c 16 -T 2 -q 100 \
  -O num-queries-per-conn=1000 > "$work/dnsperf-tcp.txt" 2>&1 &
pids+=($!)

# Each RELOAD is sent on time, without waiting for the one before to finish.
reload() {
  printf 'RELOAD %s\n' "$zone" | socat -t 10 - "UNIX-CONNECT:$work/control.sock" >> "$work/reloads.txt" 2>&1 || true
}
reloads_done() { grep -c '^OK Reloaded' "$work/reloads.txt" 2>/dev/null || true; }
touch "$work/reloads.txt"
reload_pids=()
max_kb=$loaded_kb
# The loop forks only for the RELOAD and the sleep, so that it keeps time on a
# busy machine: a RELOAD every half second, the memory read every second.
read_rss() {  # sets rss
  local key value rest
  while read -r key value rest; do
    if [ "$key" = VmRSS: ]; then rss=$value; return; fi
  done < "/proc/$serve_pid/status"
}
mib() { printf '%d.%d' $(($1 / 1024)) $(($1 % 1024 * 10 / 1024)); }
printf '%8s %10s %8s\n' "time (s)" "RSS (MiB)" reloads
SECONDS=0
tick=0
next_us=${EPOCHREALTIME/./}
while [ "$SECONDS" -lt "$seconds" ]; do
  reload &
  reload_pids+=($!)
  if [ $((tick % 2)) -eq 0 ]; then
    read_rss
    [ "$rss" -gt "$max_kb" ] && max_kb=$rss
    if [ $((tick % 20)) -eq 0 ]; then
      printf '%8d %10s %8d\n' "$SECONDS" "$(mib "$rss")" "$(reloads_done)"
    fi
  fi
  tick=$((tick + 1))
  next_us=$((next_us + 500000))
  wait_us=$((next_us - ${EPOCHREALTIME/./}))
  if [ "$wait_us" -gt 0 ]; then
    printf -v pause '%d.%06d' $((wait_us / 1000000)) $((wait_us % 1000000))
    sleep "$pause"
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
pids=()
for pid in "${reload_pids[@]}"; do wait "$pid" || true; done
sleep 2
final_kb=$(rss_kb "$serve_pid")
sent=${#reload_pids[@]}

summary() {  # dnsperf output file
  awk '/Queries completed:/ {c = $3} /Queries lost:/ {l = $3} /Queries per second:/ {q = $4} {last = $0}
       END {if (c == "") printf "no result: %s", last; else printf "%s completed, %s lost, %.0f per second", c, l, q}' "$1"
}
echo "UDP: $(summary "$work/dnsperf-udp.txt")"
echo "TCP: $(summary "$work/dnsperf-tcp.txt")"
# A RELOAD that finds the control socket at its connection limit gets no answer.
echo "reloads: $sent sent, $(reloads_done) done, $(grep -vc '^OK Reloaded' "$work/reloads.txt" || true) other answers," \
     "$((sent - $(wc -l < "$work/reloads.txt"))) unanswered"
awk -v z="$zone_kb" -v t="$tiny_kb" -v l="$loaded_kb" -v m="$max_kb" -v f="$final_kb" 'BEGIN {
  printf "RSS: %.1f MiB loaded, %.1f MiB at the highest, %.1f MiB after the load\n", l / 1024, m / 1024, f / 1024
  printf "in zones (%.1f MiB): loaded %.1fx, highest %.1fx, after the load %.1fx;", z / 1024, l / z, m / z, f / z
  printf " without the one-record figure: highest %.1fx, after the load %.1fx\n", (m - t) / z, (f - t) / z
}'
