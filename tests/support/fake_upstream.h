#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "hex.h"
#include "name.h"
#include "recursor.h"
#include "socket_address.h"

// A small DNS hierarchy in memory behind the engine's exchange seam: each
// server address answers from a table of canned replies, and every exchange
// the engine makes is logged. Nothing touches a socket.
namespace test_support {

using recursor::Recursor;
using recursor::UpstreamExchange;

// One record of a canned reply. Sections: 1 answer, 2 authority, 3 additional.
struct Rr {
  int section = 1;
  std::string owner;
  uint16_t type = 1;
  uint32_t ttl = 3600;
  Bytes rdata;
};

Rr aRr(int section, std::string_view owner, std::string_view ipv4, uint32_t ttl = 3600);
Rr aaaaRr(int section, std::string_view owner, std::string_view ipv6, uint32_t ttl = 3600);
Rr nsRr(std::string_view zone, std::string_view target, uint32_t ttl = 3600);
Rr cnameRr(std::string_view owner, std::string_view target, uint32_t ttl = 3600);
Rr soaRr(std::string_view zone, uint32_t ttl, uint32_t minimum);
Rr rawRr(int section, std::string_view owner, uint16_t type, uint32_t ttl, Bytes rdata);

// A reply to whatever was asked (its question is the one asked), or a
// transport failure.
struct Reply {
  bool aa = true;
  uint8_t rcode = 0;
  std::vector<Rr> records;
  std::optional<Error> failure;
  // Over UDP TC: the retry over TCP, when the exchange's settings allow it,
  // gives the reply, or `failure` when there is one.
  bool truncated = false;
};

Reply answer(std::vector<Rr> records);
Reply notAuthoritative(std::vector<Rr> records);
// NS records for the zone and, for each (name, address) pair, glue.
Reply referral(std::string_view zone, std::vector<std::string> ns_names,
               std::vector<std::pair<std::string, std::string>> glue = {});
// NXDOMAIN (rcode 3) or no data (0), with the zone's SOA.
Reply negative(uint8_t rcode, std::string_view zone, uint32_t soa_ttl, uint32_t minimum);
Reply failure(Error e);
// TC over UDP, then `over_tcp` (a failure: the TCP retry fails so).
Reply truncatedThen(Reply over_tcp);

// The reply's octets to (qname, qtype), with the given ID.
Bytes replyBytes(const DnsName& qname, QType qtype, const Reply& reply, uint16_t id = 1);
// The same as a parsed message.
QueryResult replyMessage(const DnsName& qname, QType qtype, const Reply& reply, uint16_t id = 1);

// The address of a fake server: the text at port 53.
SocketAddress at(std::string_view ip, uint16_t port = 53);

class FakeUpstream {
 public:
  struct Sent {
    std::vector<SocketAddress> servers;
    DnsName qname;
    QType qtype;
    uint32_t timeout_ms = 0;  // each attempt's wait
    bool retried_over_tcp = false;
  };

  class Server {
   public:
    // The reply to (qname, qtype); ASCII case of the name is ignored.
    Server& on(std::string_view qname, QType qtype, Reply reply);
    // A referral to `child` (NS names, glue) for every name at or below it
    // without a reply of its own; the deepest such child wins. Delegating
    // the same child again replaces its referral.
    Server& delegate(std::string_view child, std::vector<std::string> ns_names,
                     std::vector<std::pair<std::string, std::string>> glue = {});
    // The reply to every question without one of its own.
    Server& otherwise(Reply reply);

    const Reply* replyTo(const DnsName& qname, QType qtype) const;

   private:
    std::map<std::pair<Bytes, uint16_t>, Reply> replies_;
    std::vector<std::pair<DnsName, Reply>> children_;
    std::optional<Reply> otherwise_;
  };

  // The server at `ip` port 53, made on first use. Addresses without a
  // server never answer (a time-out).
  Server& server(std::string_view ip);

  // A seam to hand the Recursor; it forwards here, so this object must
  // outlive it.
  std::unique_ptr<UpstreamExchange> exchange();

  const std::vector<Sent>& sent() const { return sent_; }
  size_t exchanges() const { return sent_.size(); }
  // Exchanges whose servers included `ip`.
  size_t askedAt(std::string_view ip) const;
  // Datagrams sent: one to each server of every exchange, in all or to `ip`
  // (twice when it is listed twice).
  size_t datagrams() const;
  size_t datagramsTo(std::string_view ip) const;

  // Answers as the hierarchy would: the first server of the list that has a
  // reply for the question. When silence takes its wait, an exchange that
  // times out moves the monotonic clock on by all its attempts' waits. A
  // truncated reply is asked for over TCP as the settings allow.
  Result<QueryResult> exchangeWith(std::span<const SocketAddress> servers, const DnsName& qname,
                                   QType qtype, const UpstreamEngine& wait = {});

  // The monotonic clock of a Recursor made by fakeRecursor, in
  // milliseconds. It stands still unless a test moves it or lets silence
  // take its wait.
  int64_t monotonic_ms = 1'000'000;
  bool silence_takes_wait = false;

 private:
  std::vector<std::pair<SocketAddress, Server>> servers_;
  std::vector<Sent> sent_;
  uint16_t next_id_ = 1;
};

// A Recursor over the fake, its clock read from `now`, validation off.
std::unique_ptr<Recursor> fakeRecursor(FakeUpstream& upstream, const int64_t* now);

// Seeds the delegation cache: `zone` is served at the given addresses.
void seedDelegation(Recursor& recursor, std::string_view zone, std::vector<std::string> ips,
                    uint32_t ttl = 86400);

}  // namespace test_support
