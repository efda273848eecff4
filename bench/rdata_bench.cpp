// RDATA reading and writing for the record types an answer usually carries.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rdata.h"

namespace {

// Raw RDATA for one record type, read back with that type.
struct Sample {
  QType type;
  std::vector<uint8_t> rdata;
};

// Returns the uncompressed wire octets of the name. The parse result is dereferenced without a
// check.
std::vector<uint8_t> nameWire(const char* text) {
  const DnsName n = *DnsName::fromStr(text);
  return {n.wireBytes().begin(), n.wireBytes().end()};
}

std::vector<Sample> samples() {
  std::vector<Sample> s;
  s.push_back({QType::a, {192, 0, 2, 1}});
  std::vector<uint8_t> mx = {0, 10};
  for (uint8_t b : nameWire("mail.example.com")) mx.push_back(b);
  s.push_back({QType::mx, mx});
  std::vector<uint8_t> soa = nameWire("ns1.example.com");
  for (uint8_t b : nameWire("hostmaster.example.com")) soa.push_back(b);
  // The two names are followed by 20 octets of 1, filling the SOA's five 32-bit fields.
  soa.resize(soa.size() + 20, 1);
  s.push_back({QType::soa, soa});
  // These 18 octets fill the RRSIG's fixed fields, which precede the signer name. 256 octets of
  // 0xAB then serve as the signature.
  std::vector<uint8_t> rrsig = {0, 1, 8, 2, 0, 0, 14, 16, 101, 0, 0, 0, 100, 0, 0, 0, 79, 102};
  for (uint8_t b : nameWire("example.com")) rrsig.push_back(b);
  rrsig.resize(rrsig.size() + 256, 0xAB);
  s.push_back({QType::rrsig, rrsig});
  s.push_back({QType::txt, std::vector<uint8_t>(64, 'x')});
  return s;
}

void BM_RDataRead(benchmark::State& state) {
  const auto all = samples();
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& s : all) {
    // Twelve zero octets occupy the place of a message header before each RDATA, and the reader is
    // given 12 for both of its offsets.
    std::vector<uint8_t> p(12, 0);
    p.insert(p.end(), s.rdata.begin(), s.rdata.end());
    packets.push_back(std::move(p));
  }
  for (auto _ : state) {
    for (size_t i = 0; i < all.size(); ++i) {
      PacketReader r(packets[i], 12, 12);
      // RDLENGTH is the sample's own size, so each read consumes exactly its RDATA.
      auto rd = RData::readFrom(r, all[i].type, static_cast<uint16_t>(all[i].rdata.size()));
      benchmark::DoNotOptimize(rd);
    }
  }
  // Five samples, so each iteration counts five reads.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_RDataRead);

void BM_RDataWrite(benchmark::State& state) {
  const auto all = samples();
  std::vector<std::vector<uint8_t>> packets;
  std::vector<RData> records;
  for (const auto& s : all) {
    std::vector<uint8_t> p(12, 0);
    p.insert(p.end(), s.rdata.begin(), s.rdata.end());
    packets.push_back(std::move(p));
  }
  for (size_t i = 0; i < all.size(); ++i) {
    PacketReader r(packets[i], 12, 12);
    // The setup reads the samples once and dereferences the results, expecting every sample to
    // parse.
    records.push_back(*RData::readFrom(r, all[i].type, static_cast<uint16_t>(all[i].rdata.size())));
  }
  const DnsName owner = *DnsName::fromStr("www.example.com");
  for (auto _ : state) {
    // Every record is written under one owner, with TTL 300, in the answer section, whatever its
    // type.
    auto w = PacketWriter::init(owner, QType::a, QClass::in);
    for (const RData& rd : records) {
      (void)w->startRecord(owner, rd.type(), QClass::in, 300, Section::answer);
      (void)rd.writeTo(*w);
    }
    auto msg = w->finish();
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_RDataWrite);

}  // namespace
