#!/usr/bin/python3
"""The comparisons of tests/hierarchy/forwarders.sh, run inside its network
namespace once the signed hierarchy, the two resolvers and the two
forwarders answer.

  forwarders.py --forwarder NAME=PORT --forwarder NAME=PORT
                --resolver NAME=PORT --resolver NAME=PORT
      Every question of CASES through both forwarders (rcode, AD, answer
      records) and to both resolvers directly over UDP and over TCP (rcode,
      flags, types in the answer and authority sections), each with dig,
      with and without +dnssec. Prints one table per comparison; exits 1 on a difference
      that is not listed as accepted.
  forwarders.py --dnsviz TRUST_ANCHOR WORK_DIR --resolver NAME=PORT ...
      `dnsviz probe -s` through each resolver of the signed and the
      unsigned zone, `dnsviz print -t TRUST_ANCHOR` of each; lists the
      errors and warnings, exits 1 when the first resolver has any.

The first resolver or forwarder named is the one under test, the second
the reference (Unbound).
"""

import argparse
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

DIG_TIMEOUT = 10
# Tries of a row that got no reply.
ASK_ATTEMPTS = 3
PARALLEL_ROWS = 8
# The zones dnsviz probes: one signed, one unsigned (no DS at test.).
DNSVIZ_ZONES = ["sec.test.", "insecure.test."]


@dataclass(frozen=True)
class Case:
    kind: str
    qname: str
    qtype: str
    # Differences between the resolvers asked directly that are both
    # acceptable, as {(field, do): why}; field is "flags", "answer" or
    # "authority", do is False or True.
    accepted: dict = field(default_factory=dict, hash=False, compare=False)


# Both acceptable: the recursor checks the signatures of what it answers but
# not the NSEC records that deny a name or a type, nor those that show a
# wildcard expansion was due; it passes them to clients that set DO (who may
# check them) and leaves AD clear where Unbound, which checks them, sets it.
# A client is told less, never something false.
DENIAL = "AD clear: the recursor does not authenticate denial of existence; Unbound does"
DENIAL_AD = {("flags", False): DENIAL, ("flags", True): DENIAL}

CASES = [
    Case("signed", "www.sec.test.", "A"),
    Case("signed TXT", "txt.sec.test.", "TXT"),
    Case("signed CNAME", "alias.sec.test.", "A"),
    Case("cross-zone CNAME, signed to signed", "cross.sec.test.", "A"),
    Case("cross-zone CNAME, signed to unsigned", "toinsecure.sec.test.", "A"),
    Case("dangling CNAME, signed", "dangling.sec.test.", "A", DENIAL_AD),
    Case("dangling cross-zone CNAME, signed", "dangling-cross.sec.test.", "A", DENIAL_AD),
    Case("NXDOMAIN, signed", "nothere.sec.test.", "A", DENIAL_AD),
    Case("NXDOMAIN, signed TLD", "nothere.test.", "A", DENIAL_AD),
    Case("NODATA, signed", "www.sec.test.", "AAAA", DENIAL_AD),
    Case("wildcard, signed", "a.wild.sec.test.", "A", DENIAL_AD),
    Case("wildcard NODATA, signed", "a.wild.sec.test.", "AAAA", DENIAL_AD),
    Case("large answer (TCP), signed", "big.sec.test.", "TXT"),
    Case("secure zone below an empty name", "www.deep.sub2.test.", "A"),
    Case("unsigned", "www.insecure.test.", "A"),
    Case("unsigned TXT", "txt.insecure.test.", "TXT"),
    Case("unsigned CNAME", "alias.insecure.test.", "A"),
    Case("cross-zone CNAME, unsigned to signed", "tosigned.insecure.test.", "A"),
    Case("dangling CNAME, unsigned", "dangling.insecure.test.", "A"),
    Case("dangling cross-zone CNAME, unsigned", "dangling-cross.insecure.test.", "A"),
    Case("NXDOMAIN, unsigned", "nothere.insecure.test.", "A"),
    Case("NODATA, unsigned", "www.insecure.test.", "AAAA"),
    Case("wildcard, unsigned", "a.wild.insecure.test.", "A"),
    Case("large answer (TCP), unsigned", "big.insecure.test.", "TXT"),
    Case("bogus: record changed after signing", "tampered.sec.test.", "A"),
    Case("bogus: expired signatures", "www.expired.test.", "A"),
]


@dataclass
class Reply:
    rcode: str = "no reply"
    flags: tuple = ()
    answer: tuple = ()
    authority: tuple = ()

    def ad(self):
        return "ad" in self.flags

    @staticmethod
    def types(records):
        return ",".join(sorted({r.split()[1] for r in records})) or "-"


def dig(port, qname, qtype, do, tcp=False):
    """Asks 127.0.0.1:PORT with dig over UDP (retried over TCP on TC) or over
    TCP, and reads the rcode, header flags (and "do" for DO in the reply's
    OPT record), and the answer and authority records without their TTLs,
    sorted."""
    cmd = ["dig", "-p", str(port), "@127.0.0.1", qname, qtype, f"+time={DIG_TIMEOUT}", "+tries=1", "+nocookie",
           "+noall", "+comments", "+answer", "+authority", "+dnssec" if do else "+nodnssec",
           "+tcp" if tcp else "+notcp"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3 * DIG_TIMEOUT).stdout
    r = Reply()
    sections = {"ANSWER": [], "AUTHORITY": []}
    current = None
    for line in out.splitlines():
        if m := re.search(r"status: (\w+)", line):
            r.rcode = m.group(1)
        elif m := re.match(r";; flags:([^;]*);", line):
            r.flags = tuple(m.group(1).split())
        elif m := re.match(r"; EDNS: version: \d+, flags:([^;]*);", line):
            if "do" in m.group(1).split():
                r.flags += ("do",)
        elif m := re.match(r";; (\w+) SECTION:", line):
            current = m.group(1)
        elif not line.strip():
            current = None
        elif current in sections and not line.startswith(";"):
            owner, _ttl, cls, rtype, *data = line.split()
            sections[current].append(f"{owner.lower()} {rtype} {cls} {' '.join(data)}")
    r.flags = tuple(sorted(r.flags))
    r.answer = tuple(sorted(sections["ANSWER"]))
    r.authority = tuple(sorted(sections["AUTHORITY"]))
    return r


def parse_named_port(text):
    name, port = text.split("=", 1)
    return name, int(port)


def question(c):
    return f"{c.qname} {c.qtype}"


def forwarder_diffs(ra, rb):
    """What a validating Unbound's client sees: rcode, AD and the records of
    the answer section."""
    return [what for what, same in (("rcode", ra.rcode == rb.rcode), ("AD", ra.ad() == rb.ad()),
                                    ("answer", ra.answer == rb.answer)) if not same]


def forwarder_cell(r):
    return f"{r.rcode}{' ad' if r.ad() else ''} {len(r.answer)} rr"


def resolver_diffs(ra, rb):
    """A resolver's own reply: rcode, header flags and DO echoed, and the
    record types of the answer and authority sections."""
    return [what for what, same in (("rcode", ra.rcode == rb.rcode), ("flags", ra.flags == rb.flags),
                                    ("answer", Reply.types(ra.answer) == Reply.types(rb.answer)),
                                    ("authority", Reply.types(ra.authority) == Reply.types(rb.authority)))
            if not same]


def resolver_cell(r):
    return f"{r.rcode} {' '.join(r.flags)} {Reply.types(r.answer)}/{Reply.types(r.authority)}"


def ask(port, row, tcp):
    """dig for one row, asked again when no reply came: on a loaded machine a
    forwarder in front of a resolver may give up on a query once (Unbound's
    forwarders do), which says nothing of the answer. A server that never
    replies still shows as "no reply"."""
    c, do = row
    for _ in range(ASK_ATTEMPTS):
        r = dig(port, c.qname, c.qtype, do, tcp)
        if r.rcode != "no reply":
            break
    return r


def compare(title, servers, diffs_of, cell, width, accept, tcp=False):
    """Asks every case of CASES with and without DO of both servers and prints
    a row for each; returns the number of rows that differ where no
    difference is accepted (`accept` tells whether CASES' accepted ones
    count here)."""
    (a, pa), (b, pb) = servers
    print(title)
    print(f"{'case':40} {'question':32} {'DO':3} {a:{width}} {b:{width}} verdict")
    failures = []
    notes = []
    rows = [(c, do) for c in CASES for do in (False, True)]
    # The rows are independent of each other: asked a few at a time, printed
    # in order.
    with ThreadPoolExecutor(max_workers=PARALLEL_ROWS) as pool:
        replies = list(pool.map(lambda row: (ask(pa, row, tcp), ask(pb, row, tcp)), rows))
    for (c, do), (ra, rb) in zip(rows, replies):
        diffs = diffs_of(ra, rb)
        wrong = [d for d in diffs if not accept or (d, do) not in c.accepted]
        if wrong:
            verdict = "DIFFERENT: " + ", ".join(wrong)
            failures.append((c, do, ra, rb))
        elif diffs:
            verdict = "accepted: " + ", ".join(diffs)
            notes += [c.accepted[(d, do)] for d in diffs]
        else:
            verdict = "same"
        print(f"{c.kind:40} {question(c):32} {'do' if do else '-':3} {cell(ra):{width}} {cell(rb):{width}} {verdict}")
    for c, do, ra, rb in failures:
        print(f"\n{c.kind}: {question(c)}{' +dnssec' if do else ''}")
        for name, r in ((a, ra), (b, rb)):
            print(f"  {name}: {r.rcode} flags {' '.join(r.flags)}")
            for rec in r.answer + r.authority:
                print(f"    {rec}")
    for n in dict.fromkeys(notes):
        print(f"accepted: {n}")
    print(f"{len(CASES) * 2 - len(failures)} same or accepted, {len(failures)} different\n")
    return len(failures)


# A status in dnsviz's text output, as [.] or [-!]: ! marks an error, ? a
# warning or an incomplete check.
DNSVIZ_FLAGGED = re.compile(r"\[[-.*x]*[!?][-.*x!?]*\]")


def dnsviz(anchor, work, resolvers):
    """dnsviz's probe through each resolver, judged with the test anchor: the
    lines of `dnsviz print` with an error (E:) or warning (W:) or a status
    marked ! or ?. The first resolver must have none; the others are shown
    beside it."""
    found = {}
    probes = {name: f"{work}/dnsviz-{name}.json" for name, _ in resolvers}

    def probe_through(resolver):
        name, port = resolver
        subprocess.run(["dnsviz", "probe", "-s", f"127.0.0.1:{port}", "-o", probes[name], *DNSVIZ_ZONES],
                       check=True, capture_output=True, text=True, timeout=120)

    with ThreadPoolExecutor(max_workers=len(resolvers)) as pool:
        list(pool.map(probe_through, resolvers))
    for name, _ in resolvers:
        probe = probes[name]
        text = subprocess.run(["dnsviz", "print", "-t", anchor, "-r", probe], check=True, capture_output=True,
                              text=True, timeout=60).stdout
        problems = []
        zone = None
        for line in text.splitlines():
            if not line.startswith(" "):
                zone = line.split()[0]
            if re.match(r"\s+[EW]:", line) or DNSVIZ_FLAGGED.search(line):
                problems.append(f"{zone}: {line.strip()}")
        found[name] = problems
        errors = sum(1 for p in problems if ": E:" in p)
        warnings = sum(1 for p in problems if ": W:" in p)
        print(f"dnsviz through {name} ({', '.join(DNSVIZ_ZONES)}): {errors} errors, {warnings} warnings, "
              f"{len(problems)} lines flagged")
        for p in problems:
            print(f"  {p}")
    first = resolvers[0][0]
    print(f"dnsviz: {first} {'passes' if not found[first] else 'FAILS'}")
    return 1 if found[first] else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--forwarder", action="append", type=parse_named_port, default=[])
    ap.add_argument("--resolver", action="append", type=parse_named_port, default=[])
    ap.add_argument("--dnsviz", nargs=2, metavar=("TRUST_ANCHOR", "WORK_DIR"))
    args = ap.parse_args()
    if args.dnsviz:
        try:
            return dnsviz(*args.dnsviz, args.resolver)
        except subprocess.CalledProcessError as e:
            print(f"dnsviz failed: {' '.join(e.cmd)}: status {e.returncode}\n{e.stderr}")
            return 1
    # What reaches a client through a validating forwarder must not depend on
    # which resolver is behind it; no difference is accepted there.
    via = [(f"via {name}", port) for name, port in args.forwarder]
    failures = compare("Validating Unbound forwarders in front of each resolver: rcode, AD, answer records "
                       "(TTLs ignored)", via, forwarder_diffs, forwarder_cell, 22, accept=False)
    failures += compare("The resolvers asked directly: rcode, flags (do: DO echoed), types in answer / authority",
                        args.resolver, resolver_diffs, resolver_cell, 44, accept=True)
    failures += compare("The resolvers asked directly over TCP: the same", args.resolver, resolver_diffs,
                        resolver_cell, 44, accept=True, tcp=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
