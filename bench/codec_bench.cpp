// Codec hot paths: parsing a typical response and a client query, writing a
// response with compression, and the name helpers used by every map.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "edns.h"
#include "name.h"
#include "rdata.h"
#include "record.h"
#include "writer.h"

namespace {

// Parses `text` as a name and aborts on failure, so a bad setup stops the run instead of being
// timed.
DnsName nameOf(const char* text) {
  auto n = DnsName::fromStr(text);
  if (!n) std::abort();
  return *n;
}

// One record to write: its owner, the section it goes into and its RDATA, whose type() gives the
// record type at write time.
struct Rec {
  DnsName owner;
  Section section;
  RData data;
};

// A referral-sized answer: 3 answers, 3 NS, 3 glue addresses and an OPT.
const std::vector<Rec>& typicalRecords() {
  // Built once by the lambda on the first call; every later call returns a reference to the same
  // vector.
  static const std::vector<Rec> recs = [] {
    const DnsName www = nameOf("www.example.com");
    const DnsName zone = nameOf("example.com");
    std::vector<Rec> v;
    v.push_back({www, Section::answer, CNAME{nameOf("web.cdn.example.com")}});
    v.push_back({nameOf("web.cdn.example.com"), Section::answer, A{{192, 0, 2, 10}}});
    v.push_back({nameOf("web.cdn.example.com"), Section::answer, A{{192, 0, 2, 11}}});
    v.push_back({zone, Section::authority, NS{nameOf("ns1.example.com")}});
    v.push_back({zone, Section::authority, NS{nameOf("ns2.example.com")}});
    v.push_back({zone, Section::authority, NS{nameOf("ns.other-dns.net")}});
    v.push_back({nameOf("ns1.example.com"), Section::additional, A{{198, 51, 100, 1}}});
    v.push_back({nameOf("ns2.example.com"), Section::additional, A{{198, 51, 100, 2}}});
    v.push_back({nameOf("ns1.example.com"), Section::additional,
                 AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
    return v;
  }();
  return recs;
}

// Sets QR, RD and RA, then writes each typical record as class IN with TTL 3600, then an OPT
// offering 1232 octets with no options. Any failed step aborts.
std::vector<uint8_t> buildTypical() {
  auto w = PacketWriter::init(nameOf("www.example.com"), QType::a, QClass::in);
  if (!w) std::abort();
  w->getHeader().setQr(true);
  w->getHeader().setRd(true);
  w->getHeader().setRa(true);
  for (const Rec& r : typicalRecords()) {
    if (!w->startRecord(r.owner, r.data.type(), QClass::in, 3600, r.section)) std::abort();
    if (!r.data.writeTo(*w)) std::abort();
  }
  // The OPT goes after all nine records and is the tenth record that the labels count.
  if (!edns::addOpt(*w, 1232, {})) std::abort();
  auto out = w->finish();
  if (!out) std::abort();
  return std::move(*out);
}

void BM_ParseResponse10(benchmark::State& state) {
  // Built before the loop, so only DnsMessage::parse is timed.
  const std::vector<uint8_t> packet = buildTypical();
  for (auto _ : state) {
    auto m = DnsMessage::parse(packet);
    // Keeps the parse result alive so the compiler cannot drop the call.
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(std::to_string(packet.size()) + " octets, 10 records");
}
BENCHMARK(BM_ParseResponse10);

void BM_ParseQuery(benchmark::State& state) {
  // dig +dnssec +cookie +nsid example.com A
  static const uint8_t query[] = {
      0x2b, 0x29, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x65,
      0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00,
      0x01, 0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00, 0x03,
      0x00, 0x00, 0x00, 0x0a, 0x00, 0x08, 0x1e, 0x9e, 0x51, 0xc4, 0x4d, 0x6d, 0x96, 0xe7};
  for (auto _ : state) {
    auto m = DnsMessage::parse(query);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseQuery);

// Unlike buildTypical, this sets no header flags and discards the return of each write step.
void BM_WriteResponse10(benchmark::State& state) {
  const DnsName qname = nameOf("www.example.com");
  const auto& recs = typicalRecords();
  size_t size = 0;
  for (auto _ : state) {
    // A fresh writer each iteration, so every iteration writes the whole message from the question
    // onward.
    auto w = PacketWriter::init(qname, QType::a, QClass::in);
    for (const Rec& r : recs) {
      (void)w->startRecord(r.owner, r.data.type(), QClass::in, 3600, r.section);
      (void)r.data.writeTo(*w);
    }
    (void)edns::addOpt(*w, 1232, {});
    auto out = w->finish();
    // Holds the size of the last packet written, for the label after the loop.
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::to_string(size) + " octets, 10 records");
}
BENCHMARK(BM_WriteResponse10);

void BM_NameFromStr(benchmark::State& state) {
  for (auto _ : state) {
    // The trailing dot makes this a fully qualified name.
    auto n = DnsName::fromStr("ns1.subdomain.example.com.");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_NameFromStr);

void BM_NameHash(benchmark::State& state) {
  // One label is in upper case, so the hash is measured on a mixed-case name.
  const DnsName n = nameOf("ns1.subdomain.Example.com");
  for (auto _ : state) {
    benchmark::DoNotOptimize(n.hash());
  }
}
BENCHMARK(BM_NameHash);

}  // namespace
