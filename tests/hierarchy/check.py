#!/usr/bin/python3
"""Resolves one table of questions through each resolver given and checks
the answers against what the test hierarchy's leaves hold, the counters of
the glue.test server (`serve`, HTTP /stats on 127.0.0.1:8080) and, when
several resolvers are given, the resolvers against each other.

Run by tests/hierarchy/run.sh inside its network namespace:
  check.py --resolver NAME=HOST:PORT[,tcp][,stats=URL] ...
"""

import argparse
import json
import sys
import urllib.request
from dataclasses import dataclass, field

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

GLUE_LEAF = "127.53.1.1"
SERVE_STATS = "http://127.0.0.1:8080/stats"


@dataclass(frozen=True)
class Case:
    what: str
    qname: str
    qtype: str
    rcode: str
    answer: frozenset = frozenset()
    # Owner of the SOA that a negative answer carries in its authority section.
    soa: str | None = None
    # More than any UDP reply holds: the answer is cut (TC) and the resolver
    # had to fetch it over TCP; the full set is the leaf's own answer.
    large: bool = False


def rrs(*texts):
    return frozenset(texts)


WWW_GLUE = rrs("www.glue.test. A 192.0.2.10", "www.glue.test. A 192.0.2.11")
WWW_GLUELESS = rrs("www.glueless.test. A 192.0.2.20")

# In order: the first case learns the glue.test delegation that the later
# counter checks rely on.
CASES = [
    Case("delegation with glue", "www.glue.test.", "A", "NOERROR", WWW_GLUE),
    Case("delegation without glue", "www.glueless.test.", "A", "NOERROR", WWW_GLUELESS),
    Case("CNAME from the glue leaf into the glueless one", "alias.glue.test.", "A", "NOERROR",
         rrs("alias.glue.test. CNAME www.glueless.test.") | WWW_GLUELESS),
    Case("CNAME from the glueless leaf into the glue one", "alias.glueless.test.", "A", "NOERROR",
         rrs("alias.glueless.test. CNAME www.glue.test.") | WWW_GLUE),
    Case("CNAME asked for itself", "alias.glue.test.", "CNAME", "NOERROR",
         rrs("alias.glue.test. CNAME www.glueless.test.")),
    Case("TXT at the leaf", "txtonly.glue.test.", "TXT", "NOERROR", rrs('txtonly.glue.test. TXT "only text here"')),
    Case("NXDOMAIN in a leaf", "nothere.glue.test.", "A", "NXDOMAIN", soa="glue.test."),
    Case("NODATA in a leaf", "txtonly.glue.test.", "A", "NOERROR", soa="glue.test."),
    Case("NODATA in the glueless leaf", "www.glueless.test.", "AAAA", "NOERROR", soa="glueless.test."),
    Case("NXDOMAIN in the TLD", "nothere.test.", "A", "NXDOMAIN", soa="test."),
    Case("NXDOMAIN at the root", "www.nosuchtld.", "A", "NXDOMAIN", soa="."),
    Case("answer too large for UDP", "big.glue.test.", "TXT", "NOERROR", large=True),
    Case("delegation to a server that is not there", "www.dead.test.", "A", "SERVFAIL"),
    Case("lame delegation (REFUSED)", "www.lame.test.", "A", "SERVFAIL"),
]


@dataclass
class Resolver:
    name: str
    host: str
    port: int
    tcp: bool = False
    stats: str | None = None
    results: dict = field(default_factory=dict)


def parse_resolver(text):
    name, rest = text.split("=", 1)
    parts = rest.split(",")
    host, port = parts[0].rsplit(":", 1)
    r = Resolver(name, host, int(port))
    for p in parts[1:]:
        if p == "tcp":
            r.tcp = True
        elif p.startswith("stats="):
            r.stats = p[len("stats="):]
        else:
            raise SystemExit(f"unknown resolver option {p}")
    return r


def answer_set(msg):
    out = set()
    for rrset in msg.answer:
        for rd in rrset:
            out.add(f"{rrset.name.to_text().lower()} {dns.rdatatype.to_text(rrset.rdtype)} {rd.to_text()}")
    return frozenset(out)


def soa_owners(msg):
    return {rrset.name.to_text().lower() for rrset in msg.authority if rrset.rdtype == dns.rdatatype.SOA}


def ask(host, port, qname, qtype, tcp=False, rd=True):
    q = dns.message.make_query(qname, qtype, use_edns=0, payload=4096)
    if not rd:
        q.flags &= ~dns.flags.RD
    # Longer than any resolver here needs to give up on a dead server.
    if tcp:
        return dns.query.tcp(q, host, port=port, timeout=20)
    return dns.query.udp(q, host, port=port, timeout=20)


def stats(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


class Report:
    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        print(f"{'ok  ' if ok else 'FAIL'}  {what}")
        if not ok:
            self.failures.append(what)
        return ok


def run_table(res, rep, large_answer):
    for c in CASES:
        label = f"{res.name}: {c.what} ({c.qname} {c.qtype})"
        before = stats(SERVE_STATS)["queries_total"]
        try:
            msg = ask(res.host, res.port, c.qname, c.qtype)
        except Exception as e:  # no reply at all is a failure of the case
            rep.check(False, f"{label}: no reply: {e!r}")
            continue
        sent_to_leaf = stats(SERVE_STATS)["queries_total"] - before
        res.results[c] = msg
        rcode = dns.rcode.to_text(msg.rcode())
        got = answer_set(msg)
        tc = bool(msg.flags & dns.flags.TC)
        rep.check(rcode == c.rcode, f"{label}: rcode {rcode}, expected {c.rcode}")
        rep.check(bool(msg.flags & dns.flags.RA), f"{label}: RA set")
        if c.large:
            rep.check(tc, f"{label}: TC set on a UDP reply that cannot hold the answer")
            rep.check(got <= large_answer, f"{label}: the records of the cut answer are the leaf's")
            # One query over UDP, cut, then the same over TCP.
            rep.check(sent_to_leaf == 2, f"{label}: {sent_to_leaf} queries at the leaf, expected 2 (UDP, then TCP)")
            if res.tcp:
                full = answer_set(ask(res.host, res.port, c.qname, c.qtype, tcp=True))
                rep.check(full == large_answer, f"{label}: over TCP the whole answer ({len(full)} of {len(large_answer)})")
        else:
            rep.check(not tc, f"{label}: TC clear")
            rep.check(got == c.answer, f"{label}: answer {sorted(got)}, expected {sorted(c.answer)}")
        if c.soa is not None:
            rep.check(c.soa in soa_owners(msg), f"{label}: SOA of {c.soa} in the authority section")


def check_cache_hit(res, rep):
    """A question asked before is answered without asking the leaf again."""
    c = CASES[0]
    label = f"{res.name}: {c.qname} {c.qtype} again"
    leaf_before = stats(SERVE_STATS)["queries_total"]
    mine_before = stats(res.stats) if res.stats else None
    msg = ask(res.host, res.port, c.qname, c.qtype)
    rep.check(answer_set(msg) == c.answer, f"{label}: same answer")
    leaf_after = stats(SERVE_STATS)["queries_total"]
    rep.check(leaf_after == leaf_before, f"{label}: nothing sent to the leaf ({leaf_after - leaf_before} queries)")
    if mine_before is not None:
        mine = stats(res.stats)
        hits = mine["cache_hits"] - mine_before["cache_hits"]
        total = mine["queries_total"] - mine_before["queries_total"]
        rep.check(hits == 1 and total == 1, f"{label}: counted as one query and one cache hit ({total}, {hits})")


def compare(a, b, rep):
    for c in CASES:
        ma, mb = a.results.get(c), b.results.get(c)
        if ma is None or mb is None:
            continue
        label = f"{a.name} and {b.name} agree on {c.qname} {c.qtype}"
        rep.check(ma.rcode() == mb.rcode(), f"{label}: rcode")
        if c.large:
            rep.check(bool(ma.flags & dns.flags.TC) == bool(mb.flags & dns.flags.TC), f"{label}: TC")
        else:
            rep.check(answer_set(ma) == answer_set(mb), f"{label}: answer")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--resolver", action="append", type=parse_resolver, required=True)
    args = ap.parse_args()
    rep = Report()
    # The leaf itself says what the large answer is.
    large_answer = answer_set(ask(GLUE_LEAF, 53, "big.glue.test.", "TXT", tcp=True, rd=False))
    rep.check(len(large_answer) == 60, f"the glue.test leaf holds the large answer ({len(large_answer)} records)")
    for res in args.resolver:
        run_table(res, rep, large_answer)
        check_cache_hit(res, rep)
    for other in args.resolver[1:]:
        compare(args.resolver[0], other, rep)
    if rep.failures:
        print("failed:\n  " + "\n  ".join(rep.failures))
        return 1
    print("all checks hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
