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


def write(target, seeds):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in sorted(seeds.items()):
        (folder / name).write_bytes(data)
    print(f"{folder}: {len(seeds)} seeds")


TARGETS = {"dnssec": dnssec_seeds}

if __name__ == "__main__":
    for target in sys.argv[1:] or TARGETS:
        write(target, TARGETS[target]())
