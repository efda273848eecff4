#!/usr/bin/env bash
# The start-up checks of the serve benchmarks (bench/serve_bench_data.sh): a
# port where nothing answers is not taken for a ready server, and when serve
# cannot start because another program holds its fixed HTTP port, the
# benchmark stops naming that program.
# Usage: tests/bench/serve_ready.sh BUILD_DIR   (exit status 77: skipped)
set -euo pipefail
build=$(readlink -f "$1")
cd "$(dirname "$0")/../.."
for tool in dig socat; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (./scripts/setup installs it)"; exit 77; }
done
[ -x "$build/serve" ] || { echo "skipped: no $build/serve"; exit 77; }

. bench/serve_bench_data.sh
. bench/scratch_folder.sh serve-ready-test
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A port that nothing holds, over TCP or UDP.
serve_port=
for _ in $(seq 1 50); do
  port=$((20000 + RANDOM % 20000))
  if ! port_holder "$port" tcp >/dev/null && ! port_holder "$port" udp >/dev/null; then
    serve_port=$port
    break
  fi
done
[ -n "$serve_port" ] || { echo "skipped: no free port found"; exit 77; }

# Nothing answers there: dig's "communications error" is no answer.
if READY_TRIES=2 wait_ready "$serve_port" 2>/dev/null; then
  fail "a port where nothing answers was taken for a ready server"
fi

# Another program holds serve's HTTP port: serve cannot start, and the
# benchmark says who holds the port.
port_holder 8080 tcp >/dev/null && { echo "skipped: 127.0.0.1:8080 is taken"; exit 77; }
socat TCP-LISTEN:8080,bind=127.0.0.1,reuseaddr,fork /dev/null &
holder=$!
pids+=("$holder")
for _ in $(seq 1 100); do
  port_holder 8080 tcp >/dev/null && break
  kill -0 "$holder" 2>/dev/null || { echo "skipped: 127.0.0.1:8080 could not be held"; exit 77; }
  sleep 0.05
done
write_bench_zone "$work/bench.zone"
write_serve_conf "$work/serve.conf" "$serve_port" 1
# In a subshell, as start_serve ends the script when serve does not start.
status=0
(
  start_serve "$build/serve"
  echo "$serve_pid" > "$work/started"
) 2> "$work/message" || status=$?
if [ -f "$work/started" ]; then
  pids+=("$(cat "$work/started")")
  fail "start_serve went on although 127.0.0.1:8080 is held"
fi
[ "$status" -ne 0 ] || fail "start_serve did not fail"
message=$(cat "$work/message")
for line in "127.0.0.1:8080 (TCP) is held by socat (pid $holder)" "error: HTTP metrics address 127.0.0.1:8080" \
  "error: AddressInUse"; do
  grep -qF "$line" <<<"$message" || fail "the message lacks '$line':"$'\n'"$message"
done

[ "$failures" -eq 0 ] || exit 1
echo "ok"
