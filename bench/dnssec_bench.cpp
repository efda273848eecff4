// RRSIG verification of a three-record A RRset per algorithm, from the
// signed fixture zones; compare with `openssl speed rsa2048 ecdsap256
// ed25519` (verify/s) on the same machine for the validator's own share.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dnssec/validator.h"
#include "record.h"

namespace {

// Being noreturn lets callers use die where a value would otherwise be needed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dnssec bench: %s\n", what.c_str());
  std::abort();
}

// Reads pairs of hex digits. A lone trailing digit is ignored, and a non-hex pair makes std::stoul
// throw.
std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> wireName(const std::string& dotted) {
  std::vector<uint8_t> out;
  std::stringstream in(dotted);
  std::string label;
  while (std::getline(in, label, '.')) {
    if (label.empty()) continue;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

// The records of one fixture zone ("OWNER TTL IN TYPEnn \# LEN HEX" lines)
// parsed as one answer section.
struct Zone {
  // Kept on the heap so that moving a Zone does not move the bytes msg was parsed from.
  std::unique_ptr<std::vector<uint8_t>> packet;
  DnsMessage msg;
};

Zone loadZone(int algorithm) {
  const std::string path = std::string(DNS_SOURCE_DIR) + "/tests/fixtures/dnssec/example-alg" +
                           std::to_string(algorithm) + ".zone";
  std::ifstream in(path);
  if (!in.good()) die("cannot read " + path);
  // A 12-octet header, all zero apart from the record count written in after the loop.
  auto packet = std::make_unique<std::vector<uint8_t>>(12, 0);
  uint16_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string owner, rclass, type, generic, hex;
    uint32_t ttl = 0;
    size_t len = 0;
    // The class and the generic marker are read and ignored. The RDLENGTH written is `len` from
    // the line, not the decoded hex size.
    f >> owner >> ttl >> rclass >> type >> generic >> len >> hex;
    const auto name = wireName(owner);
    const auto rdata = fromHex(hex);
    // Drops the "TYPE" prefix, so "TYPE46" becomes 46.
    const uint16_t t = static_cast<uint16_t>(std::stoul(type.substr(4)));
    auto& p = *packet;
    p.insert(p.end(), name.begin(), name.end());
    // The fixed record fields, big-endian: type, class 1, a 32-bit TTL and RDLENGTH.
    const uint8_t fixed[10] = {static_cast<uint8_t>(t >> 8),
                               static_cast<uint8_t>(t),
                               0,
                               1,
                               static_cast<uint8_t>(ttl >> 24),
                               static_cast<uint8_t>(ttl >> 16),
                               static_cast<uint8_t>(ttl >> 8),
                               static_cast<uint8_t>(ttl),
                               static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len)};
    p.insert(p.end(), fixed, fixed + 10);
    p.insert(p.end(), rdata.begin(), rdata.end());
    ++count;
  }
  (*packet)[6] = static_cast<uint8_t>(count >> 8);
  (*packet)[7] = static_cast<uint8_t>(count);
  // Octets 6 and 7 now hold the count as ANCOUNT, so every line parses as an answer record.
  auto msg = DnsMessage::parse(*packet);
  if (!msg) die("fixture does not parse");
  return Zone{std::move(packet), std::move(*msg)};
}

void BM_VerifyRRSIG(benchmark::State& state) {
  const Zone zone = loadZone(static_cast<int>(state.range(0)));
  auto www = DnsName::fromStr("www.example.");
  std::vector<DnsRecord> rrset;
  const RRSIG* sig = nullptr;
  const DNSKEY* key = nullptr;
  for (const DnsRecord& r : zone.msg.records) {
    if (r.rtype == QType::a && r.name.eql(*www)) rrset.push_back(r);
    if (const RRSIG* s = r.data.getIf<RRSIG>();
        s != nullptr && r.name.eql(*www) && s->type_covered == 1) {
      sig = s;
    }
    // Likewise the last DNSKEY in the zone is the one used.
    if (const DNSKEY* k = r.data.getIf<RDataTag::dnskey>()) key = k;
  }
  // Needs exactly the three A records the benchmark describes.
  if (rrset.size() != 3 || sig == nullptr || key == nullptr) die("fixture lacks www A");
  // A fixed validation time, so the signatures' validity window is checked the same way on every
  // run.
  constexpr int64_t now = 1735689600;
  for (auto _ : state) {
    auto ok = dnssec::validator::verifyRRSIG(rrset, *sig, key->public_key, now);
    // Stops the run if verification errors or returns false.
    if (!ok || !*ok) die("signature does not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each argument selects the fixture file example-alg<N>.zone.
BENCHMARK(BM_VerifyRRSIG)->ArgName("algorithm")->Arg(8)->Arg(13)->Arg(15);

}  // namespace
