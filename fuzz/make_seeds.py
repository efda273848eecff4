#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets whose inputs are built from
signed test zones: fuzz/make_seeds.py dnssec

dnssec: one input per signed RRset of the signed test hierarchy
(tests/fixtures/dnssec/hierarchy/) and of the zones of the algorithms it
lacks (RSA/SHA-512, P-384): the RRset and its RRSIGs as answers, the signer's
DNSKEYs and DS records as authority, so valid signatures are reached.
"""

import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures" / "dnssec"
CORPUS = ROOT / "fuzz" / "corpus"

TYPE_DS, TYPE_RRSIG, TYPE_DNSKEY = 43, 46, 48


def load_zone(path):
    """Records of a zone written one a line in the generic form."""
    records = []
    for line in path.read_text().splitlines():
        parts = line.split()
        if len(parts) < 6 or not parts[3].startswith("TYPE"):
            continue
        rdata = bytes.fromhex("".join(parts[6:]))
        assert len(rdata) == int(parts[5]), line
        records.append((parts[0].lower(), int(parts[1]), int(parts[3][4:]), rdata))
    return records


def name_wire(text):
    out = b""
    for label in text.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def name_from_wire(data, at):
    labels = []
    while data[at] != 0:
        labels.append(data[at + 1:at + 1 + data[at]].decode())
        at += 1 + data[at]
    return ".".join(labels) + "."


def record_wire(owner, ttl, rtype, rdata):
    return name_wire(owner) + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def message(qname, qtype, answer=(), authority=(), additional=(), flags=0x8400, msg_id=0):
    out = struct.pack(">HHHHHH", msg_id, flags, 1, len(answer), len(authority), len(additional))
    out += name_wire(qname) + struct.pack(">HH", qtype, 1)
    for r in list(answer) + list(authority) + list(additional):
        out += record_wire(*r)
    return out


def dnssec_input(rrset, rrsigs, keys, ds, options=0, clock=0):
    answer = list(rrset) + list(rrsigs)
    return struct.pack(">Bq", options, clock) + message(rrset[0][0], rrset[0][2], answer,
                                                        list(keys) + list(ds))


def dnssec_seeds():
    # Named for their file in the seed names; the hierarchy's zones sign
    # each other's keys.
    groups = [
        {"root": "hierarchy/root.zone", "test": "hierarchy/test.zone",
         "example.test": "hierarchy/example.zone", "unknown.test": "hierarchy/unknown.zone"},
        {"alg10": "example-alg10.zone"},
        {"alg14": "example-alg14.zone"},
    ]
    seeds = {}
    for group in groups:
        zones = {zone: load_zone(FIXTURES / path) for zone, path in group.items()}
        records = [r for zone in zones.values() for r in zone]
        for zone, zone_records in zones.items():
            # Per file: a parent and its child both hold records at the child's apex.
            sets = {}
            for r in zone_records:
                covered = struct.unpack(">H", r[3][:2])[0] if r[2] == TYPE_RRSIG else r[2]
                sets.setdefault((r[0], covered), ([], []))[r[2] == TYPE_RRSIG].append(r)
            for (owner, rtype), (rrset, rrsigs) in sets.items():
                if not rrset or not rrsigs:
                    continue
                if zone.startswith("alg") and rtype not in (1, 16, TYPE_DNSKEY):
                    continue
                signer = name_from_wire(rrsigs[0][3], 18)
                keys = [r for r in records if r[0] == signer and r[2] == TYPE_DNSKEY]
                ds = [r for r in records
                      if r[0] == owner and r[2] == TYPE_DS and rtype == TYPE_DNSKEY]
                label = f"{zone}_{owner.rstrip('.').replace('*', 'wild') or 'root'}_{rtype}"
                seeds[label] = dnssec_input(rrset, rrsigs, keys, ds)
                if owner.startswith("*."):
                    # The same records as a wildcard expansion answers them.
                    expanded = [("expanded" + r[0][1:],) + r[1:] for r in rrset]
                    seeds[label + "_expanded"] = dnssec_input(expanded, rrsigs, keys, ds)
                if owner == "www.example.test." and rtype == 1:
                    # Before the signatures' inception and after their expiration.
                    seeds[label + "_before"] = dnssec_input(rrset, rrsigs, keys, ds, 3, 1577836800)
                    seeds[label + "_after"] = dnssec_input(rrset, rrsigs, keys, ds, 3, 2208988800)
    return seeds


# recursor_reply: the question, then the replies in the order the engine
# asks for them.
QTYPES = {1: 0, 28: 1, 2: 2, 5: 3, 15: 4, 16: 5, TYPE_DNSKEY: 6, TYPE_DS: 7}
QR, AA, TC = 0x8000, 0x0400, 0x0200


class Hierarchy:
    """The signed test hierarchy's records by zone, owner and type."""

    def __init__(self):
        files = {".": "root.zone", "test.": "test.zone", "example.test.": "example.zone",
                 "unknown.test.": "unknown.zone"}
        self.zones = {z: load_zone(FIXTURES / "hierarchy" / f) for z, f in files.items()}

    def rrs(self, zone, owner, rtype, signed=True):
        out = []
        for r in self.zones[zone]:
            if r[0] != owner:
                continue
            covered = struct.unpack(">H", r[3][:2])[0] if r[2] == TYPE_RRSIG else None
            if r[2] == rtype or (signed and covered == rtype):
                out.append(r)
        assert out, (zone, owner, rtype)
        return out


def reply(answer=(), authority=(), additional=(), flags=QR | AA, rcode=0):
    body = struct.pack(">HHHH", flags | rcode, len(answer), len(authority), len(additional))
    for r in list(answer) + list(authority) + list(additional):
        body += record_wire(*r)
    return struct.pack(">H", len(body)) + body


def recursor_input(validation, qname, qtype, replies):
    options = (1 if validation else 0) | QTYPES[qtype] << 1
    return bytes([options]) + name_wire(qname) + b"".join(replies)


def recursor_reply_seeds():
    h = Hierarchy()
    referral_test = reply(authority=h.rrs(".", "test.", 2) + h.rrs(".", "test.", TYPE_DS),
                          additional=h.rrs(".", "ns.test.", 1, False), flags=QR)
    referral_example = reply(
        authority=h.rrs("test.", "example.test.", 2, False) + h.rrs("test.", "example.test.", TYPE_DS),
        additional=h.rrs("test.", "ns.example.test.", 1, False), flags=QR)
    referral_insecure = reply(
        authority=h.rrs("test.", "insecure.test.", 2, False) + h.rrs("test.", "insecure.test.", 47),
        additional=h.rrs("test.", "ns.insecure.test.", 1, False), flags=QR)
    keys = {z: reply(answer=h.rrs(z, z, TYPE_DNSKEY)) for z in (".", "test.", "example.test.")}
    ds = {z: reply(answer=h.rrs(p, z, TYPE_DS)) for z, p in (("test.", "."), ("example.test.", "test."))}
    www = h.rrs("example.test.", "www.example.test.", 1)
    soa = h.rrs("example.test.", "example.test.", 6)
    unsigned_www = [r for r in www if r[2] == 1]
    wild = [("host.wild.example.test.",) + r[1:] for r in h.rrs("example.test.", "*.wild.example.test.", 1)]
    cname = ("alias.example.test.", 3600, 5, name_wire("www.example.test."))
    insecure_a = ("www.insecure.test.", 3600, 1, bytes([203, 0, 113, 9]))
    chain = [keys["."], ds["test."], keys["test."], ds["example.test."], keys["example.test."]]
    # The last octet of the signature over www's addresses changed.
    forged = [r[:3] + (r[3][:-1] + bytes([r[3][-1] ^ 1]),) if r[2] == TYPE_RRSIG else r for r in www]
    # example.test with a second server, so that a bogus answer from one is
    # asked again of the other.
    second_ns = [("example.test.", 3600, 2, name_wire("ns2.example.test."))]
    second_glue = [("ns2.example.test.", 3600, 1, bytes([192, 0, 2, 23]))]
    referral_example_pair = reply(
        authority=h.rrs("test.", "example.test.", 2, False) + second_ns
        + h.rrs("test.", "example.test.", TYPE_DS),
        additional=h.rrs("test.", "ns.example.test.", 1, False) + second_glue, flags=QR)
    ns_address = h.rrs("example.test.", "ns.example.test.", 1)
    forged_ns_address = [r[:3] + (r[3][:-1] + bytes([r[3][-1] ^ 1]),) if r[2] == TYPE_RRSIG else r
                         for r in ns_address]
    return {
        # A glueless nameserver whose address is bogus, and whose retry at
        # the zone's other server times out.
        "bogus_glueless_retry": recursor_input(
            True, "www.glueless.test.", 1,
            [referral_test,
             reply(authority=[("glueless.test.", 3600, 2, name_wire("ns.example.test."))], flags=QR),
             referral_example_pair, reply(answer=forged_ns_address)] + chain),
        "validated_a": recursor_input(True, "www.example.test.", 1,
                                      [referral_test, referral_example, reply(answer=www)] + chain),
        "bogus_a": recursor_input(True, "www.example.test.", 1,
                                  [referral_test, referral_example, reply(answer=forged)] + chain),
        "unvalidated_a": recursor_input(False, "www.example.test.", 1,
                                        [referral_test, referral_example, reply(answer=unsigned_www)]),
        "nxdomain": recursor_input(True, "nx.example.test.", 1,
                                   [referral_test, referral_example, reply(authority=soa, rcode=3)]),
        "validated_keys": recursor_input(True, "example.test.", TYPE_DNSKEY,
                                         [referral_test, referral_example, keys["example.test."]]
                                         + chain),
        "wildcard": recursor_input(True, "host.wild.example.test.", 1,
                                   [referral_test, referral_example, reply(answer=wild)] + chain),
        "cname": recursor_input(False, "alias.example.test.", 1,
                                [referral_test, referral_example,
                                 reply(answer=[cname] + unsigned_www), reply(answer=unsigned_www)]),
        "insecure": recursor_input(True, "www.insecure.test.", 1,
                                   [referral_test, referral_insecure, reply(answer=[insecure_a])]),
        "truncated_then_tcp": recursor_input(False, "www.example.test.", 1,
                                             [reply(flags=QR | TC), referral_test, referral_example,
                                              reply(answer=unsigned_www)]),
        "timeout_then_reply": recursor_input(False, "www.example.test.", 1,
                                             [struct.pack(">H", 0), referral_test, referral_example,
                                              reply(answer=unsigned_www)]),
        "glueless": recursor_input(False, "www.example.test.", 1,
                                   [referral_test,
                                    reply(authority=h.rrs("test.", "example.test.", 2, False), flags=QR),
                                    reply(answer=h.rrs("test.", "ns.example.test.", 1, False)),
                                    reply(authority=h.rrs("test.", "test.", 6, False)),
                                    reply(answer=unsigned_www)]),
    }


# recursor_client: client queries for names of the harness's canned hierarchy,
# and odd datagrams from the engine's seeds.
def client_query(qname, qtype, rd=True, edns=None, do=False, family=0, qr=False, msg_id=0x1234):
    flags = (0x0100 if rd else 0) | (0x8000 if qr else 0)
    out = struct.pack(">HHHHHH", msg_id, flags, 1, 0, 0, 1 if edns else 0)
    out += name_wire(qname) + struct.pack(">HH", qtype, 1)
    if edns:
        out += b"\0" + struct.pack(">HHIH", 41, edns, 0x8000 if do else 0, 0)
    return bytes([family]) + out


def recursor_client_seeds():
    seeds = {
        "cached_a": client_query("www.example.test.", 1),
        "cached_a_edns_do_v6": client_query("www.example.test.", 1, edns=4096, do=True, family=1),
        "cached_cname": client_query("alias.example.test.", 1, edns=1232),
        "cached_nxdomain": client_query("nx.example.test.", 1, rd=False),
        "cached_big_txt_truncated": client_query("big.example.test.", 16),
        "cached_big_txt_edns": client_query("big.example.test.", 16, edns=4096),
        "resolved_aaaa": client_query("www.example.test.", 28, edns=1232),
        "resolved_huge_txt": client_query("huge.example.test.", 16, edns=65535),
        "resolved_nxdomain_elsewhere": client_query("nothing.test.", 15),
        "response": client_query("www.example.test.", 1, qr=True),
    }
    engine = CORPUS / "engine"
    for name in ("dig_edns1.0", "cookie_valid_v4.0", "kdig_padding_aaaa.0", "pointer_loop.0",
                 "huge_counts.0", "short_5.0", "dig_any.0", "dig_chaos.0"):
        seeds["engine_" + name.split(".")[0]] = b"\0" + (engine / name).read_bytes()[1:]
    return seeds


def write(target, seeds):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in sorted(seeds.items()):
        (folder / name).write_bytes(data)
    print(f"{folder}: {len(seeds)} seeds")


TARGETS = {"dnssec": dnssec_seeds, "recursor_reply": recursor_reply_seeds,
           "recursor_client": recursor_client_seeds}

if __name__ == "__main__":
    for target in sys.argv[1:] or TARGETS:
        write(target, TARGETS[target]())
