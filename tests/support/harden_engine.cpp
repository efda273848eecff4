/*
 * Builds three DnsServer engines over one generated zone and checks that each engine's UDP and TCP
 * replies to any packet keep the protocol's rules. EngineRig::create writes zoneText to a file,
 * loads it into the rig's backend, deletes the file, then makes a plain engine, one with a cookie
 * secret, and one with the same secret plus a small response cache, all on a frozen wall clock.
 * exercise sends one packet to the chosen engines, UDP first then TCP, and checks each reply with
 * checkUdp or checkTcp, which both end in checkReply. It then checks the UDP reply against the TCP
 * one, checks that a query is counted at most once, and checks that the cached engine answers
 * exactly as the cookie-only one.
 */
#include "harden_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "edns.h"
#include "header.h"
#include "hex.h"
#include "log.h"
#include "record.h"

namespace test_support {

namespace {

// Every engine reads this fixed wall clock, so two engines with the same secret can produce the
// same octets, and the cached and uncached replies can be compared byte for byte.
constexpr int64_t kFrozenNowUs = 1'700'000'000'000'000;
int64_t frozenClock() { return kFrozenNowUs; }

constexpr std::string_view kSecretHex = "00112233445566778899aabbccddeeff";

// Built once into the statics below, so clientV4 and clientV6 can hand out stable sockaddr
// references.
sockaddr_storage makeV4() {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(5300);
  inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
  return ss;
}

sockaddr_storage makeV6() {
  sockaddr_storage ss{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(5300);
  inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  return ss;
}

const sockaddr_storage kV4 = makeV4();
const sockaddr_storage kV6 = makeV6();

// Hexadecimal of the first `max` octets, for failure messages.
std::string hexOf(std::span<const uint8_t> octets, size_t max = 64) {
  // With 100 octets and the default max of 64, this gives 128 hex digits followed by "...".
  return toHex(octets.first(std::min(max, octets.size()))) + (octets.size() > max ? "..." : "");
}

uint16_t idOf(std::span<const uint8_t> octets) {
  // The caller must ensure at least two octets; checkReply checks the header size before calling
  // this.
  return static_cast<uint16_t>(octets[0] << 8 | octets[1]);
}

bool hasOpt(const DnsMessage& m) {
  for (const auto& r : m.records) {
    if (r.rtype == QType::opt) return true;
  }
  return false;
}

// The largest UDP reply to the client, read independently of the engine:
// what it accepts, never more than 1232 octets.
size_t clientLimit(std::span<const uint8_t> query) {
  // A query that does not parse, or has no usable OPT record, gets the minimum EDNS payload size.
  // Otherwise the advertised size is clamped and capped at 1232, so a client advertising 4096
  // still gets at most 1232.
  auto m = DnsMessage::parse(query);
  if (!m) return edns::min_udp_payload_size;
  auto info = edns::EdnsInfo::fromQuery(*m);
  if (!info || !*info) return edns::min_udp_payload_size;
  return std::min<size_t>(edns::clampUdpPayloadSize((*info)->udp_payload_size), 1232);
}

const DnsRecord* findOpt(const DnsMessage& m) {
  for (const auto& r : m.records) {
    if (r.rtype == QType::opt) return &r;
  }
  return nullptr;
}

uint16_t readU16At(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

// Invariants shared by UDP and TCP replies.
std::string checkReply(std::span<const uint8_t> query, std::span<const uint8_t> reply, bool udp) {
  auto r = DnsMessage::parse(reply);
  if (!r) return diag::cat("reply does not parse (error.", r.error(), "): ", hexOf(reply));
  if (!r->header.qr()) return "reply without QR";
  // A query shorter than a header has no readable ID, so the reply must carry ID 0.
  const uint16_t want_id = query.size() >= header::header_size ? idOf(query) : 0;
  if (r->header.id() != want_id) return diag::cat("reply ID ", r->header.id(), ", want ", want_id);
  // An authoritative reply: the query's opcode (QUERY when its header is cut
  // short); RD, RA, Z, AD and CD clear; TC over UDP only.
  const uint8_t want_opcode = query.size() >= header::header_size ? query[2] & 0x78 : 0;
  // Mask 0x78 keeps the four opcode bits of the third header octet, so the comparison ignores QR,
  // AA, TC and RD.
  if ((reply[2] & 0x78) != want_opcode) {
    return diag::cat("reply opcode ", (reply[2] >> 3) & 0x0F, ", want ", want_opcode >> 3);
  }
  // Only QR (0x80), AA (0x04) and, over UDP, TC (0x02) may be set besides the opcode, so RD must
  // be clear. In the fourth octet the high nibble must be zero and only the rcode nibble may vary.
  const uint8_t allowed_flags = udp ? 0x80 | 0x04 | 0x02 : 0x80 | 0x04;
  if ((reply[2] & ~allowed_flags & ~0x78) != 0 || (reply[3] & 0xF0) != 0) {
    return diag::cat("reply header flags ", hexOf(reply.subspan(2, 2)));
  }

  // A QUERY with answer or authority records or more than two additional
  // ones: FORMERR from its header and question alone, never an OPT record.
  if (query.size() >= header::header_size && ((query[2] >> 3) & 0x0F) == 0 &&
      (readU16At(query, 6) != 0 || readU16At(query, 8) != 0 || readU16At(query, 10) > 2)) {
    if ((reply[3] & 0x0F) != static_cast<uint8_t>(RCode::form_err)) {
      return "no FORMERR for a query with records a query does not carry";
    }
    if (findOpt(*r) != nullptr)
      return "OPT record in the reply to a query whose records are unread";
    auto head = DnsMessage::parseQuestion(query);
    // The reply may omit the question; when it has one, it must match the name read from the
    // query's question alone.
    if (r->header.qdCount() != 0 && (!head || !head->question_name.eql(r->question_name))) {
      return "reply question is not the query's";
    }
    return {};
  }
  auto q = DnsMessage::parse(query);
  // Nothing can be echoed from a query that does not parse, so the reply must have no question and
  // no OPT record.
  if (!q) {
    if (r->header.qdCount() != 0) return "question echoed from a query that does not parse";
    if (findOpt(*r) != nullptr) return "OPT record in the reply to a query that does not parse";
    return {};
  }
  const DnsRecord* reply_opt = findOpt(*r);
  if (findOpt(*q) == nullptr && reply_opt != nullptr) {
    return "OPT record in the reply to a query without one";
  }
  // A usable OPT record in the query: the reply's states the server's own
  // size, 1232, and mirrors the DO bit.
  auto info = edns::EdnsInfo::fromQuery(*q);
  if (info && *info) {
    if (reply_opt == nullptr) return "no OPT record in the reply to a query with EDNS";
    // The server states its own size, whatever size the client advertised.
    const uint16_t want_size = 1232;
    if (static_cast<uint16_t>(reply_opt->rclass) != want_size) {
      return diag::cat("reply OPT size ", static_cast<uint16_t>(reply_opt->rclass), ", want ",
                       want_size);
    }
    // DO is the top bit of the OPT record's flag word, which sits in the low 16 bits of its TTL
    // field.
    if (((reply_opt->ttl & 0x8000) != 0) != (*info)->dnssec_ok) return "reply OPT DO bit differs";
  }
  if (r->header.qdCount() != 0) {
    // Names are compared as wire octets rather than with eql.
    const auto want = q->question_name.wireBytes();
    const auto got = r->question_name.wireBytes();
    if (!std::equal(want.begin(), want.end(), got.begin(), got.end())) {
      return diag::cat("reply question name ", hexOf(got), ", want ", hexOf(want));
    }
    if (r->question_type != q->question_type || r->question_class != q->question_class) {
      return "reply question type or class differs from the query's";
    }
  }
  return {};
}

std::string describe(const Result<std::optional<Bytes>>& a) {
  if (!a) return diag::cat("error.", a.error());
  if (!*a) return "no reply";
  // Up to 4096 octets, so a whole reply normally shows in the message.
  return hexOf(**a, 4096);
}

std::string describe(const Result<Bytes>& a) {
  if (!a) return diag::cat("error.", a.error());
  return hexOf(*a, 4096);
}

template <typename T>
bool sameAnswer(const Result<T>& a, const Result<T>& b) {
  if (a.ok() != b.ok()) return false;
  // Two failures match only when they carry the same error; two successes must be equal.
  if (!a.ok()) return a.error() == b.error();
  return *a == *b;
}

}  // namespace

// The zone holds a TTL of 60, a mixed-case owner, a TTL of 0, and a CNAME. The 60 "big" TXT
// records come to far more than 1232 octets, which forces UDP truncation. The 700 "huge" ones need
// at least 92 octets of rdata each plus per-record overhead, more than the 65535 octets a DNS
// message can hold.
std::string zoneText() {
  std::string text = R"($ORIGIN example.
$TTL 3600
@          IN SOA ns1.example. admin.example. 2024010101 7200 3600 1209600 300
@          IN NS  ns1.example.
@          IN NS  ns2.example.
@          IN MX  10 mail.example.
ns1        IN A    192.0.2.1
ns2        IN AAAA 2001:db8::2
mail       IN A    192.0.2.25
mail       IN AAAA 2001:db8::25
www     60 IN A    192.0.2.10
WwW        IN AAAA 2001:db8::10
alias      IN CNAME www.example.
_sip._udp  IN SRV  10 5 5060 sip.example.
sip        IN A    192.0.2.50
zero     0 IN A    192.0.2.99
info       IN HINFO "pc" "unix"
txt        IN TXT  "v=spf1 -all" "second; string"
)";
  const std::string filler(90, 'x');
  for (int i = 0; i < 60; ++i) {
    text += "big IN TXT \"" + std::to_string(i) + filler + "\"\n";
  }
  for (int i = 0; i < 700; ++i) {
    text += "huge IN TXT \"" + std::to_string(i) + filler + "\"\n";
  }
  // 3 x 64 + 54 + 9 ("example." in wire form) = 255 octets.
  text += std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(53, 'd') + " IN A 192.0.2.255\n";
  return text;
}

const DnsName& origin() {
  // value() assumes the fixed text parses; the name is built once on first call.
  static const DnsName name = DnsName::fromStr("example.").value();
  return name;
}

const sockaddr& clientV4() { return reinterpret_cast<const sockaddr&>(kV4); }
const sockaddr& clientV6() { return reinterpret_cast<const sockaddr&>(kV6); }

// Returns null, after logging, when the file cannot be written, the zone does not load, or any
// engine fails to start.
std::unique_ptr<EngineRig> EngineRig::create(const std::string& dir) {
  const std::string path = dir + "/example.zone";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    diag::error("cannot write ", path);
    return nullptr;
  }
  const std::string text = zoneText();
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  // The rig exists before the load because the backend is its member. The file is unlinked whether
  // or not the load succeeded.
  std::unique_ptr<EngineRig> rig(new EngineRig());
  const Status loaded =
      written && closed ? rig->backend_.loadZone(origin(), path, 300) : Status(Error::ReadFailed);
  ::unlink(path.c_str());
  if (!loaded) {
    diag::error("zone load failed: error.", loaded.error());
    return nullptr;
  }

  // Each engine gets its own options; only the cookie secret and the cache capacity differ between
  // them.
  auto make = [&](bool secret, bool cache) -> std::unique_ptr<DnsServer> {
    DnsServer::InitOptions o;
    if (secret) o.cookie_secret_hex.emplace(kSecretHex);
    if (cache) o.response_cache_capacity = 64;  // small: evictions happen
    o.wall_clock_us = frozenClock;
    auto s = DnsServer::init(rig->backend_, std::move(o));
    if (!s) {
      diag::error("engine init failed: error.", s.error());
      return nullptr;
    }
    return std::move(*s);
  };
  rig->plain_ = make(false, false);
  rig->cookie_only_ = make(true, false);
  rig->cached_ = make(true, true);
  if (!rig->plain_ || !rig->cookie_only_ || !rig->cached_) return nullptr;
  return rig;
}

std::string checkUdp(std::span<const uint8_t> query, const Result<std::optional<Bytes>>& answer) {
  if (!answer) return diag::cat("UDP answer failed: error.", answer.error());
  // A datagram with QR set must get no reply at all, and nothing further is checked for it.
  const bool is_response = query.size() >= header::header_size && (query[2] & 0x80) != 0;
  if (is_response) return *answer ? "UDP reply to a datagram with QR set" : std::string();
  if (!*answer) return "no UDP reply";
  const Bytes& reply = **answer;
  // The size limit is read from the query by clientLimit, not from anything the engine reports.
  const size_t limit = clientLimit(query);
  if (reply.size() > limit) {
    return diag::cat("UDP reply of ", reply.size(), " octets over the client's limit ", limit);
  }
  return checkReply(query, reply, true);
}

std::string checkTcp(std::span<const uint8_t> query, const Result<Bytes>& answer) {
  if (!answer) return diag::cat("TCP answer failed: error.", answer.error());
  return checkReply(query, *answer, false);
}

namespace {

// Non-OPT records by section, for comparing a truncated reply with the full one.
bool isRecordPrefix(const DnsMessage& part, const DnsMessage& whole) {
  // Compares owner, type, section and TTL of the non-OPT records in order, but not rdata.
  std::vector<const DnsRecord*> a;
  std::vector<const DnsRecord*> b;
  for (const auto& r : part.records) {
    if (r.rtype != QType::opt) a.push_back(&r);
  }
  for (const auto& r : whole.records) {
    if (r.rtype != QType::opt) b.push_back(&r);
  }
  if (a.size() > b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->name.eql(b[i]->name) || a[i]->rtype != b[i]->rtype ||
        a[i]->section != b[i]->section || a[i]->ttl != b[i]->ttl) {
      return false;
    }
  }
  return true;
}

// UDP and TCP take the same path but for the UDP-only replies (ANY, BADCOOKIE,
// none to a response) and AXFR (NOTIMP over UDP, REFUSED over TCP): the UDP
// reply is the TCP one when that fits the client's limit, else its
// truncation: TC set, a prefix of its records, the OPT record kept.
std::string checkUdpAgainstTcp(std::span<const uint8_t> query, const Bytes& udp, const Bytes& tcp) {
  auto q = DnsMessage::parse(query);
  // ANY and AXFR are answered differently over the two transports, so no comparison holds for
  // them.
  if (q && (q->question_type == QType::any || q->question_type == QType::axfr)) return {};
  // Rcode 7 in the low nibble of the fourth octet marks a BADCOOKIE reply, which only UDP gives.
  if (udp.size() >= 4 && (udp[3] & 0x0F) == 7) return {};  // BADCOOKIE
  const size_t limit = clientLimit(query);
  // A TCP reply that fits the client's limit must be repeated octet for octet over UDP.
  if (tcp.size() <= limit) {
    return udp == tcp ? std::string() : "UDP reply differs from the TCP reply that fits";
  }
  auto u = DnsMessage::parse(udp);
  auto t = DnsMessage::parse(tcp);
  if (!u || !t) return "reply does not parse";
  if (!u->header.tc()) return "UDP reply cut from a longer TCP reply without TC";
  if (!isRecordPrefix(*u, *t)) return "truncated UDP reply is not a prefix of the TCP reply";
  if (hasOpt(*u) != hasOpt(*t)) return "truncated UDP reply lost or gained the OPT record";
  return {};
}

}  // namespace

std::string exercise(EngineRig& rig, std::span<const uint8_t> packet, const sockaddr& client,
                     Engines which) {
  // Runs UDP then TCP on one engine and stores both results for the later comparisons. The query
  // counter may rise by 0 or 1 per transport, never more.
  auto run = [&](DnsServer& s, std::string_view label, Result<std::optional<Bytes>>& udp,
                 Result<Bytes>& tcp) -> std::string {
    auto& total = s.metricsGetter().queries_total;
    uint64_t before = total.load();
    udp = s.answerUdpQuery(packet, client, origin());
    if (auto e = checkUdp(packet, udp); !e.empty()) return diag::cat(label, " UDP: ", e);
    if (total.load() - before > 1) return diag::cat(label, " UDP: counted more than once");
    before = total.load();
    tcp = s.answerTcpQuery(packet, client, origin());
    if (auto e = checkTcp(packet, tcp); !e.empty()) return diag::cat(label, " TCP: ", e);
    if (total.load() - before > 1) return diag::cat(label, " TCP: counted more than once");
    if (*udp) {
      if (auto e = checkUdpAgainstTcp(packet, **udp, *tcp); !e.empty()) {
        return diag::cat(label, ": ", e);
      }
    }
    return {};
  };
  // A result starts as a failure. If it were not filled, sameAnswer would compare
  // Error::Unexpected values.
  Result<std::optional<Bytes>> udp = Error::Unexpected;
  Result<Bytes> tcp = Error::Unexpected;
  // cookie_and_cache skips the plain engine; plain stops after it.
  if (which != Engines::cookie_and_cache) {
    if (auto e = run(rig.plain(), "plain", udp, tcp); !e.empty()) return e;
  }
  if (which == Engines::plain) return {};

  Result<std::optional<Bytes>> udp_cached = Error::Unexpected;
  Result<Bytes> tcp_cached = Error::Unexpected;
  // The cookie-only results overwrite the plain ones. With the same secret and frozen clock, the
  // cached engine must then produce identical results over both transports.
  if (auto e = run(rig.cookieOnly(), "cookie", udp, tcp); !e.empty()) return e;
  if (auto e = run(rig.cached(), "cached", udp_cached, tcp_cached); !e.empty()) return e;
  if (!sameAnswer(udp, udp_cached)) {
    return diag::cat("cached UDP reply ", describe(udp_cached), " differs from uncached ",
                     describe(udp));
  }
  if (!sameAnswer(tcp, tcp_cached)) {
    return diag::cat("cached TCP reply ", describe(tcp_cached), " differs from uncached ",
                     describe(tcp));
  }
  return {};
}

}  // namespace test_support
