// One client question resolved by a fresh recursor whose upstream replies
// are the fuzz input, played in order through the engine's exchange seam,
// then the same question again, which only the cache can answer. The input is
//   octet 0       bit 0 validation on; bits 1-3 the question type (A, AAAA,
//                 NS, CNAME, MX, TXT, DNSKEY, DS)
//   a name        the question, uncompressed wire form
//   replies       each a 2-octet length and as many octets: the header's
//                 flags and its answer, authority and additional counts
//                 (2 octets each), then the records. The question asked goes
//                 in front of the records (a name pointer 0xC00C names it).
//                 Fewer than 8 octets, or every exchange after the last
//                 reply: a time-out.
// Replies pass the transport's own checks: without QR one is ignored (a
// time-out), with TC the next reply stands for the TCP retry's.
// The recursor knows only the root's servers, trusts the signed test
// hierarchy's root key and reads a fixed clock inside its signatures'
// validity (fuzz/make_seeds.py writes seeds from that hierarchy).
//
// Invariants: a result parses, carries the question, its RCODE and answer
// count; AD is set exactly when the result's verdict is secure, and never
// with validation off; a cache hit follows a successful resolution (not a
// bogus one) and agrees with it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fake_upstream.h"
#include "header.h"
#include "octets.h"
#include "record.h"
#include "recursor.h"
#include "resolver.h"

using namespace recursor;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

constexpr int64_t kNow = 1735689600;  // 2025-01-01
constexpr const char* kRootServer = "192.0.2.1";
constexpr std::array<QType, 8> kTypes = {QType::a,  QType::aaaa, QType::ns,     QType::cname,
                                         QType::mx, QType::txt,  QType::dnskey, QType::ds};
// The public key of the test hierarchy's root KSK (Ed25519), key tag 29632.
constexpr std::array<uint8_t, 32> kRootKey = {
    0x01, 0x77, 0xe4, 0x10, 0x03, 0x07, 0xf1, 0x5f, 0xde, 0xd7, 0xb8, 0x92, 0xc4, 0xff, 0x7c, 0x7e,
    0xdf, 0x6d, 0x58, 0x26, 0x70, 0x87, 0x42, 0xdd, 0x70, 0xe7, 0x01, 0x21, 0x2e, 0x8e, 0x31, 0x49};

// Hands out the input's replies one exchange at a time.
class Replies final : public UpstreamExchange {
 public:
  explicit Replies(OctetView rest) : rest_(rest) {}

  Result<QueryResult> exchange(const UpstreamEngine& wait, std::span<const SocketAddress>,
                               const DnsName& qname, QType qtype) override {
    auto reply = next(qname, qtype);
    if (!reply) return Error::Timeout;
    if (!Header::fromSlice(*reply).qr()) return Error::Timeout;
    if (Header::fromSlice(*reply).tc()) {
      reply = next(qname, qtype);
      if (!reply) return Error::Timeout;
      if (!Header::fromSlice(*reply).qr()) return Error::ParseError;
    }
    return resolver::parseReply(std::move(*reply), wait.keeps_answer_of);
  }

 private:
  std::optional<std::vector<uint8_t>> next(const DnsName& qname, QType qtype) {
    if (rest_.size() < 2) return std::nullopt;
    const size_t len = std::min<size_t>((size_t{rest_[0]} << 8) | rest_[1], rest_.size() - 2);
    const OctetView body = rest_.subspan(2, len);
    rest_ = rest_.subspan(2 + len);
    if (body.size() < 8) return std::nullopt;
    std::vector<uint8_t> packet = {0, 0, body[0], body[1], 0, 1};
    packet.insert(packet.end(), body.begin() + 2, body.begin() + 8);
    const auto name = qname.wireBytes();
    packet.insert(packet.end(), name.begin(), name.end());
    const auto type = static_cast<uint16_t>(qtype);
    packet.insert(packet.end(),
                  {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    packet.insert(packet.end(), body.begin() + 8, body.end());
    return packet;
  }

  OctetView rest_;
};

std::unique_ptr<Recursor> freshRecursor(bool validation, OctetView replies) {
  RecursorOptions options;
  options.validation_enabled = validation;
  options.clock = [] { return kNow; };
  options.exchange = std::make_unique<Replies>(replies);
  auto recursor = std::make_unique<Recursor>(std::move(options));
  recursor->trustStore().root_keys = {DNSKEY{257, 3, 15, kRootKey, {}}};
  test_support::seedDelegation(*recursor, ".", {kRootServer});
  return recursor;
}

// The answer section's records of a result that passed checkResult.
std::vector<DnsRecord> answers(const DnsMessage& m) {
  std::vector<DnsRecord> out;
  for (const DnsRecord& r : m.records) {
    if (r.section == Section::answer) out.push_back(r);
  }
  return out;
}

DnsMessage checkResult(const ResolveResult& r, const DnsName& qname, QType qtype, bool validation) {
  auto m = DnsMessage::parse(r.packet);
  if (!m) fail("the result does not parse");
  if (!m->header.qr() || !m->question_name.eql(qname) || m->question_type != qtype) {
    fail("the result is no reply to the question");
  }
  if (m->header.rcode() != r.rcode) fail("the result's RCODE differs from the packet's");
  if (m->header.anCount() != r.answer_count || answers(*m).size() != r.answer_count) {
    fail("the answer count differs from the packet's");
  }
  const bool secure = r.verdict == Verdict::secure;
  if (m->header.ad() != secure) fail("AD differs from the validation outcome");
  if (secure && !validation) fail("validated with validation off");
  return std::move(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool validation = (data[0] & 1) != 0;
  const QType qtype = kTypes[(data[0] >> 1) & 7];
  const OctetView input(data, size);
  auto name = DnsName::fromPacket(input, 1, 1);
  if (!name) return 0;
  const DnsName qname = name->name;
  const OctetView replies = input.subspan(1 + name->consumed);

  auto recursor = freshRecursor(validation, replies);
  const UpstreamEngine upstream;
  const auto first = recursor->resolveWithTransport(upstream, qname, qtype);
  const bool answered = first && first->verdict != Verdict::bogus;
  std::optional<DnsMessage> resolved;
  if (answered) resolved = checkResult(*first, qname, qtype, validation);

  const auto again = recursor->resolveWithTransport(upstream, qname, qtype);
  if (!again || !again->from_cache) return 0;
  if (!answered) fail("a cache hit after a failed resolution");
  const DnsMessage cached = checkResult(*again, qname, qtype, validation);
  if (again->rcode != first->rcode || again->verdict != first->verdict ||
      again->answer_count != first->answer_count) {
    fail("the cache hit's RCODE, AD or answer count differs from the resolution's");
  }
  const auto a = answers(*resolved);
  const auto b = answers(cached);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].name.eql(b[i].name) || a[i].rtype != b[i].rtype || !(a[i].data == b[i].data)) {
      fail("the cache hit's answers differ from the resolution's");
    }
  }
  return 0;
}
