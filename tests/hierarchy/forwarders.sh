#!/usr/bin/env bash
# What a real client of the recursor gets, judged by independent tools on
# the signed test hierarchy (see lib.sh), with Unbound as the yardstick:
#  - two validating Unbound forwarders with the test trust anchor and no
#    cache, one forwarding to the recursor, one to an Unbound resolver, must
#    give the same rcode, AD bit and answer records for every name of
#    forwarders.py's table (signed, unsigned, CNAMEs, NXDOMAIN, NODATA,
#    wildcard, an answer that needs TCP), asked with dig with and without
#    +dnssec;
#  - the two resolvers asked directly, over UDP and over TCP, with DO and
#    without, must agree on rcode, header flags and the types in the answer
#    and authority sections, but for one difference where both are sound:
#    the recursor does not check the NSEC records of denials and wildcard
#    answers, so it leaves AD clear on them where Unbound sets it (see
#    DENIAL in forwarders.py);
#  - when dnsviz is installed (optional), `dnsviz probe -s` through each
#    resolver of the signed and the unsigned zone, judged with the test
#    trust anchor: the recursor must have no error or warning; Unbound's
#    are listed beside.
#
# Usage: tests/hierarchy/forwarders.sh BUILD_DIR
# Exit status: 0 passed, 1 a difference, 77 skipped (no namespace, tool or
# binary).
set -euo pipefail

source "$(dirname "$0")/lib.sh"

[ $# -eq 1 ] || hier_fail "usage: $0 BUILD_DIR"
build=$(cd "$1" && pwd)
for tool in nsd unbound dig; do
  command -v "$tool" >/dev/null || hier_skip "$tool missing (scripts/setup installs it)"
done
recursor=$build/recursor
[ -x "$recursor" ] || hier_skip "$recursor not built yet"

hier_enter "$@"
hier_isolate
hier_workdir

unbound_port=5300
rec_port=5301
fwd_unbound_port=5400
fwd_rec_port=5401

hier_start_signed_tree
hier_start_unbound "$unbound_port" "$HIER_ANCHOR"
printf '[server]\nlisten = 127.0.0.1:%s\ntrust_anchor_file = %s\n' "$rec_port" "$HIER_ANCHOR" \
  >"$HIER_WORK/recursor.conf"
hier_start recursor "$recursor" -c "$HIER_WORK/recursor.conf" --enable-dnssec
hier_start_unbound_forwarder fwd-unbound "$fwd_unbound_port" "$unbound_port" "$HIER_ANCHOR"
hier_start_unbound_forwarder fwd-recursor "$fwd_rec_port" "$rec_port" "$HIER_ANCHOR"
for port in "$unbound_port" "$rec_port" "$fwd_unbound_port" "$fwd_rec_port"; do
  hier_wait_resolver "$port" ns.nic.test.
done

status=0
# Well within ctest's time-out, so that the trap still stops everything.
timeout 120 "$HIER_PYTHON" "$HIER_DIR/forwarders.py" \
  --forwarder "recursor=$fwd_rec_port" --forwarder "unbound=$fwd_unbound_port" \
  --resolver "recursor=$rec_port" --resolver "unbound=$unbound_port" || status=1

if command -v dnsviz >/dev/null; then
  timeout 150 "$HIER_PYTHON" "$HIER_DIR/forwarders.py" --dnsviz "$HIER_ANCHOR" "$HIER_WORK" \
    --resolver "recursor=$rec_port" --resolver "unbound=$unbound_port" || status=1
else
  echo "dnsviz not installed: its probe through the resolvers is skipped (apt-get install dnsviz)"
fi
exit "$status"
