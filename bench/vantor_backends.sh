#!/usr/bin/env bash
# vantor in front of backends that misbehave, on loopback inside a network
# namespace of its own (so the kernel's TCP counters count only this run):
#   1. NSD closing each connection after 10 queries (tcp-query-count: 10),
#   2. a backend closing each connection after one reply,
#   under dnsperf over UDP and TCP: queries completed and lost, and the TCP
#   resets sent meanwhile, most of them for a query written on a connection
#   whose backend had already closed it (such a query is now resent);
#   3. a backend answering every query with replies of another ID without
#   end: the wall time until one UDP query fails (timeout = 2000) and the
#   CPU time vantor spent on it.
# Each vantor binary named on the command line runs every measurement in
# turn, round after round (say the one from main as it was and a new one).
# Needs root (for the namespace); installs dnsperf and nsd when missing.
# Usage: bench/vantor_backends.sh [SECONDS] [ROUNDS] [NAME=VANTOR_BINARY ...]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [ -z "${VANTOR_BENCH_NAMESPACE:-}" ]; then
  exec unshare -n env VANTOR_BENCH_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up

seconds=${1:-5}
rounds=${2:-2}
shift $(( $# < 2 ? $# : 2 ))
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("vantor=$repo/build/vantor")
export PATH=$PATH:/usr/sbin:/sbin

for tool in dnsperf nsd; do
  command -v "$tool" >/dev/null || { ./scripts/setup; break; }
done
[ -x build/vantor ] || ./scripts/build build >/dev/null

source bench/vantor_peers.sh

# CPUs: vantor on one, dnsperf on two others, backends on the rest.
vantor_cpus=1
perf_cpus=2,3
backend_cpus=4-7

# A DNS-over-TCP backend in Python on 127.0.0.1:$1: "close" answers one
# query per connection (the query with QR set) and closes it; "flood"
# answers every query with frames of another message ID until the peer
# goes away.
start_backend() {
  local port=$1 mode=$2
  nice -n -5 taskset -c "$backend_cpus" python3 - "$port" "$mode" <<'PY' >"$work/backend.log" 2>&1 &
import os, socket, struct, sys, threading

port, mode = int(sys.argv[1]), sys.argv[2]

def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data

def frame(message):
    return struct.pack("!H", len(message)) + message

def serve(conn):
    with conn:
        while True:
            prefix = read_exact(conn, 2)
            if prefix is None:
                return
            query = read_exact(conn, struct.unpack("!H", prefix)[0])
            if query is None or len(query) < 12:
                return
            reply = bytearray(query)
            reply[2] |= 0x80
            if mode == "close":
                conn.sendall(frame(bytes(reply)))
                return
            # Short frames, each costing the reader more than its octets,
            # sent from a memory file by the kernel.
            reply[0] ^= 0x5A
            batch = os.memfd_create("flood")
            os.write(batch, frame(bytes(reply)) * 32768)
            size = os.fstat(batch).st_size
            try:
                while True:
                    offset = 0
                    while offset < size:
                        offset += os.sendfile(conn.fileno(), batch, offset, size - offset)
            except OSError:
                return
            finally:
                os.close(batch)

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(1024)
while True:
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
  pids+=($!)
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "backend on port $port did not start" >&2
  exit 1
}

tcp_out_rsts() { awk '/^Tcp:/ && $2 ~ /^[0-9]+$/ {print $15}' /proc/net/snmp; }

# Waits (at most 10 s) until vantor has started.
wait_started() {
  for _ in $(seq 100); do
    grep -q "Press Ctrl+C" "$work/vantor.log" && return 0
    sleep 0.1
  done
  echo "vantor did not start: $(cat "$work/vantor.log")" >&2
  exit 1
}

stop_vantor() {
  kill "$vantor_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$vantor_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$vantor_pid" 2>/dev/null || true
  wait "$vantor_pid" 2>/dev/null || true
}

# One dnsperf run through vantor on $1; prints completed, lost and the
# resets sent meanwhile.
measure() {
  local port=$1 mode=$2 before after
  before=$(tcp_out_rsts)
  taskset -c "$perf_cpus" dnsperf -s 127.0.0.1 -p "$port" -m "$mode" -d "$work/queries.txt" -l "$seconds" \
    -c 16 -T 2 -q 64 -t 2 >"$work/perf.out" 2>&1 || true
  after=$(tcp_out_rsts)
  awk -v rsts=$((after - before)) '/Queries completed:/ {done=$3} /Queries lost:/ {lost=$3}
       END {printf "%10s %8s %8s\n", done, lost, rsts}' "$work/perf.out"
}

nsd_port=$(free_port)
close_port=$(free_port)
flood_port=$(free_port)
vantor_port=$(free_port)
start_nsd "$nsd_port" "tcp-query-count: 10"
start_backend "$close_port" close
start_backend "$flood_port" flood

run_vantor() {
  start_vantor "listen_udp = 127.0.0.1:$vantor_port
listen_tcp = 127.0.0.1:$vantor_port
timeout = 2000
max_connections = 64
backend = 127.0.0.1:$1 1"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $seconds s per dnsperf run, 16 clients, 64 in flight"
printf '%-10s %-26s %10s %8s %8s\n' "vantor" "backend (client side)" "completed" "lost" "resets"
for round in $(seq "$rounds"); do
  for entry in "${binaries[@]}"; do
    name=${entry%%=*}
    vantor_binary=${entry#*=}
    for backend in nsd close; do
      case $backend in
        nsd) port=$nsd_port; label="NSD tcp-query-count 10" ;;
        close) port=$close_port; label="close after each reply" ;;
      esac
      run_vantor "$port"
      wait_started
      for mode in udp tcp; do
        printf '%-10s %-26s %s\n' "$name" "$label ($mode)" "$(measure "$vantor_port" "$mode")"
      done
      stop_vantor
    done
  done
done

echo
echo "one UDP query to a backend that floods replies of another ID (timeout = 2000 ms)"
printf '%-10s %12s %12s\n' "vantor" "wall ms" "cpu ms"
ticks=$(getconf CLK_TCK)
for round in $(seq "$rounds"); do
  for entry in "${binaries[@]}"; do
    name=${entry%%=*}
    vantor_binary=${entry#*=}
    run_vantor "$flood_port"
    wait_started
    cpu_before=$(awk '{print $14 + $15}' "/proc/$vantor_pid/stat")
    start_ms=$(date +%s%3N)
    dig +time=60 +tries=1 @127.0.0.1 -p "$vantor_port" flood.example A >/dev/null 2>&1 &
    dig_pid=$!
    # Bounded at 120 s; a query held longer shows as that.
    for _ in $(seq 12000); do grep -q "UDP forward error" "$work/vantor.log" && break; sleep 0.01; done
    end_ms=$(date +%s%3N)
    cpu_after=$(awk '{print $14 + $15}' "/proc/$vantor_pid/stat")
    kill "$dig_pid" 2>/dev/null || true
    wait "$dig_pid" 2>/dev/null || true
    printf '%-10s %12d %12d\n' "$name" $((end_ms - start_ms)) $(( (cpu_after - cpu_before) * 1000 / ticks ))
    stop_vantor
  done
done
