/*
 * Simulates upstream DNS servers for recursor tests without sockets. Tests register canned Replies
 * per server address: for an exact name and type, for delegated children, or as a fallback. A
 * recursor built by fakeRecursor sends through a Forwarder to exchangeWith. exchangeWith logs each
 * exchange in sent_, picks a reply, models truncation, timeouts and the wait they cost on a fake
 * monotonic clock, and parses the result the way the transport does. The counting methods read
 * sent_. The FakeUpstream, and the clock value passed to fakeRecursor, must outlive any recursor
 * built on them.
 */
#include "fake_upstream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "packet.h"

namespace test_support {

namespace {

// Big-endian 32-bit field, the way the SOA counters are written.
void putU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The lookup key of a name: its wire form in lower case. Text would join a
// label holding '.' with its neighbours and so match another name.
Bytes lower(const DnsName& n) {
  DnsName copy = n;
  copy.makeLowerCase();
  const auto wire = copy.wireBytes();
  return {wire.begin(), wire.end()};
}

class Forwarder final : public UpstreamExchange {
 public:
  // Holds only a reference, so the FakeUpstream must outlive it.
  explicit Forwarder(FakeUpstream& upstream) : upstream_(upstream) {}
  Result<QueryResult> exchange(const UpstreamEngine& wait, std::span<const SocketAddress> servers,
                               const DnsName& qname, QType qtype) override {
    return upstream_.exchangeWith(servers, qname, qtype, wait);
  }

 private:
  FakeUpstream& upstream_;
};

Bytes addressOctets(int family, std::string_view text, size_t size) {
  Bytes out(size);
  // inet_pton writes 4 octets for IPv4 or 16 for IPv6. Bad text aborts the whole run rather than
  // failing one test.
  if (inet_pton(family, std::string(text).c_str(), out.data()) != 1) {
    std::fprintf(stderr, "bad test address %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return out;
}

}  // namespace

Rr aRr(int section, std::string_view owner, std::string_view ipv4, uint32_t ttl) {
  return {section, std::string(owner), 1, ttl, addressOctets(AF_INET, ipv4, 4)};
}

Rr aaaaRr(int section, std::string_view owner, std::string_view ipv6, uint32_t ttl) {
  return {section, std::string(owner), 28, ttl, addressOctets(AF_INET6, ipv6, 16)};
}

Rr nsRr(std::string_view zone, std::string_view target, uint32_t ttl) {
  // NS records go to the authority section (2), as in a referral; the target is written as
  // uncompressed rdata.
  return {2, std::string(zone), 2, ttl, wireName(target)};
}

Rr cnameRr(std::string_view owner, std::string_view target, uint32_t ttl) {
  return {1, std::string(owner), 5, ttl, wireName(target)};
}

Rr soaRr(std::string_view zone, uint32_t ttl, uint32_t minimum) {
  Bytes rdata = cat({wireName("ns." + std::string(zone)), wireName("admin." + std::string(zone))});
  // SOA counters in wire order: serial, refresh, retry, expire, then minimum.
  for (uint32_t v : {1u, 7200u, 3600u, 1209600u, minimum}) putU32(rdata, v);
  return {2, std::string(zone), 6, ttl, rdata};
}

Rr rawRr(int section, std::string_view owner, uint16_t type, uint32_t ttl, Bytes rdata) {
  return {section, std::string(owner), type, ttl, std::move(rdata)};
}

Reply answer(std::vector<Rr> records) { return Reply{true, 0, std::move(records), {}}; }

Reply notAuthoritative(std::vector<Rr> records) { return Reply{false, 0, std::move(records), {}}; }

Reply referral(std::string_view zone, std::vector<std::string> ns_names,
               std::vector<std::pair<std::string, std::string>> glue) {
  Reply r{false, 0, {}, {}};
  for (const auto& ns : ns_names) r.records.push_back(nsRr(zone, ns));
  for (const auto& [name, ip] : glue) {
    // Text containing ':' is taken as IPv6 glue (AAAA), anything else as IPv4 (A). All glue goes
    // to the additional section.
    r.records.push_back(ip.find(':') == std::string::npos ? aRr(3, name, ip) : aaaaRr(3, name, ip));
  }
  return r;
}

Reply negative(uint8_t rcode, std::string_view zone, uint32_t soa_ttl, uint32_t minimum) {
  // Authoritative, with only an SOA in authority. It acts as NXDOMAIN or as an empty answer,
  // depending on rcode.
  return Reply{true, rcode, {soaRr(zone, soa_ttl, minimum)}, {}};
}

Reply failure(Error e) { return Reply{false, 0, {}, e}; }

Reply truncatedThen(Reply over_tcp) {
  // The same reply stands for the TCP retry; exchangeWith acts on the mark.
  over_tcp.truncated = true;
  return over_tcp;
}

Bytes replyBytes(const DnsName& qname, QType qtype, const Reply& reply, uint16_t id) {
  PacketBuilder b(id);
  // 0x80 sets QR and 0x04 sets AA in the first flags octet; the second octet carries the rcode in
  // its low bits. Every record is written with class 1 (IN). The truncated mark does not set TC
  // here.
  b.flags(static_cast<uint8_t>(0x80 | (reply.aa ? 0x04 : 0)), reply.rcode)
      .question(qname.wireBytes(), static_cast<uint16_t>(qtype));
  for (const Rr& rr : reply.records) {
    b.record(rr.section, wireName(rr.owner), rr.type, 1, rr.ttl, rr.rdata);
  }
  return b.bytes();
}

QueryResult replyMessage(const DnsName& qname, QType qtype, const Reply& reply, uint16_t id) {
  QueryResult result;
  result.packet = replyBytes(qname, qtype, reply, id);
  auto message = DnsMessage::parse(result.packet);
  // A canned reply that does not parse means the test itself is broken, so the run aborts.
  if (!message) {
    std::fprintf(stderr, "canned reply does not parse: %s\n", errorName(message.error()).data());
    std::abort();
  }
  result.response = std::move(*message);
  return result;
}

SocketAddress at(std::string_view ip, uint16_t port) {
  auto a = SocketAddress::fromIp(ip, port);
  if (!a) {
    std::fprintf(stderr, "bad test address %.*s\n", static_cast<int>(ip.size()), ip.data());
    std::abort();
  }
  return *a;
}

FakeUpstream::Server& FakeUpstream::Server::on(std::string_view qname, QType qtype, Reply reply) {
  // Keyed by lower-cased wire name and numeric type. A later on() for the same pair replaces the
  // earlier reply.
  replies_[{lower(dn(qname)), static_cast<uint16_t>(qtype)}] = std::move(reply);
  return *this;
}

FakeUpstream::Server& FakeUpstream::Server::delegate(
    std::string_view child, std::vector<std::string> ns_names,
    std::vector<std::pair<std::string, std::string>> glue) {
  Reply reply = referral(child, std::move(ns_names), std::move(glue));
  const DnsName name = dn(child);
  // Delegating the same child again replaces its referral instead of adding a second one.
  for (auto& [known, known_reply] : children_) {
    if (known.eql(name)) {
      known_reply = std::move(reply);
      return *this;
    }
  }
  children_.emplace_back(name, std::move(reply));
  return *this;
}

FakeUpstream::Server& FakeUpstream::Server::otherwise(Reply reply) {
  otherwise_ = std::move(reply);
  return *this;
}

const Reply* FakeUpstream::Server::replyTo(const DnsName& qname, QType qtype) const {
  auto it = replies_.find({lower(qname), static_cast<uint16_t>(qtype)});
  if (it != replies_.end()) return &it->second;
  const Reply* deepest = nullptr;
  size_t deepest_len = 0;
  for (const auto& [child, reply] : children_) {
    if (qname.isPartOf(child) && child.len > deepest_len) {
      deepest = &reply;
      deepest_len = child.len;
    }
  }
  if (deepest != nullptr) return deepest;
  // Null means the server stays silent, which exchangeWith treats as a timeout.
  return otherwise_ ? &*otherwise_ : nullptr;
}

FakeUpstream::Server& FakeUpstream::server(std::string_view ip) {
  const SocketAddress address = at(ip);
  for (auto& [a, s] : servers_) {
    // Finds the server already registered at this address or appends a new one, so repeated setup
    // calls add to the same Server.
    if (a == address) return s;
  }
  return servers_.emplace_back(address, Server{}).second;
}

std::unique_ptr<UpstreamExchange> FakeUpstream::exchange() {
  return std::make_unique<Forwarder>(*this);
}

size_t FakeUpstream::askedAt(std::string_view ip) const {
  const SocketAddress address = at(ip);
  size_t n = 0;
  // Counts exchanges whose server list named the address, each at most once however often the
  // address appears. datagramsTo counts every occurrence instead.
  for (const Sent& s : sent_) {
    for (const SocketAddress& a : s.servers) {
      if (a == address) {
        ++n;
        break;
      }
    }
  }
  return n;
}

size_t FakeUpstream::datagrams() const {
  size_t n = 0;
  for (const Sent& s : sent_) n += s.servers.size();
  return n;
}

size_t FakeUpstream::datagramsTo(std::string_view ip) const {
  const SocketAddress address = at(ip);
  size_t n = 0;
  for (const Sent& s : sent_) n += std::count(s.servers.begin(), s.servers.end(), address);
  return n;
}

Result<QueryResult> FakeUpstream::exchangeWith(std::span<const SocketAddress> servers,
                                               const DnsName& qname, QType qtype,
                                               const UpstreamEngine& wait) {
  // Logged before a reply is chosen, so timeouts and failures are counted too.
  sent_.push_back(Sent{{servers.begin(), servers.end()}, qname, qtype, wait.timeout_ms});
  // The first real reply in list order wins; else the first failure.
  const Reply* reply = nullptr;
  SocketAddress from;
  for (const SocketAddress& address : servers) {
    for (const auto& [a, s] : servers_) {
      const Reply* r = a == address ? s.replyTo(qname, qtype) : nullptr;
      // Servers are tried in list order. A later reply replaces the chosen one only if the chosen
      // one is a failure and the new one is not. Example: a server that times out, followed by one
      // that answers, gives the second server's answer.
      if (r != nullptr && (reply == nullptr || (reply->failure && !r->failure))) {
        reply = r;
        from = address;
      }
    }
  }
  if (reply != nullptr && reply->truncated) {
    // A truncated reply fails when TCP fallback is off. It also fails when the may_retry_over_tcp
    // hook is set and refuses this server.
    if (!wait.tcp_fallback) return Error::Truncated;
    if (wait.may_retry_over_tcp && !wait.may_retry_over_tcp(from)) return Error::Truncated;
    sent_.back().retried_over_tcp = true;
    // A failure on a truncated reply is returned only after the retry is recorded. A timeout here
    // does not advance the clock.
    if (reply->failure) return *reply->failure;
  } else if (reply == nullptr || reply->failure == Error::Timeout) {
    // Silence costs the full wait: when silence_takes_wait is set, timeout_ms times attempts is
    // added to the fake monotonic clock. Example: 500 ms with 3 attempts moves it forward by 1500.
    if (silence_takes_wait) monotonic_ms += int64_t{wait.timeout_ms} * wait.attempts;
    return Error::Timeout;
  }
  if (reply->failure) return *reply->failure;

  // The answer records the query will not look at are left out, as the
  // real transport leaves them out.
  QueryResult result;
  // Each built reply takes the next id from next_id_.
  result.packet = replyBytes(qname, qtype, *reply, next_id_++);
  // Parsed with the query's answer-keeping rule, so the message matches what the real transport
  // returns.
  resolver::ReplyKeeping keeping(wait.keeps_answer_of);
  auto message = DnsMessage::parseKeeping(
      result.packet, [&keeping](const DnsRecord& r) { return keeping.keep(r); });
  if (!message) {
    std::fprintf(stderr, "canned reply does not parse: %s\n", errorName(message.error()).data());
    std::abort();
  }
  result.response = std::move(*message);
  // server is the address whose reply was chosen.
  result.server = from;
  return result;
}

std::unique_ptr<Recursor> fakeRecursor(FakeUpstream& upstream, const int64_t* now) {
  recursor::RecursorOptions options;
  options.validation_enabled = false;
  // Both clocks read live values: the wall clock through the pointer, the monotonic one from
  // upstream.monotonic_ms. Tests can therefore move time between calls.
  options.clock = [now] { return *now; };
  options.monotonic_ms = [&upstream] { return upstream.monotonic_ms; };
  options.exchange = upstream.exchange();
  return std::make_unique<Recursor>(std::move(options));
}

void seedDelegation(Recursor& recursor, std::string_view zone, std::vector<std::string> ips,
                    uint32_t ttl) {
  std::vector<SocketAddress> addresses;
  // Each address takes the recursor's default nameserver port. A delegation that the cache rejects
  // aborts the run.
  for (const auto& ip : ips) addresses.push_back(at(ip, recursor.defaultNameserverPort()));
  if (!recursor.cache().putDelegation(dn(zone), addresses, ttl)) std::abort();
}

}  // namespace test_support
