// zone::parse on arbitrary text. Whatever parses must hold only well-formed
// records: class IN, a non-empty owner, typed RDATA for exactly the nine
// typed types, and every typed record must write into a message that parses
// back to the same owner, type and TTL. A final line feed, or a comment line
// after one, must change nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record.h"
#include "writer.h"
#include "zone.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

bool isTypedType(QType t) {
  switch (t) {
    case QType::a:
    case QType::ns:
    case QType::cname:
    case QType::soa:
    case QType::ptr:
    case QType::mx:
    case QType::txt:
    case QType::aaaa:
    case QType::srv: return true;
    default: return false;
  }
}

bool sameRecords(const ZoneFile& a, const ZoneFile& b) {
  if (a.records.size() != b.records.size()) return false;
  for (size_t i = 0; i < a.records.size(); ++i) {
    const ZoneRecord& x = a.records[i];
    const ZoneRecord& y = b.records[i];
    const auto xn = x.name.wireBytes();
    const auto yn = y.name.wireBytes();
    if (!std::equal(xn.begin(), xn.end(), yn.begin(), yn.end()) || x.ttl != y.ttl ||
        x.rtype != y.rtype || x.text() != y.text() ||
        (x.typed() == nullptr) != (y.typed() == nullptr)) {
      return false;
    }
  }
  return true;
}

// Same outcome: both fail with the same error, or both give the same records.
void sameOutcome(const Result<ZoneFile>& a, const Result<ZoneFile>& b) {
  if (a.ok() != b.ok()) fail();
  if (!a.ok()) {
    if (a.error() != b.error()) fail();
    return;
  }
  if (!sameRecords(*a, *b)) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DnsName origin = DnsName::fromStr("example.").value();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = zone::parse(text, origin, 300);

  std::string more(text);
  more += '\n';
  sameOutcome(file, zone::parse(more, origin, 300));
  more += "; trailing comment\n";
  sameOutcome(file, zone::parse(more, origin, 300));

  if (!file) return 0;
  for (const ZoneRecord& r : file->records) {
    if (r.rclass != QClass::in || r.name.isEmpty()) fail();
    if ((r.typed() != nullptr) != isTypedType(r.rtype)) fail();
    if (r.typed() == nullptr) continue;
    auto w = PacketWriter::init(origin, QType::a, QClass::in);
    if (!w) fail();
    if (!r.writeTo(*w, Section::answer)) fail();
    auto out = w->finish();
    if (!out) fail();
    auto m = DnsMessage::parse(*out);
    if (!m || m->records.size() != 1) fail();
    const DnsRecord& back = m->records[0];
    if (!back.name.eql(r.name) || back.rtype != r.rtype || back.ttl != r.ttl) fail();
  }
  return 0;
}
