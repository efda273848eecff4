# Shared by tests/hierarchy/run.sh and bench/recursor_hierarchy.sh: a private
# network namespace holding a whole DNS hierarchy (root, TLD "test.", leaves)
# so that a resolver that starts from the real root server addresses never
# sends a packet off this machine. Source it; then call hier_enter "$@" first.

HIER_SKIP=77
HIER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HIER_ZONES=$HIER_DIR/zones
HIER_ROOT_ADDRS=(198.41.0.4 170.247.170.2 192.33.4.12 199.7.91.13 192.203.230.10 192.5.5.241
  192.112.36.4 198.97.190.53 192.36.148.17 192.58.128.30 193.0.14.129 199.7.83.42 202.12.27.33)
# The hierarchy's other servers live in 127.53.0.0/16, which is loopback.
HIER_TLD_ADDR=127.53.0.1
HIER_GLUE_ADDR=127.53.1.1
HIER_GLUELESS_ADDR=127.53.2.1
HIER_BENCH_ADDR=127.53.3.1
HIER_PYTHON=/usr/bin/python3  # Debian's, which has python3-dnspython

hier_skip() {
  echo "SKIPPED: $*"
  exit "$HIER_SKIP"
}

hier_fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Outside the namespace: re-runs the calling script inside a new one, or
# skips when that cannot be had. Inside: returns at once.
hier_enter() {
  if [ "${HIER_INSIDE:-}" = 1 ]; then return 0; fi
  [ "$(id -u)" -eq 0 ] || hier_skip "a private network namespace needs root"
  command -v unshare >/dev/null && command -v ip >/dev/null || hier_skip "unshare or ip missing (util-linux, iproute2)"
  unshare --net true 2>/dev/null || hier_skip "cannot create a network namespace here (unshare --net failed)"
  HIER_INSIDE=1 exec unshare --net -- bash "$0" "$@"
}

# Inside the namespace: brings up lo with the root addresses and makes sure
# there is no way out. Skips (never fails) when the namespace is not sealed.
hier_isolate() {
  [ "${HIER_INSIDE:-}" = 1 ] || hier_fail "hier_isolate outside the namespace"
  [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] ||
    hier_skip "not in a network namespace of its own"
  local links routes
  links=$(ip -o link show | awk -F': ' '{print $2}' | grep -vx lo || true)
  [ -z "$links" ] || hier_skip "the namespace has interfaces besides lo: $links"
  ip link set lo up || hier_skip "cannot bring lo up"
  local a
  for a in "${HIER_ROOT_ADDRS[@]}"; do
    ip addr add "$a/32" dev lo || hier_skip "cannot add $a to lo"
  done
  routes=$( (ip -o -4 route show table all; ip -o -6 route show table all) | grep -v ' dev lo' || true)
  [ -z "$routes" ] || hier_skip "the namespace has routes not on lo: $routes"
}

HIER_PIDS=()
HIER_NAMES=()

# hier_start NAME COMMAND...: runs COMMAND in the background, its output in
# $HIER_WORK/NAME.out.
hier_start() {
  local name=$1
  shift
  "$@" >"$HIER_WORK/$name.out" 2>&1 &
  HIER_PIDS+=($!)
  HIER_NAMES+=("$name")
}

hier_alive() {
  kill -0 "$1" 2>/dev/null
}

# Stops everything started, each with TERM and, after 5 s, KILL.
hier_stop_all() {
  local i pid n
  for i in "${!HIER_PIDS[@]}"; do
    pid=${HIER_PIDS[$i]}
    hier_alive "$pid" && kill -TERM "$pid" 2>/dev/null
  done
  for i in "${!HIER_PIDS[@]}"; do
    pid=${HIER_PIDS[$i]}
    for ((n = 0; n < 50; n++)); do
      hier_alive "$pid" || break
      sleep 0.1
    done
    hier_alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  HIER_PIDS=()
  HIER_NAMES=()
}

hier_dump_logs() {
  local f
  for f in "$HIER_WORK"/*.out "$HIER_WORK"/*/nsd.log; do
    [ -s "$f" ] || continue
    echo "----- $f" >&2
    tail -n 40 "$f" >&2
  done
}

# Makes $HIER_WORK and the trap that stops everything and removes it.
hier_workdir() {
  HIER_WORK=$(mktemp -d /tmp/hierarchy.XXXXXX)
  trap 'rc=$?; hier_stop_all; [ $rc -eq 0 ] || [ $rc -eq $HIER_SKIP ] || hier_dump_logs; rm -rf "$HIER_WORK"; exit $rc' EXIT
  trap 'exit 1' INT TERM
}

# hier_start_nsd NAME ZONE_NAME ZONE_FILE ADDRESS...: one NSD for one zone on
# port 53 of the given addresses, with a control socket for its counters at
# $HIER_WORK/NAME/nsd.ctl.
hier_start_nsd() {
  local name=$1 zone=$2 file=$3 dir=$HIER_WORK/$1
  shift 3
  mkdir -p "$dir"
  {
    echo "server:"
    local a
    for a in "$@"; do echo "  ip-address: $a@53"; done
    echo "  username: \"\""
    echo "  chroot: \"\""
    echo "  zonesdir: \"$dir\""
    echo "  pidfile: \"$dir/nsd.pid\""
    echo "  database: \"\""
    echo "  zonelistfile: \"$dir/zone.list\""
    echo "  xfrdfile: \"$dir/xfrd.state\""
    echo "  xfrdir: \"$dir\""
    echo "  logfile: \"$dir/nsd.log\""
    echo "  server-count: 1"
    echo "  verbosity: 1"
    echo "  minimal-responses: no"
    echo "  refuse-any: no"
    # Benchmarks ask one server tens of thousands of times a second.
    echo "  rrl-ratelimit: 0"
    echo "remote-control:"
    echo "  control-enable: yes"
    echo "  control-interface: $dir/nsd.ctl"
    echo "zone:"
    echo "  name: \"$zone\""
    echo "  zonefile: \"$file\""
  } >"$dir/nsd.conf"
  hier_start "$name" nsd -d -c "$dir/nsd.conf"
}

# Queries NSD NAME has answered so far (UDP and TCP).
hier_nsd_queries() {
  local dir=$HIER_WORK/$1
  timeout 10 nsd-control -c "$dir/nsd.conf" stats_noreset 2>/dev/null | awk -F= '$1 == "num.queries" {print $2}'
}

# hier_wait_soa ADDRESS ZONE: waits (at most 10 s) until ADDRESS answers the
# zone's SOA authoritatively.
hier_wait_soa() {
  local n
  for ((n = 0; n < 100; n++)); do
    if dig +norec +time=1 +tries=1 "@$1" "$2" SOA 2>/dev/null | grep -q 'status: NOERROR'; then
      return 0
    fi
    sleep 0.1
  done
  hier_fail "no SOA for $2 from $1"
}

# The unsigned hierarchy: root on the thirteen root addresses, test. on
# HIER_TLD_ADDR, glue.test. by `serve` (HTTP counters on 127.0.0.1:8080),
# glueless.test. by NSD.
hier_start_tree() {
  local serve=$1
  hier_start_nsd root . "$HIER_ZONES/root.zone" "${HIER_ROOT_ADDRS[@]}"
  hier_start_nsd tld test. "$HIER_ZONES/test.zone" "$HIER_TLD_ADDR"
  hier_start_nsd glueless glueless.test. "$HIER_ZONES/glueless.test.zone" "$HIER_GLUELESS_ADDR"
  printf '[server]\nlisten = %s:53\n' "$HIER_GLUE_ADDR" >"$HIER_WORK/serve.conf"
  hier_start serve "$serve" -c "$HIER_WORK/serve.conf" glue.test. "$HIER_ZONES/glue.test.zone"
  local a
  for a in "${HIER_ROOT_ADDRS[@]}"; do hier_wait_soa "$a" .; done
  hier_wait_soa "$HIER_TLD_ADDR" test.
  hier_wait_soa "$HIER_GLUE_ADDR" glue.test.
  hier_wait_soa "$HIER_GLUELESS_ADDR" glueless.test.
}

# The signed copy (signed/, made by signed/make.sh): root and test. as
# above, sec.test. (signed), insecure.test. (unsigned, no DS),
# expired.test. (signatures expired) and deep.sub2.test. (signed, delegated
# below the empty name sub2.test.) by NSD.
HIER_ANCHOR=$HIER_DIR/signed/root.key
hier_start_signed_tree() {
  local signed=$HIER_DIR/signed
  hier_start_nsd root . "$signed/root.zone.signed" "${HIER_ROOT_ADDRS[@]}"
  hier_start_nsd tld test. "$signed/test.zone.signed" "$HIER_TLD_ADDR"
  hier_start_nsd sec sec.test. "$signed/sec.test.zone.signed" 127.53.4.1
  hier_start_nsd insecure insecure.test. "$signed/insecure.test.zone" 127.53.4.2
  hier_start_nsd expired expired.test. "$signed/expired.test.zone.signed" 127.53.4.3
  hier_start_nsd deep deep.sub2.test. "$signed/deep.sub2.test.zone.signed" 127.53.4.4
  local a
  for a in "${HIER_ROOT_ADDRS[@]}"; do hier_wait_soa "$a" .; done
  hier_wait_soa "$HIER_TLD_ADDR" test.
  hier_wait_soa 127.53.4.1 sec.test.
  hier_wait_soa 127.53.4.2 insecure.test.
  hier_wait_soa 127.53.4.3 expired.test.
  hier_wait_soa 127.53.4.4 deep.sub2.test.
}

# hier_start_unbound PORT [TRUST_ANCHOR_FILE]: the reference resolver, a
# plain process, iterating from the test root; validating only when given a
# trust anchor. HIER_UNBOUND_THREADS threads (default 1).
hier_start_unbound() {
  hier_unbound unbound "$1" "${2:-}" ""
}

# hier_start_unbound_forwarder NAME PORT UPSTREAM_PORT TRUST_ANCHOR_FILE: a
# validating Unbound that forwards every question to the resolver on
# 127.0.0.1:UPSTREAM_PORT, as a client's own resolver would. Nothing stays
# in its cache (every TTL capped to 0), so each question goes upstream.
hier_start_unbound_forwarder() {
  hier_unbound "$1" "$2" "$4" "$3"
}

# hier_unbound NAME PORT TRUST_ANCHOR_FILE FORWARD_PORT (the last two may
# be empty): one Unbound, its files in $HIER_WORK/NAME.
hier_unbound() {
  local name=$1 port=$2 anchor=$3 forward=$4 dir=$HIER_WORK/$1
  mkdir -p "$dir"
  {
    echo "server:"
    echo "  interface: 127.0.0.1@$port"
    echo "  do-daemonize: no"
    echo "  username: \"\""
    echo "  chroot: \"\""
    echo "  directory: \"$dir\""
    echo "  pidfile: \"$dir/unbound.pid\""
    echo "  use-syslog: no"
    echo "  logfile: \"\""
    echo "  verbosity: 1"
    echo "  num-threads: ${HIER_UNBOUND_THREADS:-1}"
    echo "  do-ip6: no"
    echo "  do-not-query-localhost: no"
    echo "  root-hints: \"$HIER_DIR/root.hints\""
    echo "  qname-minimisation: no"
    echo "  prefetch: no"
    echo "  minimal-responses: no"
    echo "  access-control: 127.0.0.0/8 allow"
    # test. is a special-use name that Unbound answers locally by default.
    echo "  local-zone: \"test.\" nodefault"
    # A server that never answers: give up after about a second per try
    # and still send the SERVFAIL, however late.
    echo "  infra-cache-max-rtt: 1000"
    echo "  discard-timeout: 0"
    if [ -n "$anchor" ]; then
      echo "  module-config: \"validator iterator\""
      echo "  trust-anchor-file: \"$anchor\""
      echo "  val-log-level: 2"
    else
      echo "  module-config: \"iterator\""
    fi
    if [ -n "$forward" ]; then
      echo "  cache-max-ttl: 0"
      echo "  cache-max-negative-ttl: 0"
    fi
    echo "remote-control:"
    echo "  control-enable: no"
    if [ -n "$forward" ]; then
      echo "forward-zone:"
      echo "  name: \".\""
      echo "  forward-addr: 127.0.0.1@$forward"
    fi
  } >"$dir/unbound.conf"
  hier_start "$name" unbound -d -c "$dir/unbound.conf"
}

# hier_wait_resolver PORT NAME: waits (at most 20 s) until the resolver on
# 127.0.0.1:PORT answers anything for NAME.
hier_wait_resolver() {
  local n
  for ((n = 0; n < 100; n++)); do
    if dig +time=2 +tries=1 -p "$1" @127.0.0.1 "$2" A 2>/dev/null | grep -q 'status: '; then
      return 0
    fi
    sleep 0.2
  done
  hier_fail "the resolver on port $1 never answered"
}

# hier_bench_zone FILE NAMES: the bench.test. leaf (its server on
# HIER_BENCH_ADDR) with names n0000.. n(NAMES-1), one A record each.
hier_bench_zone() {
  local i
  {
    echo "\$ORIGIN bench.test."
    echo "\$TTL 3600"
    echo "@ SOA ns.bench.test. hostmaster.bench.test. 1 1800 900 604800 300"
    echo "@ NS ns.bench.test."
    echo "ns A $HIER_BENCH_ADDR"
    for ((i = 0; i < $2; i++)); do
      printf 'n%04d A 192.0.2.%d\n' "$i" $((i % 250 + 1))
    done
  } >"$1"
}

# Readiness probes that send nothing upstream, so that caches stay empty.
# hier_wait_unbound PORT: waits (at most 10 s) for Unbound's local answer.
hier_wait_unbound() {
  local n
  for ((n = 0; n < 100; n++)); do
    dig +time=1 +tries=1 -p "$1" @127.0.0.1 localhost. A 2>/dev/null | grep -q 'status: NOERROR' && return 0
    sleep 0.1
  done
  hier_fail "Unbound on port $1 never answered"
}

# hier_wait_recursor SOCKET: waits (at most 10 s) until the recursor's
# control socket answers PING.
hier_wait_recursor() {
  local n
  for ((n = 0; n < 100; n++)); do
    [ "$("$HIER_PYTHON" - "$1" 2>/dev/null <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(1)
s.connect(sys.argv[1])
s.sendall(b"PING\n")
print(s.makefile().read().strip())
PY
    )" = OK ] && return 0
    sleep 0.1
  done
  hier_fail "the recursor behind $1 never answered PING"
}
