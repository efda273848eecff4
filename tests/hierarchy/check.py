#!/usr/bin/python3
"""Resolves one table of questions through each resolver given and checks
the answers against what the test hierarchy's servers hold and, when several
resolvers are given, the resolvers against each other.

  plain   the unsigned tree; also the counters of the glue.test server
          (`serve`, HTTP /stats on 127.0.0.1:8080): a repeated question sends
          nothing there, the large answer costs one UDP and one TCP query
  signed  the signed tree, asked with DO and AD: which answers carry AD,
          which are SERVFAIL

Run by tests/hierarchy/run.sh inside its network namespace:
  check.py plain|signed [--resolver R] [--reference R] ...
  with R = NAME=HOST:PORT[,tcp][,stats=URL]
A resolver is under test; a reference (Unbound) is held to what it is known
to answer where that differs, and each resolver is compared with each
reference.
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

SERVE_STATS = "http://127.0.0.1:8080/stats"
ROOT = "198.41.0.4"
TLD = "127.53.0.1"
GLUE_LEAF = "127.53.1.1"
SEC_LEAF = "127.53.4.1"
# Signatures and denial records are compared through the AD bit, not as data.
DNSSEC_TYPES = {dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3}


@dataclass(frozen=True)
class Case:
    what: str
    qname: str
    qtype: str
    rcode: str
    answer: frozenset = frozenset()
    # Owner of the SOA that a negative answer carries in its authority section.
    soa: str | None = None
    # The expected answer is what this authoritative server says (instead of
    # `answer`).
    auth: str | None = None
    # More than any UDP reply holds: the answer is cut (TC) and the resolver
    # had to fetch it over TCP; the full set is the leaf's own answer.
    large: bool = False
    # AD expected from the resolver under test and from the references.
    ad: bool = False
    reference_ad: bool | None = None

    def ad_of_reference(self):
        return self.ad if self.reference_ad is None else self.reference_ad


def rrs(*texts):
    return frozenset(texts)


WWW_GLUE = rrs("www.glue.test. A 192.0.2.10", "www.glue.test. A 192.0.2.11")
WWW_GLUELESS = rrs("www.glueless.test. A 192.0.2.20")

# In order: the first case learns the glue.test delegation that the later
# counter checks rely on.
PLAIN = [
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
    Case("answer too large for UDP", "big.glue.test.", "TXT", "NOERROR", auth=GLUE_LEAF, large=True),
    Case("delegation to a server that is not there", "www.dead.test.", "A", "SERVFAIL"),
    Case("lame delegation (REFUSED)", "www.lame.test.", "A", "SERVFAIL"),
]

# In order: the DS of sec.test. is asked before anything below test. is
# known; the DS of expired.test. and test. after their delegations are.
SIGNED = [
    Case("DS asked before the child is known", "sec.test.", "DS", "NOERROR", auth=TLD, ad=True),
    Case("secure answer (Ed25519 leaf, P-256 TLD, RSA root)", "www.sec.test.", "A", "NOERROR",
         rrs("www.sec.test. A 192.0.2.30"), ad=True),
    Case("secure TXT", "txt.sec.test.", "TXT", "NOERROR", rrs('txt.sec.test. TXT "signed text"'), ad=True),
    Case("DNSKEY of the signed leaf", "sec.test.", "DNSKEY", "NOERROR", auth=SEC_LEAF, ad=True),
    Case("DNSKEY of the root", ".", "DNSKEY", "NOERROR", auth=ROOT, ad=True),
    Case("wildcard answer", "a.wild.sec.test.", "A", "NOERROR", rrs("a.wild.sec.test. A 192.0.2.31"),
         ad=False, reference_ad=True),
    Case("NXDOMAIN in a signed zone", "nothere.sec.test.", "A", "NXDOMAIN", soa="sec.test.",
         ad=False, reference_ad=True),
    Case("unsigned delegation (no DS)", "www.insecure.test.", "A", "NOERROR", rrs("www.insecure.test. A 192.0.2.40")),
    Case("record changed after signing", "tampered.sec.test.", "A", "SERVFAIL"),
    Case("expired signatures", "www.expired.test.", "A", "SERVFAIL"),
    Case("secure zone delegated below an empty name", "www.deep.sub2.test.", "A", "NOERROR",
         rrs("www.deep.sub2.test. A 192.0.2.60"), ad=True),
    Case("DS asked once the child's servers are known", "expired.test.", "DS", "NOERROR", auth=TLD, ad=True),
    Case("DS of the TLD, asked at the root", "test.", "DS", "NOERROR", auth=ROOT, ad=True),
]


@dataclass
class Resolver:
    name: str
    host: str
    port: int
    tcp: bool = False
    stats: str | None = None
    reference: bool = False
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
        if rrset.rdtype in DNSSEC_TYPES:
            continue
        for rd in rrset:
            out.add(f"{rrset.name.to_text().lower()} {dns.rdatatype.to_text(rrset.rdtype)} {rd.to_text()}")
    return frozenset(out)


def soa_owners(msg):
    return {rrset.name.to_text().lower() for rrset in msg.authority if rrset.rdtype == dns.rdatatype.SOA}


def ask(host, port, qname, qtype, tcp=False, rd=True, dnssec=False):
    q = dns.message.make_query(qname, qtype, use_edns=0, payload=4096, want_dnssec=dnssec)
    if not rd:
        q.flags &= ~dns.flags.RD
    if dnssec:
        q.flags |= dns.flags.AD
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


def leaf_queries(table):
    return stats(SERVE_STATS)["queries_total"] if table == "plain" else 0


def expected_answers(cases, dnssec):
    """Each case's expected answer set, asking the authority where it says."""
    out = {}
    for c in cases:
        if c.auth is None:
            out[c] = c.answer
        else:
            out[c] = answer_set(ask(c.auth, 53, c.qname, c.qtype, tcp=True, rd=False, dnssec=dnssec))
    return out


def run_table(res, rep, table, cases, expected):
    for c in cases:
        label = f"{res.name}: {c.what} ({c.qname} {c.qtype})"
        run_case(res, rep, table, c, expected[c], label)


def run_case(res, rep, table, c, want, label):
    dnssec = table == "signed"
    before = leaf_queries(table)
    try:
        msg = ask(res.host, res.port, c.qname, c.qtype, dnssec=dnssec)
    except Exception as e:  # no reply at all is a failure of the case
        rep.check(False, f"{label}: no reply: {e!r}")
        return
    sent_to_leaf = leaf_queries(table) - before
    res.results[c] = msg
    rcode = dns.rcode.to_text(msg.rcode())
    got = answer_set(msg)
    tc = bool(msg.flags & dns.flags.TC)
    rep.check(rcode == c.rcode, f"{label}: rcode {rcode}, expected {c.rcode}")
    rep.check(bool(msg.flags & dns.flags.RA), f"{label}: RA set")
    if c.large:
        rep.check(tc, f"{label}: TC set on a UDP reply that cannot hold the answer")
        rep.check(got <= want, f"{label}: the records of the cut answer are the leaf's")
        if not res.reference:  # Unbound sends none
            rep.check(len(got) > 0, f"{label}: the cut answer keeps the records that fit ({len(got)})")
        # One query over UDP, cut, then the same over TCP.
        rep.check(sent_to_leaf == 2, f"{label}: {sent_to_leaf} queries at the leaf, expected 2 (UDP, then TCP)")
        if res.tcp:
            full = answer_set(ask(res.host, res.port, c.qname, c.qtype, tcp=True))
            rep.check(full == want, f"{label}: over TCP the whole answer ({len(full)} of {len(want)})")
    else:
        rep.check(not tc, f"{label}: TC clear")
        rep.check(got == want, f"{label}: answer {sorted(got)}, expected {sorted(want)}")
    if c.soa is not None:
        rep.check(c.soa in soa_owners(msg), f"{label}: SOA of {c.soa} in the authority section")
    if dnssec and c.rcode != "SERVFAIL":
        ad = bool(msg.flags & dns.flags.AD)
        want_ad = c.ad_of_reference() if res.reference else c.ad
        rep.check(ad == want_ad, f"{label}: AD {'set' if ad else 'clear'}, expected {'set' if want_ad else 'clear'}")


def check_cache_hit(res, rep, cases):
    """A question asked before, in any letter case, is answered without
    asking the leaf again."""
    c = cases[0]
    for qname in (c.qname, c.qname.upper()):
        label = f"{res.name}: {qname} {c.qtype} again"
        leaf_before = stats(SERVE_STATS)["queries_total"]
        mine_before = stats(res.stats) if res.stats else None
        msg = ask(res.host, res.port, qname, c.qtype)
        rep.check(answer_set(msg) == c.answer, f"{label}: same answer")
        leaf_after = stats(SERVE_STATS)["queries_total"]
        rep.check(leaf_after == leaf_before, f"{label}: nothing sent to the leaf ({leaf_after - leaf_before} queries)")
        if mine_before is not None:
            mine = stats(res.stats)
            hits = mine["cache_hits"] - mine_before["cache_hits"]
            total = mine["queries_total"] - mine_before["queries_total"]
            rep.check(hits == 1 and total == 1, f"{label}: counted as one query and one cache hit ({total}, {hits})")


def compare(a, b, rep, cases):
    for c in cases:
        ma, mb = a.results.get(c), b.results.get(c)
        if ma is None or mb is None:
            continue
        label = f"{a.name} and {b.name} agree on {c.qname} {c.qtype}"
        rep.check(ma.rcode() == mb.rcode(), f"{label}: rcode")
        if c.large:
            rep.check(bool(ma.flags & dns.flags.TC) == bool(mb.flags & dns.flags.TC), f"{label}: TC")
        else:
            rep.check(answer_set(ma) == answer_set(mb), f"{label}: answer")
        if c.ad == c.ad_of_reference():
            rep.check(bool(ma.flags & dns.flags.AD) == bool(mb.flags & dns.flags.AD), f"{label}: AD")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("table", choices=["plain", "signed"])
    ap.add_argument("--resolver", action="append", type=parse_resolver, default=[])
    ap.add_argument("--reference", action="append", type=parse_resolver, default=[])
    args = ap.parse_args()
    cases = PLAIN if args.table == "plain" else SIGNED
    rep = Report()
    expected = expected_answers(cases, args.table == "signed")
    for c in cases:
        if c.auth is not None:
            rep.check(len(expected[c]) > 0, f"{c.auth} holds the answer to {c.qname} {c.qtype}")
    for res in args.reference:
        res.reference = True
    # The resolvers under test first, so that nothing a reference still does
    # in the background upsets the leaf's counters.
    for res in args.resolver + args.reference:
        run_table(res, rep, args.table, cases, expected)
        if args.table == "plain":
            check_cache_hit(res, rep, cases)
    for res in args.resolver:
        for ref in args.reference:
            compare(res, ref, rep, cases)
    if rep.failures:
        print("failed:\n  " + "\n  ".join(rep.failures))
        return 1
    print("all checks hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
