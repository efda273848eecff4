#!/usr/bin/env bash
# Resolver benchmark: `recursor` and Unbound, one after the other in one run,
# resolving the 2,000 names of a leaf zone through the test hierarchy of
# tests/hierarchy (root and TLD test. by NSD, the leaf bench.test. by serve),
# inside a private network namespace with only lo.
#
# For each resolver, from a cold start:
#   cold pass: every name asked once (dnsperf -n 1); the queries the resolver
#     sent upstream are counted where they arrive: NSD's own counters at the
#     root and the TLD, serve's /stats at the leaf;
#   hit pass: the same names for SECONDS seconds, all answered from cache.
#
# Usage: bench/recursor_hierarchy.sh [SECONDS per hit pass (default 10)]
# Environment: BUILD (build directory, default build), THREADS (Unbound's
# threads and serve's; default the recursor's worker count: one per processor,
# at least 2), PERF_THREADS (dnsperf threads, default 2), CLIENTS (dnsperf
# clients, default 16), OUTSTANDING (dnsperf -q, default 100).
# Needs root (for the namespace), BUILD/recursor and BUILD/serve, nsd,
# unbound, dnsperf and dig (./scripts/setup installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/hierarchy/lib.sh"

seconds=${1:-10}
build=$(cd "${BUILD:-$here/../build}" && pwd)
cpus=$(nproc 2>/dev/null || echo 2)
[ "$cpus" -ge 2 ] || cpus=2
threads=${THREADS:-$cpus}
perf_threads=${PERF_THREADS:-2}
clients=${CLIENTS:-16}
outstanding=${OUTSTANDING:-100}
names=2000

for tool in nsd nsd-control unbound dnsperf dig; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run ./scripts/setup" >&2; exit 1; }
done
for prog in recursor serve; do
  [ -x "$build/$prog" ] || { echo "missing $build/$prog: build it first" >&2; exit 1; }
done

hier_enter "$@"
hier_isolate
hier_workdir

zone=$HIER_WORK/bench.test.zone
hier_bench_zone "$zone" "$names"
for ((i = 0; i < names; i++)); do printf 'n%04d.bench.test A\n' "$i"; done >"$HIER_WORK/names.txt"

hier_start_nsd root . "$HIER_ZONES/root.zone" "${HIER_ROOT_ADDRS[@]}"
hier_start_nsd tld test. "$HIER_ZONES/test.zone" "$HIER_TLD_ADDR"
printf '[server]\nlisten = %s:53\nthreads = %s\n' "$HIER_BENCH_ADDR" "$threads" >"$HIER_WORK/serve.conf"
hier_start serve "$build/serve" -c "$HIER_WORK/serve.conf" bench.test. "$zone"
for a in "${HIER_ROOT_ADDRS[@]}"; do hier_wait_soa "$a" .; done
hier_wait_soa "$HIER_TLD_ADDR" test.
hier_wait_soa "$HIER_BENCH_ADDR" bench.test.

# Readiness is probed without a query that goes upstream, so that both
# resolvers start their cold pass with empty caches.
HIER_UNBOUND_THREADS=$threads hier_start_unbound 5300
hier_start recursor "$build/recursor" --listen 127.0.0.1:5301 --control-socket "$HIER_WORK/recursor.sock" \
  --http-listen 127.0.0.1:8081 --disable-dnssec
hier_wait_unbound 5300
hier_wait_recursor "$HIER_WORK/recursor.sock"

upstream() {
  local leaf
  leaf=$(curl -s http://127.0.0.1:8080/stats | sed -n 's/.*"queries_total":\([0-9]*\).*/\1/p')
  echo "$(hier_nsd_queries root) $(hier_nsd_queries tld) $leaf"
}

perf() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$HIER_WORK/names.txt" -T "$perf_threads" -c "$clients" -q "$outstanding" \
    -t 10 "${@:2}" 2>&1
}

# The first number of dnsperf's line KEY, whole.
field() {
  awk -v key="$1" '$0 ~ key {sub(/.*: */, ""); printf "%.0f\n", $1; exit}'
}

results=()
for res in recursor:5301 unbound:5300; do
  name=${res%%:*}
  port=${res##*:}
  read -r root0 tld0 leaf0 <<<"$(upstream)"
  cold=$(perf "$port" -n 1)
  read -r root1 tld1 leaf1 <<<"$(upstream)"
  hot=$(perf "$port" -l "$seconds")
  results+=("$(printf '%-9s %10s %10s %6s %6s %6s %6s %10s %10s' "$name" \
    "$(field 'Queries per second' <<<"$cold")" "$(field 'Queries lost' <<<"$cold")" \
    $((root1 - root0)) $((tld1 - tld0)) $((leaf1 - leaf0)) $((root1 - root0 + tld1 - tld0 + leaf1 - leaf0)) \
    "$(field 'Queries per second' <<<"$hot")" "$(field 'Queries lost' <<<"$hot")")")
done

echo "$names names of bench.test., resolver threads $threads, dnsperf -T $perf_threads -c $clients -q $outstanding, hit pass ${seconds}s"
printf '%-9s %10s %10s %6s %6s %6s %6s %10s %10s\n' resolver "cold QPS" "cold lost" root tld leaf upstr "hit QPS" "hit lost"
printf '%s\n' "${results[@]}"
