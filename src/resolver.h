#pragma once

// The socket work of one upstream exchange: UDP to one server, UDP to
// several at once, and the TCP retry after a truncated reply. Every exchange
// opens its own sockets and closes them before it returns.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "record.h"
#include "result.h"
#include "socket_address.h"

// Which answer records of a reply its message keeps, by owner: a record
// left out is still read and checked (the reply is taken or refused as
// with every record kept) but never built. Set, it also leaves out the
// additional records no step looks at (see ReplyKeeping). Empty: every
// record is kept.
using KeepsAnswerOf = std::function<bool(const DnsName& owner)>;

// The recursor's upstream settings, fixed at start-up and read by every
// exchange; the last five are set for one exchange by the query sending it.
struct UpstreamEngine {
  uint32_t timeout_ms = 3000;  // one attempt's wait; below 2^31
  uint8_t attempts = 1;        // UDP sends before Timeout
  bool tcp_fallback = true;    // a truncated UDP reply is asked again over TCP
  // The TCP retry's wait (0: timeout_ms): a stream takes its round trips
  // whatever the UDP wait was.
  uint32_t tcp_timeout_ms = 0;
  // On the monotonic clock: the TCP retry ends by it too (0: no such end).
  int64_t deadline_ms = 0;
  // Asked before the TCP retry to a server; false: the query may send it no
  // more, and the truncated reply is Truncated. Empty: always allowed.
  std::function<bool(const SocketAddress&)> may_retry_over_tcp = {};
  // The same before the retry without EDNS to a server that refused it;
  // false: its refusal is the reply.
  std::function<bool(const SocketAddress&)> may_retry_without_edns = {};
  // The answer records the query will look at (see KeepsAnswerOf).
  KeepsAnswerOf keeps_answer_of = {};
};

// A reply as received and parsed. The message's RDATA octet strings are
// views into `packet`: the two move together and are never copied apart.
struct QueryResult {
  std::vector<uint8_t> packet;
  DnsMessage response;
  SocketAddress server;  // whose reply it is: one server of a fan-out

  QueryResult() = default;
  QueryResult(QueryResult&&) = default;
  QueryResult& operator=(QueryResult&&) = default;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
};

namespace resolver {

// Says of each record of a reply, in wire order, whether its message keeps
// it: of the answer, those whose owner `keeps_answer_of` keeps; when that
// is set, of the additional section only OPT, DNSSEC records (whose mere
// presence counts) and the A and AAAA records of names that an authority
// NS record names (the glue a referral may hold); every other record.
// Notes an OPT record out of place on the way.
class ReplyKeeping {
 public:
  explicit ReplyKeeping(const KeepsAnswerOf& keeps_answer_of) noexcept
      : keeps_answer_of_(keeps_answer_of) {}
  bool keep(const DnsRecord& r) noexcept;
  // An OPT record outside the additional section, or a second one.
  bool optMisplaced() const noexcept { return opt_misplaced_; }

 private:
  bool namedServer(const DnsName& name) noexcept;

  const KeepsAnswerOf& keeps_answer_of_;
  // Hashes of the NS names, sorted when the additional section begins.
  std::vector<uint64_t> servers_;
  bool sorted_ = false;
  bool every_address_ = false;  // no room for servers_: each A and AAAA kept
  size_t opts_ = 0;
  bool opt_misplaced_ = false;
};

inline constexpr size_t udp_receive_buffer = 4096;

// The octets of a reply that passed the checks below, as every exchange
// hands them on: parsed, at most one OPT and that in the additional
// section, a record TTL of 2^31 or more read as 0; of the answer records
// only those `keeps_answer_of` keeps. ParseError, OutOfMemory.
Result<QueryResult> parseReply(std::vector<uint8_t> packet,
                               const KeepsAnswerOf& keeps_answer_of = {});

// A reply is taken only when it has QR set and carries the question of
// `query` (name in any ASCII case, type, class) under `query_id`. Over UDP
// it must also come from the server's address and port; a datagram that
// fails any check is ignored and the wait goes on until the attempt's time
// is up. A UDP reply with TC set, or longer than the receive buffer, is
// asked for again over TCP. Over TCP a reply that fails a check is
// ParseError.
//
// OutOfMemory, NetworkError, Timeout, Truncated, ParseError; QueryBuildError
// when `query` has no readable question, and from the TCP retry.
Result<QueryResult> queryWithPacket(std::span<const uint8_t> query, uint16_t query_id,
                                    const SocketAddress& server, const UpstreamEngine& options);
// The same query to every server at once, each from a socket of its own;
// the first acceptable reply in list order among those waiting wins. A
// server whose socket cannot be made or to which the query cannot be sent is
// left out; NetworkError only when the query reached none of them.
Result<QueryResult> queryWithPacketFanout(std::span<const uint8_t> query, uint16_t query_id,
                                          std::span<const SocketAddress> servers,
                                          const UpstreamEngine& options);
// OutOfMemory, QueryBuildError, NetworkError, Timeout, ParseError.
Result<QueryResult> queryTcp(std::span<const uint8_t> query, uint16_t query_id,
                             const SocketAddress& server, uint32_t timeout_ms,
                             const KeepsAnswerOf& keeps_answer_of = {});

}  // namespace resolver
