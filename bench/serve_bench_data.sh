# Shared by the serve load benchmarks (sourced, not run): the zone of 10,000
# names they all serve, the queries they all ask, the configurations of serve
# and NSD, a readiness wait and the summary of one dnsperf run.

bench_zone=bench.example.

# The zone: SOA, NS, and 10,000 names with an A record each (192.0.2.0/24 and
# 198.51.100.0/24 are documentation ranges; addresses repeat).
write_bench_zone() {  # file
  {
    echo "\$ORIGIN $bench_zone"
    echo "\$TTL 3600"
    echo "@ IN SOA ns1.$bench_zone hostmaster.$bench_zone 1 7200 900 1209600 300"
    echo "@ IN NS ns1.$bench_zone"
    echo "ns1 IN A 192.0.2.1"
    for i in $(seq 0 9999); do
      echo "host$i IN A 198.51.100.$((i % 250 + 1))"
    done
  } > "$1"
}

# Queries: every name once (A), a tenth of them as NXDOMAIN, shuffled with a
# fixed seed so every run asks the same sequence.
write_bench_queries() {  # file
  {
    for i in $(seq 0 9999); do echo "host$i.$bench_zone A"; done
    for i in $(seq 0 999); do echo "missing$i.$bench_zone A"; done
  } | shuf --random-source=<(yes) > "$1"
}

# Waits (at most 10 s) until a server on 127.0.0.1 answers a name of the zone.
wait_ready() {  # port
  for _ in $(seq 1 100); do
    if [ -n "$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$1" "host1.$bench_zone" A 2>/dev/null)" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

# serve's HTTP port is fixed: one serve at a time, each started for its own
# runs, on the bench zone in $work, pinned to $server_cpus when that is set.
# Needs $work, $serve_port and the pids array of scratch_folder.sh.
serve_pid=
start_serve() {  # binary [extra options]
  local binary=$1
  shift
  ${server_cpus:+taskset -c "$server_cpus"} "$binary" -c "$work/serve.conf" "$@" "$bench_zone" \
    "$work/bench.zone" 2> "$work/serve.log" &
  serve_pid=$!
  pids+=("$serve_pid")
  wait_ready "$serve_port"
}
stop_serve() {
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
}

# "qps lost avg-latency-ms stddev-ms" of one dnsperf output. Latency is per
# query (over TCP dnsperf also reports connection set-up separately; that is
# left out here).
dnsperf_summary() {  # dnsperf output
  local qps lost avg sd
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' <<<"$1")
  lost=$(awk '/Queries lost:/ {print $3}' <<<"$1")
  avg=$(awk '/^  Average Latency \(s\):/ {printf "%.3f", $4 * 1000; exit}' <<<"$1")
  sd=$(awk '/^  Latency StdDev \(s\):/ {printf "%.3f", $4 * 1000; exit}' <<<"$1")
  echo "${qps:-?} ${lost:-?} ${avg:-?} ${sd:-?}"
}

# serve's configuration for a load run: many TCP connections, each kept for
# as many queries as it brings.
write_serve_conf() {  # file port threads
  cat > "$1" <<CONF
[server]
listen = 127.0.0.1:$2
threads = $3
tcp_max_connections = 1000
tcp_max_queries_per_connection = 0
CONF
}

# NSD serving a copy of the zone file from the folder (made here) on
# 127.0.0.1 with as many server processes as threads; reuseport "yes" gives
# each its own socket, "no" makes them share one. Writes <folder>/nsd.conf.
write_nsd_conf() {  # folder port threads reuseport zone-file
  mkdir -p "$1"
  cp "$5" "$1/bench.zone"
  cat > "$1/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1@$2
  server-count: $3
  reuseport: $4
  username: ""
  chroot: ""
  zonesdir: "$1"
  pidfile: "$1/nsd.pid"
  xfrdfile: "$1/xfrd.state"
  zonelistfile: "$1/zone.list"
  database: ""
  logfile: "$1/nsd.log"
  tcp-count: 1000
  tcp-query-count: 0
  rrl-ratelimit: 0
  verbosity: 0
remote-control:
  control-enable: no
zone:
  name: "$bench_zone"
  zonefile: "bench.zone"
CONF
}
