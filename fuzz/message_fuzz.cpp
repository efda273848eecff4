// Parses arbitrary octets as a message; whatever parses is written again
// with the packet writer and must parse back to the same records, and a
// second round must give the same octets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "edns.h"
#include "record.h"
#include "writer.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

// Writes the message's question and every record whose RDATA can be
// written; nullopt when nothing sensible can be written.
std::optional<std::vector<uint8_t>> encode(const DnsMessage& m, bool& dropped) {
  dropped = false;
  if (m.question_name.isEmpty()) return std::nullopt;
  auto w = PacketWriter::init(m.question_name, m.question_type, m.question_class);
  if (!w) fail();  // only OutOfMemory is possible here
  w->getHeader().setId(m.header.id());
  w->getHeader().setFlags(m.header.flags());
  for (const DnsRecord& r : m.records) {
    if (!w->startRecord(r.name, r.rtype, r.rclass, r.ttl, r.section)) return std::nullopt;
    if (!r.data.writeTo(*w)) {
      w->rollback();
      dropped = true;
      continue;
    }
    if (!w->commit()) return std::nullopt;
  }
  auto out = w->finish();
  if (!out) return std::nullopt;
  return std::move(*out);
}

void sameRecords(const DnsMessage& a, const DnsMessage& b) {
  if (!a.question_name.eql(b.question_name) || a.question_type != b.question_type ||
      a.question_class != b.question_class || a.header.id() != b.header.id()) {
    fail();
  }
  if (a.records.size() != b.records.size()) fail();
  for (size_t i = 0; i < a.records.size(); ++i) {
    const DnsRecord& x = a.records[i];
    const DnsRecord& y = b.records[i];
    if (!x.name.eql(y.name) || x.rtype != y.rtype || x.rclass != y.rclass || x.ttl != y.ttl ||
        x.section != y.section || x.data.tag() != y.data.tag()) {
      fail();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> packet(data, size);
  auto m = DnsMessage::parse(packet);
  if (!m) return 0;
  (void)edns::EdnsInfo::fromQuery(*m);
  (void)edns::EdnsInfo::fromResponse(*m);

  bool dropped = false;
  auto first = encode(*m, dropped);
  if (!first) return 0;
  auto again = DnsMessage::parse(*first);
  if (!again) fail();  // the writer produced something the reader rejects
  if (!dropped) sameRecords(*m, *again);
  bool dropped_again = false;
  auto second = encode(*again, dropped_again);
  if (!second || dropped_again || *second != *first) fail();
  return 0;
}
