#pragma once

// A query engine over a small but varied zone, and the invariants every reply
// to a hostile packet must keep. Shared by the hostile-packet test and the
// engine fuzzer (which compiles this file without GoogleTest).

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backends/memory.h"
#include "hex.h"
#include "name.h"
#include "result.h"
#include "server.h"

namespace test_support {

// Zone text for "example.": SOA, NS and MX with in-zone targets, CNAME, SRV,
// a TTL of 0, an owner spelt in mixed case, a name of exactly 255 octets, a
// HINFO (text only: answered SERVFAIL), a TXT set over 4096 octets and one
// over 65535 octets.
std::string zoneText();
const DnsName& origin();

// One store and three engines over it: no cache and no cookie secret; a
// cookie secret alone; a cookie secret and a response cache. The last two
// must give the same replies (the cache may change only the speed). The wall
// clock is frozen, so cached replies never expire.
class EngineRig {
 public:
  // Writes the zone into `dir`, loads it and removes the file again.
  // Null (after logging why) when anything fails.
  static std::unique_ptr<EngineRig> create(const std::string& dir);

  DnsServer& plain() { return *plain_; }
  DnsServer& cookieOnly() { return *cookie_only_; }
  DnsServer& cached() { return *cached_; }

 private:
  EngineRig() = default;
  MemoryBackend backend_;
  std::unique_ptr<DnsServer> plain_;
  std::unique_ptr<DnsServer> cookie_only_;
  std::unique_ptr<DnsServer> cached_;
};

// Client addresses: 192.0.2.1 port 5300 and 2001:db8::1 port 5300.
const sockaddr& clientV4();
const sockaddr& clientV6();

// Empty when the UDP answer keeps every invariant, else what is wrong:
// an error; a reply to a datagram of 12 or more octets with QR set (or no
// reply to any other); a reply that does not parse, lacks QR, carries another
// ID (the query's from 12 octets on, 0 below), sets a header flag other than
// QR, AA and TC, exceeds the client's limit (512, or the advertised EDNS size
// clamped to 512..4096), echoes another question, carries an OPT record the
// query did not have, or lacks one that mirrors the clamped size and DO bit
// of a query with usable EDNS.
std::string checkUdp(std::span<const uint8_t> query, const Result<std::optional<Bytes>>& answer);
// The same for TCP: always a reply, never with TC, of any size (the TCP front
// end refuses to frame one over 65535 octets).
std::string checkTcp(std::span<const uint8_t> query, const Result<Bytes>& answer);

// Which engines of the rig `exercise` runs.
enum class Engines : uint8_t { plain, cookie_and_cache, all };

// Runs one packet through UDP and TCP of the chosen engines, from `client`.
// Besides checkUdp and checkTcp: each answer counts at most one query; the
// UDP reply equals the TCP one when that fits the client's limit and is its
// truncation otherwise (TC set, a prefix of its records, OPT kept), ANY and
// BADCOOKIE aside; the cached engine's replies equal the cookie-only
// engine's. Empty when all is well, else the first failure, naming the path.
std::string exercise(EngineRig& rig, std::span<const uint8_t> packet, const sockaddr& client,
                     Engines which);

}  // namespace test_support
