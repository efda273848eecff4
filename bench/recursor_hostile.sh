#!/usr/bin/env bash
# Upstream trouble benchmark: `recursor` (one or more builds) and Unbound side
# by side, through the test hierarchy of tests/hierarchy inside a private
# network namespace with only lo. Every phase starts the resolvers afresh.
#
# Loss: bench.test.'s server sits behind bench/udp_delay_relay, which holds
#   each reply DELAY_MS and drops LOSS percent of them at random; NAMES new
#   names (NXDOMAIN) are asked at NAME_QPS. Figure: the share that failed
#   (SERVFAIL or no reply), for each loss rate of LOSSES.
# Slow server: slow.test.'s server answers every query SLOW_MS late; an
#   attacker asks new names under it at each rate of ATTACK_RATES while cached
#   names (PROBE_QPS) and new bench.test. names (NAME_QPS) are asked. Figures:
#   the answered share and the latency (median, 99th percentile) of both.
# Memory: fat.test.'s server truncates every UDP reply and sends 64 kB of
#   TXT over TCP; BURST new names are asked, then, after a pause, the
#   resident size of each recursor and its peak.
# NXNS: hostile.test.'s server refers each name under nxns.hostile.test. to
#   150 NS names without glue in victim.test., whose thirteen servers are
#   addresses of one /24 that answer REFUSED; NXNS_QUERIES such names are
#   asked one after another. Figure: datagrams that reached the victim's
#   network per client query (median, largest).
# Starving: as the slow-server phase, the attacker asking names in zones of
#   hostile.test. that never answer, at each rate of STARVE_RATES:
#   fresh.hostile.test. is delegated with thirteen glue addresses drawn anew
#   for every referral (TTL 0), each name under each.hostile.test. is a zone
#   of its own with thirteen such glue addresses, and gl.hostile.test. is
#   delegated to thirteen NS names without glue whose addresses are drawn
#   anew; every address drawn is one of 2,000 silent ones.
# Burst: BURST_NAMES new bench.test. names (one fast server behind the relay,
#   no delay) asked all at once. Figure: the share answered correctly.
# Bulk: BULK_QUERIES new bench.test. names, 64 clients with up to 1,000
#   queries outstanding, the leaf held BULK_DELAY_MS. Figures: the share
#   answered correctly and correct answers per second.
# Siblings: as the slow-server phase, the attacker asking new names spread
#   over silent1.test., silent2.test. and silent3.test., whose servers never
#   answer, at each rate of SIBLING_RATES; bench.test. is their healthy
#   sibling under the same TLD.
# Eight: as the slow-server phase, the attacker asking new names spread over
#   eight zones of hostile.test. (s0 to s7.eight.hostile.test.), each
#   delegated with thirteen glue addresses drawn anew for every referral, at
#   each rate of EIGHT_RATES.
# Chain: fata.test.'s and fatb.test.'s servers answer each link of a CNAME
#   chain of 10 with the CNAME among 3,000 A records of other owners (about
#   63 kB: TC over UDP, then TCP); the last link has its A record.
#   CHAIN_QUERIES new chains are asked one after another, once with every
#   link in fata.test. and once with the links alternating between the two
#   zones; then as many new names each behind a referral among 3,000
#   additional A records of other names in the referred zone. Figure: the
#   resolver's CPU time (user and system) per client query.
# Every rate and share counts correct answers only (NOERROR or NXDOMAIN, as
# the name has it), never a fast SERVFAIL.
#
# Usage: bench/recursor_hostile.sh [SECONDS per slow-server figure (default 20)]
# Environment:
#   BUILD       build directory (default build): serve, udp_delay_relay and
#               the default recursor
#   RECURSORS   LABEL=PATH separated by blanks (default "recursor=BUILD/recursor")
#   PHASES      any of "loss slow memory nxns starve burst bulk siblings eight
#               chain" (default all)
#   LOSSES      reply loss rates in percent (default "1 3")
#   NAMES       new names per loss figure (default 1000); NAME_QPS their rate (default 50)
#   DELAY_MS    bench.test.'s relay delay (default 20)
#   SLOW_MS     slow.test.'s delay (default 2450)
#   ATTACK_RATES attacker rates in queries per second (default "20 50")
#   PROBE_QPS   rate of the cached-name probe (default 500)
#   BURST       replies of 64 kB in the memory phase (default 3000)
#   NXNS_QUERIES client queries of the NXNS phase (default 20)
#   STARVE_RATES attacker rates of the starving phase (default "20 60")
#   STARVE_ZONES its zones (default "fresh.hostile.test each.hostile.test gl.hostile.test")
#   BURST_NAMES names of the burst (default 200)
#   BULK_QUERIES queries of the bulk (default 120000); BULK_DELAY_MS its
#               leaf delay (default 5)
#   SIBLING_RATES attacker rates of the siblings phase (default "20 40")
#   EIGHT_RATES attacker rates of the eight phase (default "80")
#   CHAIN_QUERIES client queries per chain figure (default 30)
#   RES_CPUS    CPUs of the resolvers (taskset list; default 0-3); the rest
#               run everything else
# Needs root (for the namespace), nsd, unbound, dnsperf, dig and python3-dnspython.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/hierarchy/lib.sh"

seconds=${1:-20}
build=$(cd "${BUILD:-$here/../build}" && pwd)
recursors=${RECURSORS:-recursor=$build/recursor}
phases=${PHASES:-loss slow memory nxns starve burst bulk siblings eight chain}
losses=${LOSSES:-1 3}
names_per_figure=${NAMES:-1000}
name_qps=${NAME_QPS:-50}
delay_ms=${DELAY_MS:-20}
slow_ms=${SLOW_MS:-2450}
attack_rates=${ATTACK_RATES:-20 50}
probe_qps=${PROBE_QPS:-500}
burst=${BURST:-3000}
nxns_queries=${NXNS_QUERIES:-20}
starve_rates=${STARVE_RATES:-20 60}
starve_zones=${STARVE_ZONES:-fresh.hostile.test each.hostile.test gl.hostile.test}
burst_names=${BURST_NAMES:-200}
bulk_queries=${BULK_QUERIES:-120000}
bulk_delay_ms=${BULK_DELAY_MS:-5}
sibling_rates=${SIBLING_RATES:-20 40}
eight_rates=${EIGHT_RATES:-80}
chain_queries=${CHAIN_QUERIES:-30}
res_cpus=${RES_CPUS:-0-3}
cpus=$(nproc 2>/dev/null || echo 2)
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
threads=$(taskset -c "$res_cpus" nproc)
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
hier_isolate
hier_workdir
taskset -p -c "$gen_cpus" $$ >/dev/null

bench_server=127.53.3.2  # serve, behind the relay on HIER_BENCH_ADDR
slow_addr=127.53.5.1     # the relay, named by slow.test.'s glue
slow_server=127.53.5.2   # NSD behind it
fat_addr=127.53.8.1
hostile_addr=127.53.9.1
fata_addr=127.53.10.1   # fata.test. and fatb.test.: the chain phase
fatb_addr=127.53.10.2
victim_net=127.60.1     # victim.test.'s thirteen servers: .1 to .13
silent_net=127.62       # the silent addresses hostile.test. hands out

# The TLD with one more delegation: fat.test.
cp "$HIER_ZONES/test.zone" "$HIER_WORK/test.zone"
printf 'fat NS ns.fat.test.\nns.fat A %s\n' "$fat_addr" >>"$HIER_WORK/test.zone"
printf 'hostile NS ns.hostile.test.\nns.hostile A %s\n' "$hostile_addr" >>"$HIER_WORK/test.zone"
printf 'fata NS ns.fata.test.\nns.fata A %s\nfatb NS ns.fatb.test.\nns.fatb A %s\n' \
  "$fata_addr" "$fatb_addr" >>"$HIER_WORK/test.zone"
for ((i = 1; i <= 13; i++)); do
  printf 'victim NS ns%d.victim.test.\nns%d.victim A %s.%d\n' "$i" "$i" "$victim_net" "$i"
done >>"$HIER_WORK/test.zone"
# Three silent siblings of bench.test., two servers each among the silent
# addresses.
for ((i = 1; i <= 3; i++)); do
  printf 'silent%d NS ns1.silent%d.test.\nsilent%d NS ns2.silent%d.test.\n' "$i" "$i" "$i" "$i"
  printf 'ns1.silent%d A %s.0.%d\nns2.silent%d A %s.0.%d\n' "$i" "$silent_net" $((2 * i - 1)) \
    "$i" "$silent_net" $((2 * i))
done >>"$HIER_WORK/test.zone"
hier_bench_zone "$HIER_WORK/bench.test.zone" "$cached_names"
{
  echo "\$ORIGIN slow.test."
  echo "\$TTL 3600"
  echo "@ SOA ns.slow.test. hostmaster.slow.test. 1 1800 900 604800 300"
  echo "@ NS ns.slow.test."
  echo "ns A $slow_addr"
} >"$HIER_WORK/slow.test.zone"
for ((i = 0; i < cached_names; i++)); do printf 'n%04d.bench.test A\n' "$i"; done >"$HIER_WORK/cached.txt"

hier_start_nsd root . "$HIER_ZONES/root.zone" "${HIER_ROOT_ADDRS[@]}"
hier_start_nsd tld test. "$HIER_WORK/test.zone" "$HIER_TLD_ADDR"
printf '[server]\nlisten = %s:53\nthreads = 2\n' "$bench_server" >"$HIER_WORK/serve.conf"
hier_start serve "$build/serve" -c "$HIER_WORK/serve.conf" bench.test. "$HIER_WORK/bench.test.zone"
hier_start_nsd slow slow.test. "$HIER_WORK/slow.test.zone" "$slow_server"
hier_start slow_relay "$build/udp_delay_relay" "$slow_addr" 53 "$slow_server" 53 "$slow_ms"
# fat.test.: TC over UDP, 64 kB of TXT over TCP, for any name. (From a file:
# a job started in the background reads its standard input from /dev/null.)
cat >"$HIER_WORK/fat.py" <<'EOF'
import socket, struct, sys, threading
import dns.message, dns.rdataclass, dns.rdatatype, dns.rrset, dns.flags

addr = sys.argv[1]
text = b"x" * 250

def reply(wire, tcp):
    q = dns.message.from_wire(wire)
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    if not tcp:
        r.flags |= dns.flags.TC
        return r.to_wire()
    name = q.question[0].name
    rrset = dns.rrset.from_text(name, 300, "IN", "TXT",
                                *['"%s%03d"' % (text.decode(), i) for i in range(240)])
    r.answer.append(rrset)
    return r.to_wire(max_size=65535)

def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        wire, peer = s.recvfrom(65536)
        try:
            s.sendto(reply(wire, False), peer)
        except Exception:
            pass

def serve_conn(c):
    with c:
        try:
            n = struct.unpack("!H", c.recv(2, socket.MSG_WAITALL))[0]
            out = reply(c.recv(n, socket.MSG_WAITALL), True)
            c.sendall(struct.pack("!H", len(out)) + out)
        except Exception:
            pass

threading.Thread(target=udp, daemon=True).start()
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((addr, 53))
t.listen(512)
while True:
    c, _ = t.accept()
    threading.Thread(target=serve_conn, args=(c,), daemon=True).start()
EOF
hier_start fat "$HIER_PYTHON" "$HIER_WORK/fat.py" "$fat_addr"
# fata.test. and fatb.test.: links of CNAME chains among 3,000 A records of
# other owners (see Chain above). lK-sTAG.fata.test. points to
# lK+1-sTAG.fata.test., lK-aTAG to lK+1-aTAG in the other zone; l10 has an
# A record, any other name no data. www.zTAG.fata.test. is referred to
# zTAG.fata.test. on fatb.test.'s server, among 3,000 additional A records of
# other names in that zone; that server answers it. Replies are put together
# from octets, the 3,000 records made once per offset of the zone's name in
# the question.
cat >"$HIER_WORK/chain.py" <<'EOF'
import socket, struct, sys, threading

zones = {sys.argv[1]: "fata.test.", sys.argv[2]: "fatb.test."}
fatb = bytes(int(o) for o in sys.argv[2].split("."))
links, others = 10, 3000
cache = {}

def label(i):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while True:
        out = digits[i % 36] + out
        i //= 36
        if i == 0:
            return "x" + out

# The records of other owners before and after the CNAME, their names
# pointing at the zone's name in the question.
def unrelated(offset):
    if offset not in cache:
        rest = struct.pack("!HHHIH", 0xC000 | offset, 1, 1, 300, 4) + bytes([192, 0, 2, 99])
        cache[offset] = [b"".join(bytes([len(l)]) + l.encode() + rest for l in map(label, range(i, j)))
                         for i, j in ((0, others // 2), (others // 2, others))]
    return cache[offset]

def wire(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\0"

def answer(query, zone, tcp):
    qid, flags = struct.unpack("!HH", query[:4])
    labels, at = [], 12
    while query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode().lower())
        at += query[at] + 1
    question = query[12:at + 5]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    qname = ".".join(labels) + "."
    def head(rcode, an, ns=0, tc=0, ar=0, aa=0x0400):
        return struct.pack("!HHHHHH", qid, 0x8000 | aa | (flags & 0x0100) | tc | rcode, 1, an, ns, ar)
    referred = len(labels) == 4 and labels[1][:1] == "z" and qname.endswith(".fata.test.")
    if referred and zone == "fatb.test.":
        return head(0, 1) + question + struct.pack("!HHHIH", 0xC00C, 1, 1, 300, 4) + bytes([192, 0, 2, 80])
    if referred:
        if not tcp:
            return head(0, 0, 0, 0x0200, 0, 0) + question
        cut = 12 + 1 + len(labels[0])
        server = b"\x02ns" + struct.pack("!H", 0xC000 | cut)
        ns = struct.pack("!HHHIH", 0xC000 | cut, 2, 1, 300, len(server)) + server
        glue = server + struct.pack("!HHIH", 1, 1, 300, 4) + fatb
        before, after = unrelated(cut)
        return head(0, 0, 1, 0, others + 1, 0) + question + ns + glue + before + after
    if qname != zone and not qname.endswith("." + zone):
        return head(5, 0) + question
    soa = wire("ns." + zone) + wire("hostmaster." + zone) + struct.pack("!IIIII", 1, 1800, 900, 604800, 300)
    soa = struct.pack("!HHHIH", 0xC000 | (at + 1 - len(wire(zone))), 6, 1, 300, len(soa)) + soa
    parts = labels[0].split("-", 1) if len(labels) == zone.count(".") + 1 else []
    if len(parts) != 2 or parts[0][:1] != "l" or not parts[0][1:].isdigit() or parts[1][:1] not in "sa":
        return head(0, 0, 1) + question + soa
    k = int(parts[0][1:])
    if k >= links:
        if qtype != 1:
            return head(0, 0, 1) + question + soa
        return head(0, 1) + question + struct.pack("!HHHIH", 0xC00C, 1, 1, 300, 4) + bytes([192, 0, 2, 80])
    if not tcp:
        return head(0, 0, 0, 0x0200) + question
    target_zone = zone
    if parts[1][0] == "a":
        target_zone = "fatb.test." if zone == "fata.test." else "fata.test."
    target = wire("l%d-%s.%s" % (k + 1, parts[1], target_zone))
    cname = struct.pack("!HHHIH", 0xC00C, 5, 1, 300, len(target)) + target
    before, after = unrelated(12 + 1 + len(labels[0]))
    return head(0, others + 1) + question + before + cname + after

def udp(addr, zone):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        query, peer = s.recvfrom(65536)
        try:
            s.sendto(answer(query, zone, False), peer)
        except Exception:
            pass

def serve_conn(c, zone):
    with c:
        try:
            c.settimeout(10)
            while True:
                size = c.recv(2, socket.MSG_WAITALL)
                if len(size) != 2:
                    return
                out = answer(c.recv(struct.unpack("!H", size)[0], socket.MSG_WAITALL), zone, True)
                c.sendall(struct.pack("!H", len(out)) + out)
        except Exception:
            pass

def tcp(addr, zone):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((addr, 53))
    t.listen(512)
    while True:
        c, _ = t.accept()
        threading.Thread(target=serve_conn, args=(c, zone), daemon=True).start()

for addr, zone in zones.items():
    threading.Thread(target=udp, args=(addr, zone), daemon=True).start()
    threading.Thread(target=tcp, args=(addr, zone), daemon=True).start()
threading.Event().wait()
EOF
hier_start chain "$HIER_PYTHON" "$HIER_WORK/chain.py" "$fata_addr" "$fatb_addr"
# hostile.test.: the attacker's zone (see NXNS and Starving above); beside it
# the victim network, which counts what reaches it into a file, and the
# silent addresses, which read and drop.
cat >"$HIER_WORK/hostile.py" <<'EOF'
import os, random, selectors, socket, struct, sys
import dns.exception, dns.message, dns.rcode, dns.rdatatype, dns.rrset, dns.flags, dns.name

addr, victim_net, silent_net, count_file = sys.argv[1:5]
silent = ["%s.%d.%d" % (silent_net, a, b) for a in range(8) for b in range(1, 251)]
zone = dns.name.from_text("hostile.test.")
nxns = dns.name.from_text("nxns.hostile.test.")
fresh = dns.name.from_text("fresh.hostile.test.")
gl = dns.name.from_text("gl.hostile.test.")
each = dns.name.from_text("each.hostile.test.")
eight = dns.name.from_text("eight.hostile.test.")
addrs = dns.name.from_text("addr.hostile.test.")

def referral(r, cut, ns_names, glue):
    r.authority.append(dns.rrset.from_text(cut, 0, "IN", "NS", *ns_names))
    for name in glue:
        r.additional.append(dns.rrset.from_text(name, 0, "IN", "A", random.choice(silent)))

def answer(wire, tcp):
    q = dns.message.from_wire(wire)
    r = dns.message.make_response(q)
    qname = q.question[0].name
    tag = "%08x" % random.getrandbits(32)
    if qname.is_subdomain(nxns) and qname != nxns:
        cut = dns.name.Name(qname.labels[-(len(nxns.labels) + 1):])
        referral(r, cut, ["x%d-%s.victim.test." % (i, cut.labels[0].decode()) for i in range(150)], [])
    elif qname.is_subdomain(fresh):
        names = ["ns%d.fresh.hostile.test." % i for i in range(13)]
        referral(r, fresh, names, names)
    elif qname.is_subdomain(eight) and len(qname) > len(eight) + 1:
        cut = dns.name.Name(qname.labels[-(len(eight.labels) + 1):])
        names = ["ns%d.%s" % (i, cut.to_text()) for i in range(13)]
        referral(r, cut, names, names)
    elif qname.is_subdomain(each) and qname != each:
        cut = dns.name.Name(qname.labels[-(len(each.labels) + 1):])
        names = ["ns%d.%s" % (i, cut.to_text()) for i in range(13)]
        referral(r, cut, names, names)
    elif qname.is_subdomain(gl):
        referral(r, gl, ["a%d-%s.addr.hostile.test." % (i, tag) for i in range(13)], [])
    elif qname.is_subdomain(addrs) and q.question[0].rdtype == dns.rdatatype.A:
        r.flags |= dns.flags.AA
        r.answer.append(dns.rrset.from_text(qname, 0, "IN", "A", random.choice(silent)))
    else:
        r.flags |= dns.flags.AA
        r.set_rcode(dns.rcode.NXDOMAIN)
    limit = 65535 if tcp else max(q.payload if q.edns >= 0 else 512, 512)
    try:
        return r.to_wire(max_size=limit)
    except dns.exception.TooBig:
        r = dns.message.make_response(q)
        r.flags |= dns.flags.TC
        return r.to_wire()

def serve_tcp(listener):
    c, _ = listener.accept()
    with c:
        try:
            c.settimeout(2)
            n = struct.unpack("!H", c.recv(2, socket.MSG_WAITALL))[0]
            out = answer(c.recv(n, socket.MSG_WAITALL), True)
            c.sendall(struct.pack("!H", len(out)) + out)
        except Exception:
            pass

sel = selectors.DefaultSelector()
def bind(a, role):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a, 53))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, role)
bind(addr, "hostile")
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((addr, 53))
listener.listen(128)
sel.register(listener, selectors.EVENT_READ, "tcp")
for i in range(1, 14):
    bind("%s.%d" % (victim_net, i), "victim")
for a in silent:
    bind(a, "silent")
reached, written = 0, -1
while True:
    for key, _ in sel.select(0.1):
        s = key.fileobj
        if key.data == "tcp":
            serve_tcp(s)
            continue
        while True:
            try:
                wire, peer = s.recvfrom(65536)
            except BlockingIOError:
                break
            try:
                if key.data == "hostile":
                    s.sendto(answer(wire, False), peer)
                elif key.data == "victim":
                    reached += 1
                    r = dns.message.make_response(dns.message.from_wire(wire))
                    r.set_rcode(dns.rcode.REFUSED)
                    s.sendto(r.to_wire(), peer)
            except Exception:
                pass
    if reached != written:
        with open(count_file + ".new", "w") as f:
            f.write("%d\n" % reached)
        os.replace(count_file + ".new", count_file)
        written = reached
EOF
hier_start hostile "$HIER_PYTHON" "$HIER_WORK/hostile.py" "$hostile_addr" "$victim_net" "$silent_net" \
  "$HIER_WORK/victim.count"
for a in "${HIER_ROOT_ADDRS[@]}"; do hier_wait_soa "$a" .; done
hier_wait_soa "$HIER_TLD_ADDR" test.
hier_wait_soa "$bench_server" bench.test.
hier_wait_soa "$slow_server" slow.test.
for ((n = 0; n < 100; n++)); do [ -f "$HIER_WORK/victim.count" ] && break; sleep 0.1; done

# The bench leaf's relay, started again for each loss rate.
relay_pid=
relay() {
  if [ -n "$relay_pid" ]; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  hier_start relay "$build/udp_delay_relay" "$HIER_BENCH_ADDR" 53 "$bench_server" 53 "${2:-$delay_ms}" "$1"
  relay_pid=${HIER_PIDS[-1]}
  hier_wait_soa "$HIER_BENCH_ADDR" bench.test.
}

# The resolvers, pinned to res_cpus: LABEL:PORT:PID, Unbound last.
resolvers=()
start_resolvers() {
  resolvers=()
  local port=5301 r
  taskset -p -c "$res_cpus" $$ >/dev/null
  for r in $recursors; do
    hier_start "${r%%=*}" "${r#*=}" --listen "127.0.0.1:$port" \
      --control-socket "$HIER_WORK/${r%%=*}.sock" --disable-dnssec
    resolvers+=("${r%%=*}:$port:${HIER_PIDS[-1]}")
    port=$((port + 1))
  done
  HIER_UNBOUND_THREADS=$threads hier_start_unbound 5300
  resolvers+=("unbound:5300:${HIER_PIDS[-1]}")
  taskset -p -c "$gen_cpus" $$ >/dev/null
  hier_wait_unbound 5300
  for r in $recursors; do hier_wait_recursor "$HIER_WORK/${r%%=*}.sock"; done
}
stop_resolvers() {
  local r pid n
  for r in "${resolvers[@]}"; do
    pid=${r##*:}
    kill -TERM "$pid" 2>/dev/null || true
  done
  for r in "${resolvers[@]}"; do
    pid=${r##*:}
    for ((n = 0; n < 50; n++)); do hier_alive "$pid" || break; sleep 0.1; done
    hier_alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$HIER_WORK/unbound"
}
port_of() { local r=${1#*:}; echo "${r%%:*}"; }

# The delegations of the leaves in a resolver's cache.
warm() {
  local name
  for name in warm.bench.test warm.slow.test; do
    dig +time=5 +tries=3 -p "$1" @127.0.0.1 "$name" A >/dev/null || true
  done
}

# names FILE ZONES COUNT: COUNT names never asked before, spread over the
# comma-separated ZONES in turn.
serial=0
names() {
  serial=$((serial + 1))
  awk -v zones="$2" -v n="$3" -v tag="$serial$RANDOM" \
    'BEGIN {k = split(zones, z, ","); for (i = 0; i < n; i++) printf "c%s-%d.%s A\n", tag, i, z[i % k + 1]}' >"$1"
}

# summary: from dnsperf -v on stdin, "answered% p50 p99" (answered: NOERROR
# or NXDOMAIN; latency in ms over the answered).
summary() {
  "$HIER_PYTHON" -c '
import sys
lat, sent, good = [], 0, 0
for line in sys.stdin:
    f = line.split()
    if len(f) < 2 or f[0] != ">":
        continue
    sent += 1
    if f[1] in ("NOERROR", "NXDOMAIN"):
        good += 1
        lat.append(float(f[-1]) * 1000)
lat.sort()
pick = lambda q: "%8.1f" % lat[min(len(lat) - 1, int(len(lat) * q))] if lat else "%8s" % "-"
print("%6.1f%% %s %s %6d" % (100.0 * good / max(sent, 1), pick(0.5), pick(0.99), sent), end="")
'
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

loss_rows=()
phase_loss() {
  local loss r
  for loss in $losses; do
    relay "$loss"
    start_resolvers
    for r in "${resolvers[@]}"; do warm "$(port_of "$r")"; done
    for r in "${resolvers[@]}"; do
      names "$HIER_WORK/loss.txt" bench.test "$names_per_figure"
      loss_rows+=("$(printf '%-10s %5s%% %s  load %s' "${r%%:*}" "$loss" \
        "$(dnsperf -s 127.0.0.1 -p "$(port_of "$r")" -d "$HIER_WORK/loss.txt" -n 1 -Q "$name_qps" \
          -q 200 -t 15 -v 2>/dev/null | summary)" "$(load)")")
    done
    stop_resolvers
  done
  relay 0
}

# attack_round ZONE RATE: for each resolver, started afresh, an attacker
# asking new names under ZONE at RATE beside cached and new bench.test. names;
# one row each into attack_rows.
attack_rows=()
attack_round() {
  local zone=$1 rate=$2 label=${3:-$1} r port attacker cached fresh
  start_resolvers
  for r in "${resolvers[@]}"; do
    port=$(port_of "$r")
    warm "$port"
    dnsperf -s 127.0.0.1 -p "$port" -d "$HIER_WORK/cached.txt" -n 1 -q 20 -t 5 >/dev/null 2>&1
    names "$HIER_WORK/attack.txt" "$zone" 1000000
    dnsperf -s 127.0.0.1 -p "$port" -d "$HIER_WORK/attack.txt" -n 1 -l $((seconds + 8)) \
      -Q "$rate" -q 2000 -c 20 -t 30 >"$HIER_WORK/attack.out" 2>&1 &
    attacker=$!
    sleep 5
    names "$HIER_WORK/fresh.txt" bench.test 1000000
    dnsperf -s 127.0.0.1 -p "$port" -d "$HIER_WORK/fresh.txt" -l "$seconds" -Q "$name_qps" \
      -q 200 -t 5 -v 2>/dev/null | summary >"$HIER_WORK/fresh.sum" &
    fresh=$!
    cached=$(dnsperf -s 127.0.0.1 -p "$port" -d "$HIER_WORK/cached.txt" -l "$seconds" \
      -Q "$probe_qps" -q 200 -t 5 -v 2>/dev/null | summary)
    wait "$fresh" || true
    wait "$attacker" || true
    attack_rows+=("$(printf '%-10s %-19s %4s q/s   %s   %s   %s  load %s' "${r%%:*}" "$label" "$rate" \
      "$cached" "$(cat "$HIER_WORK/fresh.sum")" \
      "$(awk '/Queries completed/ {c = $3} /Average Latency/ {l = $4} /Response codes/ {sub(/.*codes: */, ""); codes = $0}
        END {printf "attack %s done, mean %.2f s, %s", c, l, codes}' "$HIER_WORK/attack.out")" "$(load)")")
  done
  stop_resolvers
}

phase_slow() {
  local rate
  relay 0
  for rate in $attack_rates; do attack_round slow.test "$rate"; done
}

phase_siblings() {
  local rate
  relay 0
  for rate in $sibling_rates; do
    attack_round silent1.test,silent2.test,silent3.test "$rate" "silent[1-3].test"
  done
}

phase_eight() {
  local rate zones
  relay 0
  zones=$(for ((i = 0; i < 8; i++)); do printf 's%d.eight.hostile.test,' "$i"; done)
  for rate in $eight_rates; do attack_round "${zones%,}" "$rate" "s[0-7].eight.hostile"; done
}

# burst_rows: per resolver, BURST_NAMES new names asked all at once.
burst_rows=()
phase_burst() {
  local r port
  relay 0 0
  start_resolvers
  for r in "${resolvers[@]}"; do
    port=$(port_of "$r")
    warm "$port"
    names "$HIER_WORK/burst.txt" bench.test "$burst_names"
    burst_rows+=("$(printf '%-10s %s  load %s' "${r%%:*}" \
      "$(dnsperf -s 127.0.0.1 -p "$port" -d "$HIER_WORK/burst.txt" -n 1 -c 1 -q "$burst_names" -t 10 -v \
        2>/dev/null | summary)" "$(load)")")
  done
  stop_resolvers
  relay 0
}

# bulk_rows: per resolver, BULK_QUERIES new names from 64 clients; the share
# answered correctly and correct answers per second.
bulk_rows=()
phase_bulk() {
  local r port
  relay 0 "$bulk_delay_ms"
  start_resolvers
  for r in "${resolvers[@]}"; do
    port=$(port_of "$r")
    warm "$port"
    names "$HIER_WORK/bulk.txt" bench.test "$bulk_queries"
    dnsperf -s 127.0.0.1 -p "$port" -d "$HIER_WORK/bulk.txt" -n 1 -c 64 -q 1000 -T 2 -t 5 -v \
      >"$HIER_WORK/bulk.out" 2>&1 || true
    bulk_rows+=("$(printf '%-10s %s  %s  load %s' "${r%%:*}" "$(summary <"$HIER_WORK/bulk.out")" \
      "$(awk '$1 == ">" && ($2 == "NOERROR" || $2 == "NXDOMAIN") {c++}
        /Run time \(s\)/ {t = $4} END {printf "%8.0f correct/s over %.1f s", c / (t ? t : 1), t}' \
        "$HIER_WORK/bulk.out")" "$(load)")")
  done
  stop_resolvers
  relay 0
}

phase_starve() {
  local zone rate
  relay 0
  for zone in $starve_zones; do
    for rate in $starve_rates; do attack_round "$zone" "$rate"; done
  done
}

# nxns_rows: per resolver, datagrams into the victim's network per client
# query, median and largest, and the answers' codes.
nxns_rows=()
phase_nxns() {
  local r port i before after codes
  start_resolvers
  for r in "${resolvers[@]}"; do
    port=$(port_of "$r")
    : >"$HIER_WORK/nxns.per-query"
    codes=
    for ((i = 0; i < nxns_queries; i++)); do
      before=$(cat "$HIER_WORK/victim.count")
      codes+="$(dig +time=15 +tries=1 -p "$port" @127.0.0.1 "www.q$i-$RANDOM.nxns.hostile.test" A 2>/dev/null |
        sed -n 's/.*status: \([A-Z]*\),.*/\1/p')/"
      sleep 1  # replies still on their way
      after=$(cat "$HIER_WORK/victim.count")
      echo $((after - before)) >>"$HIER_WORK/nxns.per-query"
    done
    nxns_rows+=("$(printf '%-10s %s  %s  (%s)  load %s' "${r%%:*}" \
      "$(sort -n "$HIER_WORK/nxns.per-query" | awk '{v[NR] = $1} END {printf "median %4d, largest %4d", v[int((NR + 1) / 2)], v[NR]}')" \
      "$(echo "$codes" | tr '/' '\n' | sort | uniq -c | awk 'NF > 1 {printf "%s %s ", $2, $1}')" \
      "$(paste -sd, "$HIER_WORK/nxns.per-query")" "$(load)")")
  done
  stop_resolvers
}

# chain_rows: per resolver and chain, CPU time per client query (user and
# system, from /proc) over CHAIN_QUERIES new chains asked one after another,
# and how many were answered with the chain's A record.
chain_rows=()
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
phase_chain() {
  local r port pid kind before after good i hz name
  hz=$(getconf CLK_TCK)
  start_resolvers
  for r in "${resolvers[@]}"; do
    port=$(port_of "$r")
    pid=${r##*:}
    for i in fata fatb; do dig +time=5 +tries=2 -p "$port" @127.0.0.1 "warm.$i.test" A >/dev/null || true; done
    for kind in s a r; do
      good=0
      before=$(cpu_ticks "$pid")
      for ((i = 0; i < chain_queries; i++)); do
        name="l0-$kind$serial$RANDOM$i.fata.test"
        [ "$kind" = r ] && name="www.z$serial$RANDOM$i.fata.test"
        dig +time=10 +tries=1 -p "$port" @127.0.0.1 "$name" A 2>/dev/null |
          grep -q '192\.0\.2\.80$' && good=$((good + 1))
        serial=$((serial + 1))
      done
      after=$(cpu_ticks "$pid")
      chain_rows+=("$(printf '%-10s %-11s %8.1f ms CPU per client query, %d/%d answered  load %s' \
        "${r%%:*}" "$(case $kind in s) echo one-zone ;; a) echo alternating ;; *) echo referral ;; esac)" \
        "$(awk -v t=$((after - before)) -v hz="$hz" -v n="$chain_queries" 'BEGIN {print t * 1000 / hz / n}')" "$good" "$chain_queries" "$(load)")")
    done
  done
  stop_resolvers
}

memory_rows=()
phase_memory() {
  local r port pid
  relay 0
  start_resolvers
  for r in "${resolvers[@]}"; do
    port=$(port_of "$r")
    pid=${r##*:}
    local before
    before=$(awk '$1 == "VmRSS:" {printf "%d", $2 / 1024}' "/proc/$pid/status")
    names "$HIER_WORK/fat.txt" fat.test "$burst"
    sed -i 's/ A$/ TXT/' "$HIER_WORK/fat.txt"
    dnsperf -s 127.0.0.1 -p "$port" -d "$HIER_WORK/fat.txt" -n 1 -q 16 -t 15 >"$HIER_WORK/fat.out" 2>&1 || true
    sleep 5
    memory_rows+=("$(printf '%-10s rss before %4d MiB, after %s  load %s' "${r%%:*}" "$before" \
      "$(awk '$1 == "VmRSS:" {r = $2} $1 == "VmHWM:" {h = $2}
        END {printf "%4d MiB, peak %4d MiB", r / 1024, h / 1024}' "/proc/$pid/status")" \
      "$(awk '/Queries completed/ {print "completed " $3} /Response codes/ {sub(/.*codes: */, ""); print}' \
        "$HIER_WORK/fat.out" | tr '\n' ' ')" )")
  done
  stop_resolvers
}

for phase in $phases; do "phase_$phase"; done

echo "resolvers on CPUs $res_cpus (Unbound $threads threads), the rest on $gen_cpus; $(nproc) processors"
if [ ${#loss_rows[@]} -gt 0 ]; then
  echo
  echo "Loss: $names_per_figure new names at $name_qps q/s, leaf replies held $delay_ms ms and dropped at random"
  printf '%-10s %6s %7s %8s %8s %6s\n' resolver loss answered p50 p99 asked
  printf '%s\n' "${loss_rows[@]}"
fi
if [ ${#attack_rows[@]} -gt 0 ]; then
  echo
  echo "Attacks: slow.test answers ${slow_ms} ms late, the zones of hostile.test never;" \
    "attack rate; cached names at $probe_qps q/s; new bench.test names at $name_qps q/s; ${seconds}s"
  printf '%-10s %-19s %8s   %7s %8s %8s %6s   %7s %8s %8s %6s\n' resolver zone attack cached p50 p99 \
    asked new p50 p99 asked
  printf '%s\n' "${attack_rows[@]}"
fi
if [ ${#burst_rows[@]} -gt 0 ]; then
  echo
  echo "Burst: $burst_names new bench.test names at once, one server, no delay"
  printf '%-10s %7s %8s %8s %6s\n' resolver correct p50 p99 asked
  printf '%s\n' "${burst_rows[@]}"
fi
if [ ${#bulk_rows[@]} -gt 0 ]; then
  echo
  echo "Bulk: $bulk_queries new bench.test names, 64 clients, 1000 outstanding, leaf held $bulk_delay_ms ms"
  printf '%-10s %7s %8s %8s %6s\n' resolver correct p50 p99 asked
  printf '%s\n' "${bulk_rows[@]}"
fi
if [ ${#nxns_rows[@]} -gt 0 ]; then
  echo
  echo "NXNS: $nxns_queries client queries, each a referral to 150 NS names in victim.test (13 addresses of $victim_net.0/24)"
  printf '%s\n' "${nxns_rows[@]}"
fi
if [ ${#memory_rows[@]} -gt 0 ]; then
  echo
  echo "Memory: $burst new fat.test names, each 64 kB of TXT over TCP after TC"
  printf '%s\n' "${memory_rows[@]}"
fi
if [ ${#chain_rows[@]} -gt 0 ]; then
  echo
  echo "Chain: $chain_queries new chains of 10 CNAME replies, each among 3,000 A records of other owners;"
  echo "referral: $chain_queries new names, each behind a referral among 3,000 additional A records"
  printf '%s\n' "${chain_rows[@]}"
fi
