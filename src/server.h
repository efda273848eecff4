#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backends/memory.h"
#include "control_socket.h"
#include "cookie.h"
#include "header.h"
#include "http_server.h"
#include "metrics.h"
#include "name.h"
#include "octets.h"
#include "query_protocol.h"
#include "response_cache.h"
#include "result.h"
#include "secret_text.h"
#include "side_services.h"
#include "wall_clock.h"

// ---------------------------------------------------------------------------
// DnsServer: the authoritative query engine. Turns one received query into one
// reply for a zone of its store; owns the counters, the optional response
// cache and cookie secret, and hosts the control socket and HTTP server.
// Every answer function may run on any number of threads at once.
// ---------------------------------------------------------------------------
class DnsServer {
 public:
  // The 24 octets of a COOKIE option to return: client cookie, server cookie.
  using CookieOption = std::span<const uint8_t, cookie::option_data_size>;

  struct InitOptions {
    std::optional<std::string> control_socket_path;
    // None: no response cache.
    std::optional<size_t> response_cache_capacity;
    // Dropped (and so wiped) once decoded.
    std::optional<SecretText> cookie_secret_hex;
    ControlSocket::Config control_socket_config{};
    std::optional<SocketAddress> http_listen_addr;
    bool expose_zones = false;
    // Wall clock in microseconds since the epoch; none: wall_clock::nowUs.
    wall_clock::Source wall_clock_us;
  };

  // InvalidCookieSecretHex, OutOfMemory. The backend is borrowed and must
  // outlive the engine.
  static Result<std::unique_ptr<DnsServer>> init(MemoryBackend& backend, InitOptions options);
  ~DnsServer();  // stops the side services
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // --- side services ---------------------------------------------------------
  // Starts the control socket (when a path was given), then the HTTP server
  // (when an address was given), as SideServices::start.
  Status startServices();
  void stopServices();
  // The reply text of one control command, without its line feed.
  Result<std::string> commandHandler(std::string_view command,
                                     std::span<const std::string_view> args);
  // The /zones body: a JSON array of the loaded zones' names.
  Result<std::string> zonesLister();
  // The loaded zones' names as text, for LIST_ZONES and /zones.
  Result<std::vector<std::string>> zoneNames();
  // The HTTP server's bound address, once started.
  const HttpServer* httpServer() const { return services_.httpServer(); }

  metrics::Metrics& metricsGetter() { return metrics_; }
  const ResponseCache* responseCache() const { return response_cache_.get(); }
  bool hasCookieSecret() const { return cookie_secret_.has_value(); }

  // --- answering -------------------------------------------------------------
  // The reply to send over UDP, fitted to the client's size; none when nothing
  // must be sent: a datagram that is itself a response, or one from a port
  // whose service answers every datagram (udp_response::isReflectingSource). Answering
  // either would let one spoofed packet set two servers answering each other.
  // Errors (OutOfMemory, BufferTooSmall) mean no reply either.
  Result<std::optional<Octets>> answerUdpQuery(std::span<const uint8_t> packet,
                                               const sockaddr& client, const DnsName& zone_origin);
  // The reply to send over TCP, unfitted. An invalid server cookie is not
  // rejected here and ANY is answered from the zone. OutOfMemory.
  Result<Octets> answerTcpQuery(std::span<const uint8_t> packet, const sockaddr& client,
                                const DnsName& zone_origin);
  enum class Transport : uint8_t { udp, tcp };
  // The reply to a parsed query: question and zone checks, the response cache
  // (only without `cookie_option`), then the zone. A QUERY without a question
  // that carries a cookie is answered NOERROR with the fresh cookie alone. Only OutOfMemory and
  // writer failures come back as errors. Zone transfers are not served: AXFR and IXFR are refused
  // (AXFR over UDP, which cannot carry one, is NOTIMP), and the mail meta types MAILA and MAILB are
  // NOTIMP.
  Result<Octets> answerQueryFromContext(const QueryParseContext& context,
                                        const DnsName& zone_origin,
                                        std::optional<CookieOption> cookie_option,
                                        Transport transport);

  // Reloads the zone's file; on success drops the zone's cached replies. A
  // failed reload leaves zone and cache as they were.
  Status reloadZone(const DnsName& zone);

  // --- pieces of the answer path (public for tests) ---------------------------
  // The parse, counted: a malformed packet raises total and formerr and comes
  // back as FormErr; other errors (OutOfMemory) count nothing. The records
  // are kept in `records` (DnsMessage::parse).
  Result<QueryParseContext> parseQuery(std::span<const uint8_t> packet,
                                       std::vector<DnsRecord>&& records = {});
  // FORMERR for whatever can be read of the packet; counts nothing.
  Result<Octets> buildFormErrResponse(std::span<const uint8_t> packet);
  // None without a secret or without EDNS; MalformedEdns for a broken option
  // list or COOKIE option.
  Result<std::optional<cookie::Evaluation>> evaluateCookie(const QueryParseContext& context,
                                                           const sockaddr& client) const;
  // UDP only: question echoed (none for a query without one), QR AA, header
  // RCODE 7 and OPT extended RCODE 1 (BADCOOKIE), the fresh cookie in the OPT.
  Result<Octets> buildBadCookieResponse(const QueryParseContext& context,
                                        CookieOption cookie_option);
  // UDP only: question echoed, QR AA TC, no records but an OPT when the query
  // had EDNS (with the cookie when one was given).
  Result<Octets> buildUdpAnyResponse(const QueryParseContext& context,
                                     std::optional<CookieOption> cookie_option);
  static ResponseCacheKey cacheKey(const QueryParseContext& context, const DnsName& zone);

  static Result<cookie::Secret> decodeCookieSecretHex(std::string_view text);

 private:
  DnsServer(MemoryBackend& backend, InitOptions&& options);

  int64_t nowUs() const;
  // Steps from the zone store on of answerQueryFromContext: the store's read
  // session, the lookup and the reply, stored in the cache under `cache_key`
  // when one is given (no key with a cookie or without a cache), then counted.
  Result<Octets> answerFromZone(const QueryParseContext& context, const DnsName& zone_origin,
                                std::optional<CookieOption> cookie_option,
                                const ResponseCacheKey* cache_key);
  // A live cached reply for the key; a failed copy is logged and is a miss.
  // The engine has a cache.
  std::optional<ResponseCacheHit> cacheGet(const ResponseCacheKey& key, uint16_t query_id,
                                           const DnsName& zone);
  // Stores the reply for `ttl` seconds; a failure is logged. The engine has a
  // cache.
  void cachePut(const ResponseCacheKey& key, const DnsName& zone, std::span<const uint8_t> packet,
                uint32_t ttl, RCode rcode);
  // Both transports: the counted parse (FORMERR for a malformed packet), the
  // cookie check (FORMERR for a malformed option), then over UDP the
  // BADCOOKIE and ANY replies and the fitting to the client's size.
  Result<Octets> answerQuery(std::span<const uint8_t> packet, const sockaddr& client,
                             const DnsName& zone_origin, Transport transport);

  MemoryBackend& backend_;
  metrics::Metrics metrics_;
  std::unique_ptr<ResponseCache> response_cache_;
  SideServices services_;
  std::optional<cookie::Secret> cookie_secret_;
  std::optional<std::string> control_socket_path_;
  ControlSocket::Config control_socket_config_;
  std::optional<SocketAddress> http_listen_addr_;
  bool expose_zones_;
  wall_clock::Source wall_clock_us_;
};
