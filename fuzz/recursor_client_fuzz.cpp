// A client datagram through the recursor's query handling, twice, without
// sockets: a server built but not started, whose cache is filled first by
// resolving a few names of a small canned hierarchy (served through the
// engine's exchange seam, as are the names the datagram asks for), at a
// fixed clock, validation off (the canned zones are unsigned). The input is
//   octet 0     bit 0: the client's family (IPv4 or IPv6)
//   the rest    the datagram
// Seeds are client queries (dig, kdig and hand-made ones).
//
// Invariants: a datagram of 12 octets or more with QR set gets no reply,
// every other one a reply that parses, has QR and RA set, carries the
// query's ID (from 12 octets on) and its question, spelt as asked, when it
// has one, no OPT record unless the query had one, fits the
// client's UDP limit (512 octets, or the EDNS size clamped to 512..4096)
// and has no AD bit; asked again, a reply from the cache holds the same records as the first,
// with TTLs no longer than the first's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fake_upstream.h"
#include "header.h"
#include "packet.h"
#include "record.h"
#include "recursor_server.h"

using namespace recursor;

namespace {

using test_support::answer;
using test_support::aRr;
using test_support::cnameRr;
using test_support::FakeUpstream;
using test_support::negative;
using test_support::rawRr;
using test_support::Rr;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

constexpr int64_t kNow = 1735689600;  // 2025-01-01
constexpr const char* kRoot = "192.0.2.1";
constexpr const char* kTest = "192.0.2.10";
constexpr const char* kExample = "192.0.2.20";

// A TXT RDATA of `count` strings of 255 octets: a reply too big for UDP.
test_support::Bytes bigTxt(size_t count) {
  test_support::Bytes out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(255);
    out.insert(out.end(), 255, static_cast<uint8_t>('a' + i % 26));
  }
  return out;
}

const FakeUpstream& hierarchy() {
  static const FakeUpstream net = [] {
    FakeUpstream n;
    n.server(kRoot).delegate("test", {"ns.test"}, {{"ns.test", kTest}});
    n.server(kTest)
        .delegate("example.test", {"ns.example.test"}, {{"ns.example.test", kExample}})
        .otherwise(negative(3, "test", 3600, 300));
    std::vector<Rr> txt;
    for (int i = 0; i < 12; ++i) txt.push_back(rawRr(1, "big.example.test", 16, 300, bigTxt(1)));
    n.server(kExample)
        .on("www.example.test", QType::a,
            answer({aRr(1, "www.example.test", "203.0.113.5"),
                    aRr(1, "www.example.test", "203.0.113.6")}))
        .on("www.example.test", QType::aaaa,
            answer({test_support::aaaaRr(1, "www.example.test", "2001:db8::5")}))
        .on("alias.example.test", QType::a,
            answer({cnameRr("alias.example.test", "www.example.test")}))
        .on("big.example.test", QType::txt, answer(txt))
        .on("huge.example.test", QType::txt,
            answer({rawRr(1, "huge.example.test", 16, 300, bigTxt(200))}))
        .otherwise(negative(3, "example.test", 3600, 300));
    return n;
  }();
  return net;
}

struct Rig {
  FakeUpstream net = hierarchy();
  std::unique_ptr<RecursorServer> server;
};

// What the datagram meets: the cache holds a few answers, a delegation and
// a negative answer already.
std::unique_ptr<Rig> makeRig() {
  auto rig = std::make_unique<Rig>();
  RecursorServer::InitOptions options;
  options.enable_dnssec = false;
  options.exchange = rig->net.exchange();
  options.clock = [] { return kNow; };
  options.workers = 1;
  auto server = RecursorServer::init(std::move(options));
  if (!server) fail("no server");
  rig->server = std::move(*server);
  Recursor& recursor = rig->server->recursor();
  test_support::seedDelegation(recursor, ".", {kRoot});
  const UpstreamEngine upstream;
  for (const auto& [name, type] :
       {std::pair{"www.example.test", QType::a}, std::pair{"alias.example.test", QType::a},
        std::pair{"nx.example.test", QType::a}, std::pair{"big.example.test", QType::txt}}) {
    if (!recursor.resolveWithTransport(upstream, test_support::dn(name), type)) fail("no pre-fill");
  }
  return rig;
}

// 512, or the size of the query's OPT clamped to 512..4096.
size_t udpLimit(const std::optional<DnsMessage>& query) {
  size_t limit = 512;
  if (!query) return limit;
  for (const DnsRecord& r : query->records) {
    if (r.rtype == QType::opt) {
      limit = std::max(limit, std::min<size_t>(static_cast<uint16_t>(r.rclass), 4096));
    }
  }
  return limit;
}

void checkReply(std::span<const uint8_t> datagram, const std::vector<uint8_t>& reply) {
  auto m = DnsMessage::parse(reply);
  if (!m) fail("the reply does not parse");
  if (!m->header.qr() || !m->header.ra()) fail("the reply lacks QR or RA");
  if (m->header.ad()) fail("AD without validation");
  std::optional<DnsMessage> query;
  if (auto q = DnsMessage::parse(datagram)) query = std::move(*q);
  if (datagram.size() >= header::header_size &&
      m->header.id() != Header::fromSlice(datagram).id()) {
    fail("the reply carries another ID");
  }
  if (reply.size() > udpLimit(query)) fail("the reply exceeds the client's UDP limit");
  if (query && !query->question_name.isEmpty() && m->header.qdCount() == 1 &&
      (!m->question_name.eql(query->question_name) || m->question_type != query->question_type)) {
    fail("the reply carries another question");
  }
  // The question as this client wrote it, letter case and class.
  if (query && !query->question_name.isEmpty() && m->header.qdCount() == 1 &&
      (m->question_class != query->question_class ||
       !std::ranges::equal(m->question_name.wireBytes(), query->question_name.wireBytes()))) {
    fail("the reply spells the question otherwise");
  }
  const auto hasOpt = [](const DnsMessage& msg) {
    return std::any_of(msg.records.begin(), msg.records.end(),
                       [](const DnsRecord& r) { return r.rtype == QType::opt; });
  };
  if (query && !hasOpt(*query) && hasOpt(*m)) fail("an OPT record for a query without one");
}

// A reply from the cache holds what the first reply held, with TTLs no
// longer than the first's: the cache caps and counts them down.
bool agrees(const std::vector<uint8_t>& cached, const std::vector<uint8_t>& first) {
  auto a = DnsMessage::parse(cached);
  auto b = DnsMessage::parse(first);
  if (!a || !b) return false;
  if (std::memcmp(&a->header, &b->header, sizeof(Header)) != 0) return false;
  if (a->records.size() != b->records.size()) return false;
  for (size_t i = 0; i < a->records.size(); ++i) {
    const DnsRecord& x = a->records[i];
    const DnsRecord& y = b->records[i];
    if (!x.name.eql(y.name) || x.rtype != y.rtype || x.rclass != y.rclass ||
        x.section != y.section || !(x.data == y.data)) {
      return false;
    }
    if (x.rtype == QType::opt ? x.ttl != y.ttl : x.ttl > y.ttl) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Clients of private networks, which the recursor answers by default.
  const SocketAddress client = (data[0] & 1) != 0 ? test_support::at("fd00::99", 53000)
                                                  : test_support::at("10.0.0.99", 53000);
  const std::span<const uint8_t> datagram(data + 1, size - 1);
  auto rig = makeRig();
  RecursorServer& server = *rig->server;

  const auto first = server.answerDatagram(datagram, client);
  if (!first) return 0;
  const bool response = datagram.size() >= header::header_size && Header::fromSlice(datagram).qr();
  if (first->has_value() == response) fail("a response answered, or a query not");
  if (!first->has_value()) return 0;
  checkReply(datagram, **first);

  const uint64_t hits = server.metricsHandler().cache_hits.load();
  const auto again = server.answerDatagram(datagram, client);
  if (!again || !again->has_value()) fail("no reply the second time");
  if (server.metricsHandler().cache_hits.load() != hits && !agrees(**again, **first)) {
    fail("a reply from the cache differs from the first");
  }
  return 0;
}
