#include "recursor_transport.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "edns.h"
#include "secure_random.h"
#include "socket_util.h"
#include "writer.h"

namespace recursor_transport {

namespace {

// ::ffff:a.b.c.d
bool ipv4Mapped(const in6_addr& a) noexcept {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

// The key of the address's first `v4_octets` (IPv4, mapped too) or
// `v6_octets` (IPv6).
AddressKey keyOf(const SocketAddress& address, size_t v4_octets, size_t v6_octets) noexcept {
  AddressKey key{};
  if (address.family() == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(address.storage);
    key[0] = AF_INET;
    std::memcpy(&key[1], &sin.sin_addr, v4_octets);
  } else if (address.family() == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    if (ipv4Mapped(sin6.sin6_addr)) {
      key[0] = AF_INET;
      std::memcpy(&key[1], &sin6.sin6_addr.s6_addr[12], v4_octets);
    } else {
      key[0] = AF_INET6;
      std::memcpy(&key[1], &sin6.sin6_addr, v6_octets);
    }
  }
  return key;
}

}  // namespace

AddressKey serverKey(const SocketAddress& address) noexcept {
  AddressKey key = keyOf(address, 4, 16);
  const uint16_t port = address.port();
  key[17] = static_cast<uint8_t>(port >> 8);
  key[18] = static_cast<uint8_t>(port);
  return key;
}

AddressKey addressKey(const SocketAddress& address) noexcept { return keyOf(address, 4, 16); }

AddressKey networkKey(const SocketAddress& address) noexcept { return keyOf(address, 3, 8); }

Result<UpstreamRequest> prepareUpstreamRequest(const DnsName& qname, QType qtype, Edns edns) {
  return guardAllocation([&]() -> Result<UpstreamRequest> {
    // A guessable ID would let an off-path sender forge replies.
    uint8_t id_octets[2];
    secure_random::fill(id_octets);
    const uint16_t id = static_cast<uint16_t>(id_octets[0] << 8 | id_octets[1]);

    // RD stays clear: the servers asked are authoritative, not recursive.
    auto writer = PacketWriter::init(qname, qtype, QClass::in);
    if (!writer) return outOfMemoryOr(writer.error(), Error::QueryBuildError);
    writer->getHeader().setId(id);
    if (edns == Edns::with_dnssec_ok) {
      edns::AddOptOptions opt;
      opt.dnssec_ok = true;
      if (Status s = edns::addOpt(*writer, advertised_payload, opt); !s) {
        return outOfMemoryOr(s.error(), Error::QueryBuildError);
      }
    }
    auto packet = writer->finish();
    if (!packet) return outOfMemoryOr(packet.error(), Error::QueryBuildError);
    return UpstreamRequest{std::move(*packet), id};
  });
}

bool refusesEdns(const DnsMessage& reply) noexcept {
  const RCode rcode = reply.header.rcode();
  if (rcode != RCode::form_err && rcode != RCode::not_imp) return false;
  return std::none_of(reply.records.begin(), reply.records.end(),
                      [](const DnsRecord& r) { return r.rtype == QType::opt; });
}

namespace {

Result<QueryResult> ask(const UpstreamEngine& upstream, std::span<const SocketAddress> servers,
                        const DnsName& qname, QType qtype, Edns edns) {
  auto request = prepareUpstreamRequest(qname, qtype, edns);
  if (!request) return request.error();
  return resolver::queryWithPacketFanout(request->packet, request->query_id, servers, upstream);
}

// The reply to a query with EDNS, or, when its server refused EDNS, that
// server's reply to the same question without it. The retry waits no longer
// than what is left of the time; when the query may send nothing more, the
// refusal stands.
Result<QueryResult> withoutEdnsIfRefused(Result<QueryResult> reply, const UpstreamEngine& upstream,
                                         const DnsName& qname, QType qtype,
                                         recursor::NoEdnsServers* no_edns) {
  if (!reply || !refusesEdns(reply->response)) return reply;
  const SocketAddress server = reply->server;
  if (no_edns != nullptr) no_edns->remember(server);
  if (upstream.may_retry_without_edns && !upstream.may_retry_without_edns(server)) return reply;
  UpstreamEngine again = upstream;
  if (upstream.deadline_ms != 0) {
    const int64_t left_ms = upstream.deadline_ms - socket_util::monotonicMs();
    if (left_ms <= 0) return reply;
    again.timeout_ms = static_cast<uint32_t>(std::min<int64_t>(again.timeout_ms, left_ms));
  }
  return ask(again, {&server, 1}, qname, qtype, Edns::none);
}

}  // namespace

Result<QueryResult> queryUpstream(const UpstreamEngine& upstream, const SocketAddress& server,
                                  const DnsName& qname, QType qtype,
                                  recursor::NoEdnsServers* no_edns) {
  return queryUpstreamFanout(upstream, {&server, 1}, qname, qtype, no_edns);
}

Result<QueryResult> queryUpstreamFanout(const UpstreamEngine& upstream,
                                        std::span<const SocketAddress> servers,
                                        const DnsName& qname, QType qtype,
                                        recursor::NoEdnsServers* no_edns) {
  return guardAllocation([&]() -> Result<QueryResult> {
    // The servers that know EDNS give the answer with its DNSSEC records:
    // those that know none are asked only when no other is left.
    std::vector<SocketAddress> knowing;
    const auto forgoes = [no_edns](const SocketAddress& s) { return no_edns->wantsNoEdns(s); };
    if (no_edns != nullptr && std::any_of(servers.begin(), servers.end(), forgoes)) {
      for (const SocketAddress& server : servers) {
        if (!forgoes(server)) knowing.push_back(server);
      }
      if (knowing.empty()) return ask(upstream, servers, qname, qtype, Edns::none);
      servers = knowing;
    }
    return withoutEdnsIfRefused(ask(upstream, servers, qname, qtype, Edns::with_dnssec_ok),
                                upstream, qname, qtype, no_edns);
  });
}

}  // namespace recursor_transport
