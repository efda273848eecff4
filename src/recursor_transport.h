#pragma once

// Iterative queries to the nameservers of one resolution step: the query
// message, then the exchange with one server or with all of them at once.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "header.h"
#include "name.h"
#include "recursor_no_edns.h"
#include "resolver.h"
#include "result.h"
#include "socket_address.h"

struct UpstreamRequest {
  std::vector<uint8_t> packet;
  uint16_t query_id = 0;
};

namespace recursor_transport {

// An upstream address as a key: family, the address octets (an
// IPv4-mapped IPv6 address as the IPv4 address it maps), then the port.
// Unused octets are zero. Every table of the recursor that is kept per
// address uses it, each at the grain it needs.
using AddressKey = std::array<uint8_t, 19>;
// The server: address and port. What the recursor knows of a server's
// round trip and silence is kept per server.
AddressKey serverKey(const SocketAddress& address) noexcept;
// The address with the port left out: counts of what one query sends to
// an address, and the waits on it.
AddressKey addressKey(const SocketAddress& address) noexcept;
// The network the address lies in: its /24 for IPv4, its /64 for IPv6. One
// operator's servers often sit in one such network, and a flood aimed at
// them through many of its addresses is still aimed at one victim.
AddressKey networkKey(const SocketAddress& address) noexcept;

// The UDP payload size upstream queries advertise: a reply that large
// crosses most paths unfragmented, and a longer one comes truncated and is
// fetched over TCP.
inline constexpr uint16_t advertised_payload = 1232;

enum class Edns { with_dnssec_ok, none };

// Class IN, RD clear, a fresh random ID; with EDNS an OPT record advertising
// advertised_payload with DO set, else no OPT record. OutOfMemory,
// QueryBuildError.
Result<UpstreamRequest> prepareUpstreamRequest(const DnsName& qname, QType qtype,
                                               Edns edns = Edns::with_dnssec_ok);

// A server that answers the query with EDNS by FORMERR or NOTIMP without an
// OPT record knows no EDNS: it is asked again at once without it (when
// `upstream` lets the query send one more datagram to it), and remembered
// in `no_edns` when given. A server `no_edns` remembers is asked without
// EDNS from the start.
Result<QueryResult> queryUpstream(const UpstreamEngine& upstream, const SocketAddress& server,
                                  const DnsName& qname, QType qtype,
                                  recursor::NoEdnsServers* no_edns = nullptr);
// One request, one ID, for every server; the servers `no_edns` remembers
// only when it remembers all of them (then without EDNS). A reply that
// refuses EDNS is followed as for queryUpstream, to its server alone.
Result<QueryResult> queryUpstreamFanout(const UpstreamEngine& upstream,
                                        std::span<const SocketAddress> servers,
                                        const DnsName& qname, QType qtype,
                                        recursor::NoEdnsServers* no_edns = nullptr);

// FORMERR or NOTIMP without an OPT record: a server's answer to a query with
// EDNS when it knows none (RFC 6891 7).
bool refusesEdns(const DnsMessage& reply) noexcept;

}  // namespace recursor_transport
