#include "recursor_transport.h"

#include <cstring>

#include "edns.h"
#include "secure_random.h"
#include "writer.h"

namespace recursor_transport {

namespace {

// A reply that large crosses most paths unfragmented; a longer one comes
// truncated and is fetched over TCP.
inline constexpr uint16_t advertised_payload = 1232;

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

Result<UpstreamRequest> prepareUpstreamRequest(const DnsName& qname, QType qtype) {
  return guardAllocation([&]() -> Result<UpstreamRequest> {
    // A guessable ID would let an off-path sender forge replies.
    uint8_t id_octets[2];
    secure_random::fill(id_octets);
    const uint16_t id = static_cast<uint16_t>(id_octets[0] << 8 | id_octets[1]);

    // RD stays clear: the servers asked are authoritative, not recursive.
    auto writer = PacketWriter::init(qname, qtype, QClass::in);
    if (!writer) return outOfMemoryOr(writer.error(), Error::QueryBuildError);
    writer->getHeader().setId(id);
    edns::AddOptOptions opt;
    opt.dnssec_ok = true;
    if (Status s = edns::addOpt(*writer, advertised_payload, opt); !s) {
      return outOfMemoryOr(s.error(), Error::QueryBuildError);
    }
    auto packet = writer->finish();
    if (!packet) return outOfMemoryOr(packet.error(), Error::QueryBuildError);
    return UpstreamRequest{std::move(*packet), id};
  });
}

Result<QueryResult> queryUpstream(const UpstreamEngine& upstream, const SocketAddress& server,
                                  const DnsName& qname, QType qtype) {
  auto request = prepareUpstreamRequest(qname, qtype);
  if (!request) return request.error();
  return resolver::queryWithPacket(request->packet, request->query_id, server, upstream);
}

Result<QueryResult> queryUpstreamFanout(const UpstreamEngine& upstream,
                                        std::span<const SocketAddress> servers,
                                        const DnsName& qname, QType qtype) {
  auto request = prepareUpstreamRequest(qname, qtype);
  if (!request) return request.error();
  return resolver::queryWithPacketFanout(request->packet, request->query_id, servers, upstream);
}

}  // namespace recursor_transport
