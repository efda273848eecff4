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

# Whether the process runs: it exists and is no zombie waiting to be reaped.
running() {  # pid
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) && [ -n "$state" ] && [ "$state" != Z ]
}

# Waits (at most READY_TRIES rounds of up to 1.1 s, default 100) until a
# server on 127.0.0.1 answers a name (by default one of the bench zone) with
# its address. dig's own complaints ("communications error", "no servers
# could be reached") are no answer. With a process id, gives up as soon as
# that process has ended.
wait_ready() {  # port [pid] [name]
  local out
  for _ in $(seq 1 "${READY_TRIES:-100}"); do
    if out=$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$1" "${3:-host1.$bench_zone}" A 2>/dev/null) &&
      grep -qxE '[0-9]+(\.[0-9]+){3}' <<<"$out"; then
      return 0
    fi
    if [ -n "${2:-}" ] && ! running "$2"; then
      return 1
    fi
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

# "NAME (pid N)" of the process holding a TCP listener or a UDP socket on the
# port, found through /proc; fails when no socket is on the port.
port_holder() {  # port tcp|udp
  local want inode fd pid
  want=$(printf ':%04X' "$1")
  inode=$(awk -v want="$want" -v tcp="$([ "$2" = tcp ] && echo 1)" \
    'FNR > 1 && substr($2, length($2) - 4) == want && (!tcp || $4 == "0A") { print $10; exit }' \
    "/proc/net/$2" "/proc/net/${2}6" 2>/dev/null)
  [ -n "$inode" ] || return 1
  fd=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\\[$inode\\]" -print -quit 2>/dev/null)
  if [ -z "$fd" ]; then
    echo "a program this user cannot look into"
    return 0
  fi
  pid=${fd#/proc/}
  pid=${pid%%/*}
  echo "$(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid)"
}

# Why serve did not start: the end of its log, and whatever else holds its
# ports (the fixed HTTP port 8080 above all).
serve_failed() {
  echo "serve did not start; the end of its log:" >&2
  tail -n 5 "$work/serve.log" | sed 's/^/  /' >&2
  local port proto holder
  for spec in "8080 tcp" "$serve_port tcp" "$serve_port udp"; do
    read -r port proto <<<"$spec"
    holder=$(port_holder "$port" "$proto") || continue
    case $holder in *"(pid $serve_pid)") continue ;; esac
    echo "127.0.0.1:$port (${proto^^}) is held by $holder" >&2
  done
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
  if ! wait_ready "$serve_port" "$serve_pid"; then
    serve_failed
    exit 1
  fi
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
  # Only correct answers count: NOERROR and NXDOMAIN, never a fast SERVFAIL
  # or REFUSED.
  qps=$(awk '/Queries per second:/ {q = $4}
    /Queries completed:/ {done = $3}
    /Response codes:/ {for (i = 3; i < NF; i++) if ($i == "NOERROR" || $i == "NXDOMAIN") ok += $(i + 1)}
    END {if (done > 0) printf "%.0f", q * ok / done}' <<<"$1")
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
