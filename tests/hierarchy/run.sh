#!/usr/bin/env bash
# End-to-end resolution through a DNS hierarchy of its own: NSD serving the
# root on the thirteen root server addresses and the TLD test., `serve` and
# NSD serving the leaves, all inside a private network namespace with only
# lo, so that nothing a resolver sends can leave the machine.
#
# Usage: tests/hierarchy/run.sh BUILD_DIR MODE
#   unbound          Unbound resolves the table of check.py over the unsigned
#                    tree: the hierarchy itself is right.
#   recursor         BUILD_DIR/recursor (validation off) resolves the same
#                    table, Unbound beside it for comparison; then SHUTDOWN
#                    ends it cleanly.
#   dnssec-unbound   Unbound validates the signed tree from its test root key.
#   dnssec-recursor  BUILD_DIR/recursor, configured with the test root key as
#                    its trust anchor, validates the signed tree, Unbound
#                    beside it; then SHUTDOWN.
# Exit status: 0 passed, 1 failed, 77 skipped (no namespace, tool or binary).
set -euo pipefail

source "$(dirname "$0")/lib.sh"

[ $# -eq 2 ] || hier_fail "usage: $0 BUILD_DIR unbound|recursor|dnssec-unbound|dnssec-recursor"
build=$(cd "$1" && pwd)
mode=$2
case "$mode" in
  unbound | recursor) table=plain ;;
  dnssec-unbound | dnssec-recursor) table=signed ;;
  *) hier_fail "unknown mode $mode" ;;
esac

for tool in nsd nsd-control unbound dig; do
  command -v "$tool" >/dev/null || hier_skip "$tool missing (scripts/setup installs it)"
done
"$HIER_PYTHON" -c 'import dns.message' 2>/dev/null || hier_skip "python3-dnspython missing (scripts/setup installs it)"
[ -x "$build/serve" ] || hier_fail "$build/serve not built"

recursor=
case "$mode" in
  recursor | dnssec-recursor)
    recursor=$build/recursor
    [ -x "$recursor" ] || hier_skip "$recursor not built yet"
    ;;
esac

hier_enter "$@"
hier_isolate
hier_workdir

unbound_port=5300
if [ "$table" = plain ]; then
  hier_start_tree "$build/serve"
  hier_start_unbound "$unbound_port"
  rec_options=(--disable-dnssec)
else
  hier_start_signed_tree
  hier_start_unbound "$unbound_port" "$HIER_ANCHOR"
  # The test root's key as the trust anchor, from the configuration.
  printf '[server]\nlisten = 127.0.0.1:53\ntrust_anchor_file = %s\n' "$HIER_ANCHOR" \
    >"$HIER_WORK/recursor.conf"
  rec_options=(--enable-dnssec -c "$HIER_WORK/recursor.conf")
fi
hier_wait_resolver "$unbound_port" ns.nic.test.
resolvers=()

if [ -n "$recursor" ]; then
  rec_port=5301
  rec_http=127.0.0.1:8081
  rec_sock=$HIER_WORK/recursor.sock
  hier_start recursor "$recursor" --listen "127.0.0.1:$rec_port" --control-socket "$rec_sock" \
    --http-listen "$rec_http" "${rec_options[@]}"
  rec_pid=${HIER_PIDS[-1]}
  hier_wait_resolver "$rec_port" ns.nic.test.
  resolvers+=(--resolver "recursor=127.0.0.1:$rec_port,tcp,stats=http://$rec_http/stats")
fi
resolvers+=(--reference "unbound=127.0.0.1:$unbound_port,tcp")

status=0
# Well within ctest's time-out, so that the trap still stops everything.
timeout 200 "$HIER_PYTHON" "$HIER_DIR/check.py" "$table" "${resolvers[@]}" || status=1

if [ -n "$recursor" ]; then
  reply=$("$HIER_PYTHON" - "$rec_sock" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"SHUTDOWN\n")
print(s.makefile().read().strip())
EOF
  ) || reply="(no reply)"
  echo "SHUTDOWN replied: $reply"
  [ "$reply" = OK ] || { echo "FAIL  SHUTDOWN reply"; status=1; }
  for ((n = 0; n < 100; n++)); do
    hier_alive "$rec_pid" || break
    sleep 0.1
  done
  if hier_alive "$rec_pid"; then
    echo "FAIL  the recursor still runs 10 s after SHUTDOWN"
    status=1
  else
    rc=0
    wait "$rec_pid" || rc=$?
    [ "$rc" -eq 0 ] || { echo "FAIL  the recursor exited with status $rc after SHUTDOWN"; status=1; }
    [ ! -e "$rec_sock" ] || { echo "FAIL  the control socket file is still there after SHUTDOWN"; status=1; }
  fi
fi
exit "$status"
