// CPU time of one client query whose answer comes from a zone built to make
// validation expensive, resolved through the engine's exchange seam from a
// hierarchy signed in memory (root, test., keys.test.) at a fixed time:
//   ValidateCollidingKeys: 64 DNSKEYs sharing one key tag (the zone's
//     Ed25519 signing key among them), the answer carrying 64 signatures
//     under that tag that verify nothing and the valid one last;
//   ValidateBigExponent/rsa_keys:64: 64 RSA keys sharing one key tag, each
//     with a 3,072-bit modulus and a 3,071-bit public exponent, beside the
//     signing key, and 64 RSA signatures under that tag;
//   ValidateBigExponent/rsa_keys:31: the same with 31 RSA keys, so that the
//     DNSKEY set is within the size a zone may have;
//   ValidateCollidingKeysLargeRrset: 32 DNSKEYs sharing one key tag and 64
//     signatures under it that verify nothing, over an RRset of 3,000 A
//     records.
// And from an unsigned zone, with validation on (1) and off (0):
//   UnsignedManyRrsets: one reply of 5,000 RRsets at the name asked;
//   UnsignedCnameChain: 10 CNAME replies, each among 3,000 records of
//     other owners;
//   UnsignedGluelessChains: a referral to 40 NS names without glue, each
//     name's address lookup such a chain ending without an address, from a
//     zone on two addresses.
// Each iteration is a new recursor (built outside the timing), so neither
// the answer cache nor the bad cache answers for the validator. The label
// is the last outcome: the verdict, or the error.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dnssec_records.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "zone_signer.h"

namespace {

using namespace recursor;

using test_support::answer;
using test_support::aRr;
using test_support::Bytes;
using test_support::dn;
using test_support::dnskeyRr;
using test_support::FakeUpstream;
using test_support::Rr;
using test_support::signedRrset;
using test_support::ZoneKey;

constexpr const char* kRoot = "192.0.2.1";
constexpr const char* kTest = "192.0.2.10";
constexpr const char* kChild = "192.0.2.20";
constexpr int64_t kNow = 1735689600;  // 2025-01-01, inside the signatures' validity
constexpr uint8_t kChildSeed = 3;     // of keys.test.'s signing key

constexpr size_t kRsaOctets = 384;  // 3,072 bits

// An algorithm-8 zone key that is no one's: a 3,071-bit exponent and a
// 3,072-bit odd modulus (RFC 3110 form, three-octet exponent length), so
// that a check with it costs a private-key-sized exponentiation.
Bytes bigExponentRsaKey(uint16_t keytag, uint16_t variant) {
  Bytes rdata = {0x01, 0x00, 3, 8, 0, kRsaOctets >> 8, kRsaOctets & 0xFF};
  for (size_t i = 0; i < kRsaOctets; ++i) rdata.push_back(static_cast<uint8_t>(0x5B + 7 * i));
  rdata[7] = 0x7F;  // the exponent's top octet: 3,071 bits
  const size_t modulus = rdata.size();
  for (size_t i = 0; i < kRsaOctets; ++i) rdata.push_back(static_cast<uint8_t>(0xA7 + 13 * i));
  rdata[modulus] = 0xC3;
  rdata[modulus + 1] = static_cast<uint8_t>(variant >> 8);
  rdata[modulus + 2] = static_cast<uint8_t>(variant);
  rdata.back() |= 0x01;
  test_support::tuneKeytag(rdata, modulus + 65, keytag);
  if (test_support::keytagOf(rdata) != keytag) std::abort();
  return rdata;
}

// An RSA/SHA-256 signature under `keytag` over `rrset` that verifies
// nothing; smaller than any of the moduli above.
Rr junkRsaRrsigOver(const std::vector<Rr>& rrset, uint16_t keytag, uint8_t variant) {
  Rr sig = test_support::junkRrsigOver(rrset, "keys.test.", keytag, variant);
  sig.rdata[2] = 8;
  sig.rdata.resize(sig.rdata.size() - 64);
  for (size_t i = 0; i < kRsaOctets; ++i) sig.rdata.push_back(static_cast<uint8_t>(variant + i));
  sig.rdata[sig.rdata.size() - kRsaOctets] = 0x01;
  return sig;
}

struct Zone {
  std::vector<Bytes> keys;  // the DNSKEY set of keys.test., signing key first
  std::vector<Rr> answer;   // www.keys.test A with its signatures
};

// `count` A records of www.keys.test.
std::vector<Rr> wwwAddresses(size_t count) {
  std::vector<Rr> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(aRr(1, "www.keys.test.",
                      "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  }
  return out;
}

Zone collidingKeys(size_t addresses = 1, uint16_t colliding = 63) {
  const ZoneKey signer = test_support::ed25519ZoneKey(kChildSeed);
  Zone z;
  z.keys.push_back(signer.rdata);
  for (uint16_t i = 0; i < colliding; ++i) {
    z.keys.push_back(test_support::collidingDnskey(signer.keytag, i));
  }
  const std::vector<Rr> www = wwwAddresses(addresses);
  z.answer = www;
  for (uint8_t i = 1; i <= 64; ++i) {
    z.answer.push_back(test_support::junkRrsigOver(www, "keys.test.", signer.keytag, i));
  }
  z.answer.push_back(test_support::rrsigOver(www, "keys.test.", signer));
  return z;
}

Zone bigExponent(uint16_t rsa_keys) {
  constexpr uint16_t kTag = 4242;
  const ZoneKey signer = test_support::ed25519ZoneKey(kChildSeed);
  Zone z;
  z.keys.push_back(signer.rdata);
  for (uint16_t i = 0; i < rsa_keys; ++i) z.keys.push_back(bigExponentRsaKey(kTag, i));
  const std::vector<Rr> www{aRr(1, "www.keys.test.", "192.0.2.80")};
  z.answer = www;
  for (uint8_t i = 1; i <= 64; ++i) z.answer.push_back(junkRsaRrsigOver(www, kTag, i));
  return z;
}

// root -> test. -> keys.test., each zone with its own Ed25519 key and a DS
// at its parent; keys.test. serves `zone`.
class Hierarchy {
 public:
  explicit Hierarchy(const Zone& zone) {
    net_.server(kRoot).on(".", QType::dnskey,
                          answer(signedRrset({dnskeyRr(".", root_key_.rdata)}, ".", root_key_)));
    test_support::delegateSigned(net_, kRoot, ".", root_key_, "test.", kTest, test_key_);
    test_support::delegateSigned(net_, kTest, "test.", test_key_, "keys.test.", kChild, child_key_,
                                 zone.keys);
    net_.server(kChild).on("www.keys.test", QType::a, answer(zone.answer));
  }

  std::unique_ptr<Recursor> recursor() {
    RecursorOptions options;
    options.clock = [] { return kNow; };
    options.exchange = net_.exchange();
    auto r = std::make_unique<Recursor>(std::move(options));
    test_support::seedDelegation(*r, ".", {kRoot});
    r->trustStore().root_keys = {anchor_.dnskey(".")};
    return r;
  }

 private:
  const ZoneKey root_key_ = test_support::ed25519ZoneKey(1);
  const ZoneKey test_key_ = test_support::ed25519ZoneKey(2);
  const ZoneKey child_key_ = test_support::ed25519ZoneKey(kChildSeed);
  FakeUpstream net_;
  test_support::RecordSet anchor_{{{".", 48, 1, 3600, root_key_.rdata}}};
};

std::string outcome(const Result<ResolveResult>& r) {
  if (!r) return std::string(errorName(r.error()));
  switch (r->verdict) {
    case Verdict::secure: return "secure";
    case Verdict::insecure: return "insecure";
    case Verdict::bogus: return "bogus";
    case Verdict::indeterminate: break;
  }
  return "indeterminate";
}

// Resolves `qname` once per iteration with a recursor `make` builds
// outside the timing.
template <typename Make>
void resolveWithFreshRecursors(benchmark::State& state, const Make& make, const char* qname) {
  const UpstreamEngine upstream;
  std::string last;
  for (auto _ : state) {
    state.PauseTiming();
    auto recursor = make();
    state.ResumeTiming();
    auto r = recursor->resolveWithTransport(upstream, dn(qname), QType::a);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    last = outcome(r);
    recursor.reset();
    state.ResumeTiming();
  }
  state.SetLabel(last);
}

void resolveEachIteration(benchmark::State& state, Hierarchy& hierarchy) {
  resolveWithFreshRecursors(
      state, [&] { return hierarchy.recursor(); }, "www.keys.test.");
}

void BM_ValidateCollidingKeys(benchmark::State& state) {
  Hierarchy hierarchy(collidingKeys());
  resolveEachIteration(state, hierarchy);
}

void BM_ValidateBigExponent(benchmark::State& state) {
  Hierarchy hierarchy(bigExponent(static_cast<uint16_t>(state.range(0))));
  resolveEachIteration(state, hierarchy);
}

void BM_ValidateCollidingKeysLargeRrset(benchmark::State& state) {
  // Within the 32 keys a zone may have, so the signatures are checked.
  Hierarchy hierarchy(collidingKeys(3000, 31));
  resolveEachIteration(state, hierarchy);
}

constexpr const char* kOther = "192.0.2.30";
constexpr const char* kOtherToo = "192.0.2.31";

// An unsigned test. served at kTest below the root.
class Unsigned {
 public:
  Unsigned() { net_.server(kRoot).delegate("test.", {"ns.test."}, {{"ns.test.", kTest}}); }

  FakeUpstream& net() { return net_; }

  std::unique_ptr<Recursor> recursor(bool validation) {
    RecursorOptions options;
    options.clock = [] { return kNow; };
    options.exchange = net_.exchange();
    options.validation_enabled = validation;
    auto r = std::make_unique<Recursor>(std::move(options));
    test_support::seedDelegation(*r, ".", {kRoot});
    return r;
  }

 private:
  FakeUpstream net_;
};

// `name` and the nine names after it each a CNAME to the next among
// `others` A records of other owners in `zone`; the last target has an
// address, or with `no_address` none.
void cnameChain(FakeUpstream::Server& server, const std::string& name, const std::string& zone,
                size_t others, bool no_address = false) {
  std::vector<Rr> unrelated;
  for (size_t i = 0; i < others; ++i) {
    unrelated.push_back(aRr(1, "x" + std::to_string(i) + "." + zone, "192.0.2.99"));
  }
  std::string at = name;
  for (size_t i = 0; i < 10; ++i) {
    const std::string target = "c" + std::to_string(i) + "." + name;
    std::vector<Rr> records = unrelated;
    records.insert(records.begin() + others / 2, test_support::cnameRr(at, target));
    server.on(at, QType::a, answer(std::move(records)));
    at = target;
  }
  server.on(
      at, QType::a,
      no_address ? test_support::negative(0, zone, 3600, 300) : answer({aRr(1, at, "192.0.2.80")}));
}

void resolveUnsigned(benchmark::State& state, Unsigned& zone, const char* qname) {
  resolveWithFreshRecursors(
      state, [&] { return zone.recursor(state.range(0) != 0); }, qname);
}

void BM_UnsignedManyRrsets(benchmark::State& state) {
  Unsigned zone;
  std::vector<Rr> records{aRr(1, "www.test.", "192.0.2.80")};
  for (uint16_t i = 1; i < 5000; ++i) {
    records.push_back(test_support::rawRr(1, "www.test.", static_cast<uint16_t>(1000 + i), 3600,
                                          {0x01, static_cast<uint8_t>(i)}));
  }
  zone.net().server(kTest).on("www.test", QType::a, answer(records));
  resolveUnsigned(state, zone, "www.test.");
}

void BM_UnsignedCnameChain(benchmark::State& state) {
  Unsigned zone;
  cnameChain(zone.net().server(kTest), "alias.test.", "test.", 3000);
  resolveUnsigned(state, zone, "alias.test.");
}

void BM_UnsignedGluelessChains(benchmark::State& state) {
  Unsigned zone;
  std::vector<std::string> ns_names;
  for (size_t i = 0; i < 40; ++i) ns_names.push_back("ns" + std::to_string(i) + ".other.");
  zone.net()
      .server(kRoot)
      .delegate("deep.", ns_names)
      .delegate("other.", {"a.ns.other.", "b.ns.other."},
                {{"a.ns.other.", kOther}, {"b.ns.other.", kOtherToo}});
  for (const char* ip : {kOther, kOtherToo}) {
    for (const std::string& ns : ns_names) {
      cnameChain(zone.net().server(ip), ns, "other.", 3000, true);
    }
    zone.net().server(ip).otherwise(test_support::negative(0, "other.", 3600, 300));
  }
  resolveUnsigned(state, zone, "www.deep.");
}

// A referral to sub.test. whose NS name has glue, among 3,000 additional A
// records of other names in sub.test. (0.0.0.0, which is never an address).
void BM_UnsignedFatReferral(benchmark::State& state) {
  Unsigned zone;
  test_support::Reply referral =
      test_support::referral("sub.test.", {"ns.sub.test."}, {{"ns.sub.test.", kOther}});
  for (size_t i = 0; i < 3000; ++i) {
    referral.records.push_back(aRr(3, "x" + std::to_string(i) + ".sub.test.", "0.0.0.0"));
  }
  zone.net().server(kTest).on("www.sub.test", QType::a, std::move(referral));
  zone.net().server(kOther).on("www.sub.test", QType::a,
                               answer({aRr(1, "www.sub.test.", "192.0.2.80")}));
  resolveUnsigned(state, zone, "www.sub.test.");
}

}  // namespace

BENCHMARK(BM_ValidateCollidingKeys)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ValidateBigExponent)
    ->ArgName("rsa_keys")
    ->Arg(64)
    ->Arg(31)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ValidateCollidingKeysLargeRrset)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_UnsignedManyRrsets)
    ->ArgName("validation")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_UnsignedCnameChain)
    ->ArgName("validation")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_UnsignedGluelessChains)
    ->ArgName("validation")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_UnsignedFatReferral)
    ->ArgName("validation")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
