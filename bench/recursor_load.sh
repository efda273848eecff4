#!/usr/bin/env bash
# Resolver load benchmark: `recursor` (one or more builds) and Unbound in one
# run, through the test hierarchy of tests/hierarchy inside a private network
# namespace with only lo, the resolvers pinned to the same CPUs.
#
# Every rate ("QPS") counts correct answers alone, by RCODE: NOERROR for
# cached names and wildcard names, NXDOMAIN for new names; never a fast
# SERVFAIL, whose share is shown beside.
#
# Cache hits: every query a cached name (HIT_NAMES names of bench.test.,
#   asked once before), NOERROR answers per second and the resolver's CPU
#   time per such answer (its user and system time over them).
# Cold resolution: distinct names never asked before under a leaf whose
#   delegation is cached, each answered NXDOMAIN by the leaf; queries per
#   second at 0 ms (bench.test., served by serve) and with every leaf answer
#   held DELAY_MS (slow.test., served by NSD behind bench/udp_delay_relay).
# Under attack: latency of cached names alone, then while an attacker keeps
#   64 queries in flight into silent.test., whose two servers take every
#   query and answer none; a cached name without a NOERROR answer counts as
#   failed.
# Signed cold resolution: then, over the signed copy of the hierarchy with
#   every resolver validating from its test root key, distinct new names
#   under the signed wildcard *.wild.sec.test. (its keys known from one
#   name asked before), its server behind the relay at 0 ms and at
#   DELAY_MS: queries per second, the lost, the share answered SERVFAIL and
#   the queries sent upstream per answered name (NSD's counters).
# Memory of each recursor (resident and virtual) idle after start and at the
# end, with its peak resident size.
#
# Usage: bench/recursor_load.sh [SECONDS per measurement (default 10)]
# Environment:
#   BUILD        build directory (default build): serve, udp_delay_relay and
#                the default recursor
#   RECURSORS    the recursors to compare, LABEL=PATH separated by blanks
#                (default "recursor=BUILD/recursor")
#   ROUNDS       rounds of the cache-hit and cold figures, the resolvers
#                interleaved (default 2)
#   DELAY_MS     the relay's delay (default 5)
#   RES_CPUS     CPUs of the resolvers (taskset list; default 0-3 on 8 or more
#                processors, else all); the load generators, the leaves and
#                the relay run on the others
#   THREADS      Unbound's threads (default the number of RES_CPUS)
#   HIT_NAMES    cached names of the cache-hit figure (default 2000)
#   HIT_CLIENTS, HIT_OUTSTANDING  its dnsperf -c and -q (default 64 and 500),
#                with -T 4
#   COLD_CLIENTS dnsperf -c of the cold figures (default 16)
#   SIGNED_OUTSTANDING  dnsperf -q of the signed cold figures, at 0 ms and
#                with the delay (default FAST_OUTSTANDING and SLOW_OUTSTANDING)
#   FAST_OUTSTANDING, SLOW_OUTSTANDING  their dnsperf -q at 0 ms and with the
#                delay (default 100 and 500: enough in flight for a held leaf)
#   ATTACK_QPS   the attacker's rate limit (default 1000); its queries in
#                flight are 64 whatever the rate
#   PROBE_QPS    rate of the cached-name probe (default 2000)
#   SIGNED       0 leaves out the signed cold figures (default 1)
# Needs root (for the namespace), nsd, unbound, dnsperf and dig.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/hierarchy/lib.sh"

seconds=${1:-10}
build=$(cd "${BUILD:-$here/../build}" && pwd)
recursors=${RECURSORS:-recursor=$build/recursor}
rounds=${ROUNDS:-2}
delay_ms=${DELAY_MS:-5}
cpus=$(nproc 2>/dev/null || echo 2)
if [ -n "${RES_CPUS:-}" ]; then
  res_cpus=$RES_CPUS
elif [ "$cpus" -ge 8 ]; then
  res_cpus=0-$((cpus / 2 - 1))
else
  res_cpus=0-$((cpus - 1))
fi
# The CPUs not given to the resolvers, or all when none are left.
gen_cpus=$("$HIER_PYTHON" - "$res_cpus" "$cpus" <<'EOF'
import sys
taken = set()
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    taken.update(range(int(lo), int(hi or lo) + 1))
rest = [str(c) for c in range(int(sys.argv[2])) if c not in taken]
print(",".join(rest) or "0-%d" % (int(sys.argv[2]) - 1))
EOF
)
res_count=$(taskset -c "$res_cpus" nproc)
threads=${THREADS:-$res_count}
hit_names=${HIT_NAMES:-2000}
hit_clients=${HIT_CLIENTS:-64}
hit_outstanding=${HIT_OUTSTANDING:-500}
cold_clients=${COLD_CLIENTS:-16}
fast_outstanding=${FAST_OUTSTANDING:-100}
slow_outstanding=${SLOW_OUTSTANDING:-500}
attack_qps=${ATTACK_QPS:-1000}
probe_qps=${PROBE_QPS:-2000}
signed=${SIGNED:-1}
signed_outstanding=${SIGNED_OUTSTANDING:-}
cached_names=200

for tool in nsd nsd-control unbound dnsperf dig taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run ./scripts/setup" >&2; exit 1; }
done
for prog in serve udp_delay_relay; do
  [ -x "$build/$prog" ] || { echo "missing $build/$prog: build it first" >&2; exit 1; }
done
for r in $recursors; do
  [ -x "${r#*=}" ] || { echo "missing ${r#*=}" >&2; exit 1; }
done

hier_enter "$@"
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
hier_isolate
hier_workdir

slow_addr=127.53.5.1        # the relay, named by slow.test.'s glue
slow_server=127.53.5.2      # NSD behind it
silent_addrs=(127.53.6.1 127.53.6.2)

# Everything started from here runs on gen_cpus, but for the resolvers.
taskset -p -c "$gen_cpus" $$ >/dev/null

hier_bench_zone "$HIER_WORK/bench.test.zone" "$((hit_names > cached_names ? hit_names : cached_names))"
{
  echo "\$ORIGIN slow.test."
  echo "\$TTL 3600"
  echo "@ SOA ns.slow.test. hostmaster.slow.test. 1 1800 900 604800 300"
  echo "@ NS ns.slow.test."
  echo "ns A $slow_addr"
} >"$HIER_WORK/slow.test.zone"
for ((i = 0; i < cached_names; i++)); do printf 'n%04d.bench.test A\n' "$i"; done >"$HIER_WORK/cached.txt"
for ((i = 0; i < hit_names; i++)); do printf 'n%04d.bench.test A\n' "$i"; done >"$HIER_WORK/hits.txt"

hier_start_nsd root . "$HIER_ZONES/root.zone" "${HIER_ROOT_ADDRS[@]}"
hier_start_nsd tld test. "$HIER_ZONES/test.zone" "$HIER_TLD_ADDR"
printf '[server]\nlisten = %s:53\nthreads = 2\n' "$HIER_BENCH_ADDR" >"$HIER_WORK/serve.conf"
hier_start serve "$build/serve" -c "$HIER_WORK/serve.conf" bench.test. "$HIER_WORK/bench.test.zone"
hier_start_nsd slow slow.test. "$HIER_WORK/slow.test.zone" "$slow_server"
hier_start relay "$build/udp_delay_relay" "$slow_addr" 53 "$slow_server" 53 "$delay_ms"
# The silent servers: every datagram is read and nothing is sent back. (From
# a file: a job started in the background reads its standard input from
# /dev/null.)
cat >"$HIER_WORK/sink.py" <<'EOF'
import selectors, socket, sys
sel = selectors.DefaultSelector()
for a in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a, 53))
    sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        key.fileobj.recv(65536)
EOF
hier_start sink "$HIER_PYTHON" "$HIER_WORK/sink.py" "${silent_addrs[@]}"
for a in "${HIER_ROOT_ADDRS[@]}"; do hier_wait_soa "$a" .; done
hier_wait_soa "$HIER_TLD_ADDR" test.
hier_wait_soa "$HIER_BENCH_ADDR" bench.test.
hier_wait_soa "$slow_addr" slow.test.

# The resolvers, each pinned to res_cpus: LABEL:PORT, Unbound last.
resolvers=()
pids=()
declare -A res_pid
port=5301
taskset -p -c "$res_cpus" $$ >/dev/null
HIER_UNBOUND_THREADS=$threads hier_start_unbound 5300
res_pid[unbound]=${HIER_PIDS[-1]}
for r in $recursors; do
  label=${r%%=*}
  hier_start "$label" "${r#*=}" --listen "127.0.0.1:$port" \
    --control-socket "$HIER_WORK/$label.sock" --disable-dnssec
  resolvers+=("$label:$port")
  pids+=("${HIER_PIDS[-1]}")
  res_pid[$label]=${HIER_PIDS[-1]}
  port=$((port + 1))
done
resolvers+=("unbound:5300")
taskset -p -c "$gen_cpus" $$ >/dev/null
hier_wait_unbound 5300
for r in $recursors; do hier_wait_recursor "$HIER_WORK/${r%%=*}.sock"; done

# memory PID: resident and virtual size and the peak resident size, MiB.
memory() {
  awk '$1 == "VmRSS:" {r = $2} $1 == "VmSize:" {v = $2} $1 == "VmHWM:" {h = $2}
    END {printf "rss %d MiB, virtual %d MiB, peak rss %d MiB", r / 1024, v / 1024, h / 1024}' \
    "/proc/$1/status"
}
idle_memory=()
for i in "${!pids[@]}"; do idle_memory+=("$(memory "${pids[$i]}")"); done

# The delegations of both leaves and the cached names, in every resolver.
for res in "${resolvers[@]}"; do
  for name in warm.bench.test warm.slow.test; do
    dig +time=5 +tries=1 -p "${res##*:}" @127.0.0.1 "$name" A >/dev/null || true
  done
  dnsperf -s 127.0.0.1 -p "${res##*:}" -d "$HIER_WORK/hits.txt" -n 1 -q 20 -t 5 >/dev/null 2>&1
done

# The first number of dnsperf's line KEY, as it is.
field() {
  awk -v key="$1" '$0 ~ key {sub(/.*: */, ""); print $1; exit}'
}

# names ZONE COUNT: COUNT names under ZONE never asked before.
serial=0
names() {
  serial=$((serial + 1))
  awk -v zone="$1" -v n="$2" -v tag="$serial$RANDOM" \
    'BEGIN {for (i = 0; i < n; i++) printf "c%s-%d.%s A\n", tag, i, zone}' >"$HIER_WORK/names.txt"
}

# correct RCODE: from dnsperf's output, the answers with RCODE per second of
# the run, and their number.
correct() {
  awk -v code="$1" '
    /Response codes:/ {for (i = 3; i < NF; i++) if ($i == code) n = $(i + 1)}
    /Run time \(s\):/ {t = $4}
    END {printf "%.0f %d", (t > 0 ? n / t : 0), n}'
}

# servfail: the share of the answers that were SERVFAIL in dnsperf's output.
servfail() {
  local share
  share=$(sed -n 's/.*Response codes:.*SERVFAIL [0-9]* (\([0-9.]*%\)).*/\1/p' | head -n 1)
  echo "${share:-0%}"
}

# cold PORT ZONE OUTSTANDING: NXDOMAIN answers per second over distinct new
# names, the lost and the share answered SERVFAIL.
cold() {
  names "$2" $((seconds * 200000))
  local out
  out=$(dnsperf -s 127.0.0.1 -p "$1" -d "$HIER_WORK/names.txt" -n 1 -l "$seconds" -T 2 \
    -c "$cold_clients" -q "$3" -t 2 2>&1)
  local got
  got=$(correct NXDOMAIN <<<"$out")
  printf '%8.0f %7s %8s' "${got% *}" "$(field 'Queries lost' <<<"$out")" "$(servfail <<<"$out")"
}

# cpu_ticks PID: the process's user and system time so far, in clock ticks.
cpu_ticks() {
  awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"
}
ticks_per_second=$(getconf CLK_TCK)

# hits LABEL PORT: NOERROR answers per second over cached names, the lost, and
# the resolver's CPU microseconds per such answer.
hits() {
  local before after out got completed
  before=$(cpu_ticks "${res_pid[$1]}")
  out=$(dnsperf -s 127.0.0.1 -p "$2" -d "$HIER_WORK/hits.txt" -l "$seconds" -T 4 \
    -c "$hit_clients" -q "$hit_outstanding" -t 2 2>&1)
  after=$(cpu_ticks "${res_pid[$1]}")
  got=$(correct NOERROR <<<"$out")
  completed=${got#* }
  printf '%8.0f %7s %8.2f' "${got% *}" "$(field 'Queries lost' <<<"$out")" \
    "$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$completed" \
      'BEGIN {print (n > 0 ? t / hz * 1e6 / n : 0)}')"
}

hit_rows=()
for ((round = 1; round <= rounds; round++)); do
  for res in "${resolvers[@]}"; do
    hit_rows+=("$(printf '%-9s %5s %s' "${res%%:*}" "$round" "$(hits "${res%%:*}" "${res##*:}")")")
  done
done

cold_rows=()
for ((round = 1; round <= rounds; round++)); do
  for zone in bench.test:$fast_outstanding slow.test:$slow_outstanding; do
    for res in "${resolvers[@]}"; do
      cold_rows+=("$(printf '%-9s %5s %-10s %s' "${res%%:*}" "$round" "${zone%%:*}" \
        "$(cold "${res##*:}" "${zone%%:*}" "${zone##*:}")")")
    done
  done
done

# probe PORT: the cached names at PROBE_QPS for SECONDS: latency in ms
# (median, 99th percentile, highest) and the queries lost.
probe() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$HIER_WORK/cached.txt" -l "$seconds" -Q "$probe_qps" -q 50 \
    -t 2 -v 2>/dev/null | "$HIER_PYTHON" -c '
import sys
lat, lost = [], 0
for line in sys.stdin:
    f = line.split()
    if len(f) < 2 or f[0] != ">":
        continue
    if f[1] == "NOERROR":
        lat.append(float(f[-1]) * 1000)
    else:
        lost += 1
lat.sort()
pick = lambda q: "%8.2f" % lat[min(len(lat) - 1, int(len(lat) * q))] if lat else "%8s" % "-"
print(pick(0.5), pick(0.99), pick(1.0), "%7d" % lost, end="")
'
}

# settle PORT: waits (at most 120 s) until a cached name is answered at once,
# so that one resolver's attack does not leak into its next figure.
settle() {
  local n
  for ((n = 0; n < 120; n++)); do
    dig +time=1 +tries=1 -p "$1" @127.0.0.1 n0000.bench.test A 2>/dev/null | grep -q 'status: NOERROR' &&
      return 0
  done
}

attack_rows=()
for res in "${resolvers[@]}"; do
  port=${res##*:}
  settle "$port"
  calm=$(probe "$port")
  names silent.test 1000000
  dnsperf -s 127.0.0.1 -p "$port" -d "$HIER_WORK/names.txt" -n 1 -l $((seconds + 4)) -q 64 -c 64 \
    -Q "$attack_qps" -t 30 >"$HIER_WORK/attack.out" 2>&1 &
  attacker=$!
  sleep 3
  attacked=$(probe "$port")
  wait "$attacker" || true
  attack_rows+=("$(printf '%-9s %s   %s %8s' "${res%%:*}" "$calm" "$attacked" \
    "$(field 'Queries completed' <"$HIER_WORK/attack.out")")")
done

final_memory=()
for i in "${!pids[@]}"; do final_memory+=("$(memory "${pids[$i]}")"); done

# The signed hierarchy in place of the plain one: sec.test.'s NSD behind the
# relay on its glue address.
signed_rows=()
if [ "$signed" != 0 ]; then
  hier_stop_all
  signed_dir=$HIER_DIR/signed
  sec_addr=127.53.4.1
  sec_server=127.53.4.9
  hier_start_nsd sroot . "$signed_dir/root.zone.signed" "${HIER_ROOT_ADDRS[@]}"
  hier_start_nsd stld test. "$signed_dir/test.zone.signed" "$HIER_TLD_ADDR"
  hier_start_nsd ssec sec.test. "$signed_dir/sec.test.zone.signed" "$sec_server"
  relay_pid=
  # relay DELAY_MS: the relay in front of sec.test., holding replies so long.
  relay() {
    if [ -n "$relay_pid" ]; then
      kill "$relay_pid" 2>/dev/null || true
      wait "$relay_pid" 2>/dev/null || true
    fi
    hier_start "srelay$1" "$build/udp_delay_relay" "$sec_addr" 53 "$sec_server" 53 "$1"
    relay_pid=${HIER_PIDS[-1]}
    hier_wait_soa "$sec_addr" sec.test.
  }
  relay 0
  for a in "${HIER_ROOT_ADDRS[@]}"; do hier_wait_soa "$a" .; done
  hier_wait_soa "$HIER_TLD_ADDR" test.
  printf '[server]\nlisten = 127.0.0.1:53\ntrust_anchor_file = %s\n' "$HIER_ANCHOR" >"$HIER_WORK/signed.conf"
  signed_resolvers=()
  port=5401
  taskset -p -c "$res_cpus" $$ >/dev/null
  HIER_UNBOUND_THREADS=$threads hier_start_unbound 5400 "$HIER_ANCHOR"
  for r in $recursors; do
    label=${r%%=*}
    hier_start "s$label" "${r#*=}" -c "$HIER_WORK/signed.conf" --listen "127.0.0.1:$port" \
      --control-socket "$HIER_WORK/s$label.sock" --enable-dnssec
    signed_resolvers+=("$label:$port")
    port=$((port + 1))
  done
  signed_resolvers+=("unbound:5400")
  taskset -p -c "$gen_cpus" $$ >/dev/null
  hier_wait_unbound 5400
  for r in $recursors; do hier_wait_recursor "$HIER_WORK/s${r%%=*}.sock"; done
  for res in "${signed_resolvers[@]}"; do
    dig +time=5 +tries=1 -p "${res##*:}" @127.0.0.1 warm.wild.sec.test A >/dev/null || true
  done

  # upstream: queries the signed hierarchy's servers have answered so far.
  upstream() {
    echo $(($(hier_nsd_queries sroot) + $(hier_nsd_queries stld) + $(hier_nsd_queries ssec)))
  }
  # cold_signed PORT OUTSTANDING: NOERROR answers per second over new names
  # under the wildcard, the lost, the share SERVFAIL and upstream queries per
  # answered name.
  cold_signed() {
    names wild.sec.test $((seconds * 200000))
    local out before after
    before=$(upstream)
    out=$(dnsperf -s 127.0.0.1 -p "$1" -d "$HIER_WORK/names.txt" -n 1 -l "$seconds" -T 2 \
      -c "$cold_clients" -q "$2" -t 2 2>&1)
    after=$(upstream)
    local got
    got=$(correct NOERROR <<<"$out")
    printf '%8.0f %7s %8s %9s' "${got% *}" \
      "$(field 'Queries lost' <<<"$out")" "$(servfail <<<"$out")" \
      "$(awk -v d=$((after - before)) -v n="$(field 'Queries completed' <<<"$out")" \
        'BEGIN {printf "%.2f", (n > 0 ? d / n : 0)}')"
  }
  for ((round = 1; round <= rounds; round++)); do
    for delay in 0 "$delay_ms"; do
      relay "$delay"
      outstanding=$([ "$delay" = 0 ] && echo "$fast_outstanding" || echo "$slow_outstanding")
      outstanding=${signed_outstanding:-$outstanding}
      for res in "${signed_resolvers[@]}"; do
        signed_rows+=("$(printf '%-9s %5s %5s %s' "${res%%:*}" "$round" "${delay}ms" \
          "$(cold_signed "${res##*:}" "$outstanding")")")
      done
    done
  done
fi

echo "resolvers on CPUs $res_cpus (Unbound $threads threads), load generators and leaves on $gen_cpus;" \
  "${seconds}s per figure; load average $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
echo "Cache hits: $hit_names cached names; dnsperf -T 4 -c $hit_clients -q $hit_outstanding;" \
  "NOERROR answers per second; CPU us per NOERROR answer"
printf '%-9s %5s %8s %7s %8s\n' resolver round QPS lost cpu_us
printf '%s\n' "${hit_rows[@]}"
echo
echo "Cold resolution: new names, NXDOMAIN; slow.test answers held ${delay_ms} ms;" \
  "dnsperf -T 2 -c $cold_clients -q $fast_outstanding (bench.test), $slow_outstanding (slow.test);" \
  "NXDOMAIN answers per second"
printf '%-9s %5s %-10s %8s %7s %8s\n' resolver round leaf QPS lost servfail
printf '%s\n' "${cold_rows[@]}"
echo
echo "Cached names at $probe_qps qps, latency ms of NOERROR answers (p50 p99 max) and failed (lost or" \
  "another RCODE), alone and with 64 queries into silent.test in flight (attacker limited to" \
  "$attack_qps qps; its completed count last)"
printf '%-9s %8s %8s %8s %7s   %8s %8s %8s %7s %8s\n' resolver p50 p99 max failed p50 p99 max failed attack
printf '%s\n' "${attack_rows[@]}"
if [ "$signed" != 0 ]; then
  echo
  echo "Signed cold resolution: new names under *.wild.sec.test, validated; its server held 0 ms and" \
    "${delay_ms} ms; dnsperf -T 2 -c $cold_clients -q ${signed_outstanding:-$fast_outstanding (0 ms), $slow_outstanding};" \
    "NOERROR answers per second, SERVFAIL share and upstream queries per answered name"
  printf '%-9s %5s %5s %8s %7s %8s %9s\n' resolver round delay QPS lost servfail upstream
  printf '%s\n' "${signed_rows[@]}"
fi
echo
echo "Memory"
for i in "${!pids[@]}"; do
  label=$(cut -d: -f1 <<<"${resolvers[$i]}")
  echo "$label idle: ${idle_memory[$i]}"
  echo "$label end:  ${final_memory[$i]}"
done
