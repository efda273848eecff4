# Shared by the vantor benchmarks (sourced, not run): a scratch folder whose
# processes are stopped on exit, free loopback ports, readiness waits, and
# NSD serving a small zone on loopback.

export PATH=$PATH:/usr/sbin:/sbin

. bench/scratch_folder.sh vantor_bench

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

# Starts NSD on 127.0.0.1:$1 with the zone example.test; the four names of
# $work/queries.txt are in it (one of them NXDOMAIN). $2, when given, is one
# more line of NSD's server clause (for example "tcp-query-count: 10").
start_nsd() {
  local port=$1 extra=${2:-}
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
  ip-address: 127.0.0.1@$port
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
  $extra
remote-control:
  control-enable: no
zone:
  name: example.test
  zonefile: "$work/example.test.zone"
CONF

  printf 'www.example.test A\nmail.example.test A\nexample.test SOA\nnothing.example.test A\n' > "$work/queries.txt"

  nsd -d -c "$work/nsd.conf" >"$work/nsd.out" 2>&1 &
  pids+=($!)
  wait_ready "$port"
}

# Starts vantor ($vantor_binary, else build/vantor) with the configuration
# text $1 in $work.
start_vantor() {
  printf '%s\n' "$1" > "$work/vantor.conf"
  (cd "$work" && NO_COLOR=1 exec ${vantor_cpus:+taskset -c "$vantor_cpus"} "${vantor_binary:-$repo/build/vantor}" \
    -c vantor.conf) >"$work/vantor.log" 2>&1 &
  pids+=($!)
  vantor_pid=$!
}

# Starts dnsdist with the configuration text $1.
start_dnsdist() {
  printf '%s\n' "$1" > "$work/dnsdist.conf"
  dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf" >"$work/dnsdist.log" 2>&1 &
  pids+=($!)
}
