#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "authoritative_format.h"
#include "authoritative_response.h"
#include "edns.h"
#include "log.h"
#include "record.h"
#include "udp_response.h"
#include "writer.h"

namespace {

// Header RCODE 7 with extended RCODE 1 is BADCOOKIE (23).
constexpr RCode kBadCookieLow = static_cast<RCode>(7);
constexpr uint8_t kBadCookieExt = 1;

std::string zoneText(const DnsName& zone) {
  char buf[256];
  auto t = zone.toStr(buf);
  return t ? std::string(*t) : std::string("<invalid>");
}

// The options of a reply's OPT record: the one COOKIE option when a cookie is
// returned, none otherwise.
class ReplyOptions {
 public:
  explicit ReplyOptions(std::optional<DnsServer::CookieOption> cookie) {
    if (cookie) {
      option_ = {edns::cookie_option_code, *cookie};
      count_ = 1;
    }
  }
  std::span<const edns::EdnsOption> span() const { return {&option_, count_}; }

 private:
  edns::EdnsOption option_{};
  size_t count_ = 0;
};

}  // namespace

DnsServer::DnsServer(MemoryBackend& backend, InitOptions&& options)
    : backend_(backend),
      control_socket_path_(std::move(options.control_socket_path)),
      control_socket_config_(options.control_socket_config),
      http_listen_addr_(options.http_listen_addr),
      expose_zones_(options.expose_zones),
      wall_clock_us_(options.wall_clock_us ? std::move(options.wall_clock_us) : wall_clock::nowUs) {
}

Result<std::unique_ptr<DnsServer>> DnsServer::init(MemoryBackend& backend, InitOptions options) {
  std::optional<cookie::Secret> secret;
  if (options.cookie_secret_hex) {
    auto s = decodeCookieSecretHex(options.cookie_secret_hex->view());
    options.cookie_secret_hex.reset();
    if (!s) return s.error();
    secret.emplace(std::move(*s));
  }
  const auto capacity = options.response_cache_capacity;
  std::unique_ptr<DnsServer> server(new (std::nothrow) DnsServer(backend, std::move(options)));
  if (!server) return Error::OutOfMemory;
  if (capacity) {
    DNS_TRY(guardAllocation(
        [&] { server->response_cache_ = std::make_unique<ResponseCache>(*capacity); }));
  }
  server->cookie_secret_ = std::move(secret);
  return server;
}

DnsServer::~DnsServer() { stopServices(); }

Result<cookie::Secret> DnsServer::decodeCookieSecretHex(std::string_view text) {
  return cookie::Secret::fromHex(text);
}

int64_t DnsServer::nowUs() const { return wall_clock_us_(); }

// --- side services -----------------------------------------------------------

Status DnsServer::startServices() {
  SideServices::Options options;
  options.control_socket_path = control_socket_path_;
  options.control_socket_config = control_socket_config_;
  options.command_handler = [this](std::string_view command,
                                   std::span<const std::string_view> args) {
    return commandHandler(command, args);
  };
  options.http_listen_addr = http_listen_addr_;
  options.http_host.metrics_getter = [this]() -> metrics::Metrics& { return metrics_; };
  if (expose_zones_) options.http_host.zones_lister = [this] { return zonesLister(); };
  return services_.start(std::move(options));
}

void DnsServer::stopServices() { services_.stop(); }

Result<std::string> DnsServer::commandHandler(std::string_view command,
                                              std::span<const std::string_view> args) {
  if (command == "PING") return std::string("OK");
  if (command == "STATS") return authoritative_format::renderStatsOk(metrics_.snapshot());
  if (command == "RELOAD") {
    if (args.empty()) return std::string("ERROR: Usage: RELOAD <zone>");
    auto zone = DnsName::fromStr(args[0]);
    if (!zone) return diag::cat("ERROR: Invalid zone name format: ", args[0]);
    if (auto st = reloadZone(*zone); !st) {
      return diag::cat("ERROR: Failed to reload zone: ", st.error());
    }
    return diag::cat("OK Reloaded ", args[0]);
  }
  if (command == "LIST_ZONES") {
    auto names = zoneNames();
    if (!names) return names.error();
    return authoritative_format::renderZonesLines(*names);
  }
  return diag::cat("ERROR: Unknown command: ", command);
}

Result<std::vector<std::string>> DnsServer::zoneNames() {
  auto zones = backend_.listZones();
  if (!zones) return zones.error();
  std::vector<std::string> names;
  names.reserve(zones->size());
  for (const auto& z : *zones) {
    char buf[256];
    auto t = z.toStr(buf);
    if (!t) return t.error();
    names.emplace_back(*t);
  }
  return names;
}

Result<std::string> DnsServer::zonesLister() {
  auto names = zoneNames();
  if (!names) return names.error();
  return authoritative_format::renderZonesJson(*names);
}

Status DnsServer::reloadZone(const DnsName& zone) {
  // The store's exclusive lock is taken and released inside reload; the
  // cache's lock only afterwards, never both at once.
  DNS_TRY(backend_.reload(zone));
  if (response_cache_) response_cache_->invalidateZone(zone);
  return {};
}

// --- parsing, cookies, fixed replies ------------------------------------------

Result<QueryParseContext> DnsServer::parseQuery(std::span<const uint8_t> packet,
                                                std::vector<DnsRecord>&& records) {
  auto ctx = query_protocol::parseQuery(packet, std::move(records));
  if (!ctx) {
    if (query_protocol::isMalformedPacketError(ctx.error())) {
      metrics_.recordQuery(RCode::form_err);
      return Error::FormErr;
    }
    return ctx.error();
  }
  return ctx;
}

Result<Octets> DnsServer::buildFormErrResponse(std::span<const uint8_t> packet) {
  return query_protocol::buildErrorResponse(packet, RCode::form_err);
}

Result<std::optional<cookie::Evaluation>> DnsServer::evaluateCookie(
    const QueryParseContext& context, const sockaddr& client) const {
  if (!cookie_secret_ || !context.edns_info) return std::optional<cookie::Evaluation>();
  return cookie::evaluate(*cookie_secret_, context.edns_info->options_data, client);
}

namespace {

// A reply about the cookie alone: the question echoed when there is one (the
// header and the OPT record alone otherwise), QR and AA, the code split
// between the header and the OPT record, which carries the fresh cookie.
Result<Octets> buildCookieReply(const QueryParseContext& context,
                                DnsServer::CookieOption cookie_option, RCode rcode,
                                uint8_t ext_rcode) {
  auto w = context.valid_question ? PacketWriter::init(context.qname, context.qtype, context.qclass)
                                  : PacketWriter::initWithoutQuestion();
  if (!w) return w.error();
  authoritative_response::setAnswerHeader(*w, context.query_id, rcode, context.msg.header.opcode());
  const ReplyOptions options(cookie_option);
  edns::AddOptOptions opt;
  opt.options = options.span();
  opt.ext_rcode = ext_rcode;
  opt.version = 0;
  opt.dnssec_ok = context.edns_info && context.edns_info->dnssec_ok;
  DNS_TRY(edns::addOpt(*w, edns::reply_udp_payload_size, opt));
  return w->finish();
}

// A QUERY with no question whose only business is the cookie: how a client
// learns a server cookie before it asks anything.
bool isCookieOnly(const QueryParseContext& context,
                  const std::optional<DnsServer::CookieOption>& cookie_option) {
  const Header& h = context.msg.header;
  return cookie_option && h.qdCount() == 0 && !h.qr() && h.opcode() == Opcode::query;
}

}  // namespace

Result<Octets> DnsServer::buildBadCookieResponse(const QueryParseContext& context,
                                                 CookieOption cookie_option) {
  return buildCookieReply(context, cookie_option, kBadCookieLow, kBadCookieExt);
}

Result<Octets> DnsServer::buildUdpAnyResponse(const QueryParseContext& context,
                                              std::optional<CookieOption> cookie_option) {
  auto w = PacketWriter::init(context.qname, QType::any, context.qclass);
  if (!w) return w.error();
  authoritative_response::setAnswerHeader(*w, context.query_id, RCode::no_error,
                                          context.msg.header.opcode());
  w->getHeader().setTc(true);
  if (context.edns_info) {
    const ReplyOptions options(cookie_option);
    edns::AddOptOptions opt;
    opt.options = options.span();
    opt.dnssec_ok = context.edns_info->dnssec_ok;
    DNS_TRY(edns::addOpt(*w, edns::reply_udp_payload_size, opt));
  }
  return w->finish();
}

// --- response cache glue -------------------------------------------------------

namespace {

// DnsName::hash of the zone, remembered per thread: every query of a thread
// names the same zone, whose hash would otherwise be computed each time.
uint64_t zoneHash(const DnsName& zone) {
  thread_local DnsName last;
  thread_local uint64_t last_hash = 0;
  const auto w = zone.wireBytes();
  if (last.len != zone.len || std::memcmp(last.storage.data(), w.data(), w.size()) != 0) {
    last = zone;
    last_hash = zone.hash();
  }
  return last_hash;
}

}  // namespace

ResponseCacheKey DnsServer::cacheKey(const QueryParseContext& context, const DnsName& zone) {
  const auto& edns = context.edns_info;
  // Built in one go: the names are copied once, never zeroed first.
  ResponseCacheKey key{
      .qtype = context.qtype,
      .qclass = context.qclass,
      .edns_payload_size = edns ? edns::clampUdpPayloadSize(edns->udp_payload_size) : uint16_t{0},
      .zone = zone,
      .qname = context.qname,
      .edns_dnssec_ok = edns && edns->dnssec_ok,
      .has_edns = edns.has_value(),
      .hash_hint = 0,
  };
  key.hash_hint = ResponseCacheContext::hashWith(zoneHash(zone), key.qname.hash(), key);
  return key;
}

std::optional<ResponseCacheHit> DnsServer::cacheGet(const ResponseCacheKey& key, uint16_t query_id,
                                                    const DnsName& zone) {
  auto hit = response_cache_->get(key, query_id, nowUs());
  if (!hit) {
    diag::warning("Response cache lookup failed for ", zoneText(zone), ": error.", hit.error());
    return std::nullopt;
  }
  return std::move(*hit);
}

void DnsServer::cachePut(const ResponseCacheKey& key, const DnsName& zone,
                         std::span<const uint8_t> packet, uint32_t ttl, RCode rcode) {
  if (auto st = response_cache_->put(key, packet, ttl, rcode, nowUs()); !st) {
    diag::warning("Response cache insert failed for ", zoneText(zone), ": error.", st.error());
  }
}

// --- answering ----------------------------------------------------------------

namespace {

// The reply code for a question type that asks for more than records of one
// name, none for every other type.
std::optional<RCode> metaTypeRcode(QType qtype, DnsServer::Transport transport) {
  switch (qtype) {
    case QType::axfr:
      return transport == DnsServer::Transport::udp ? RCode::not_imp : RCode::refused;
    case QType::ixfr: return RCode::refused;
    case QType::maila:
    case QType::mailb: return RCode::not_imp;
    default: return std::nullopt;
  }
}

}  // namespace

Result<Octets> DnsServer::answerQueryFromContext(const QueryParseContext& context,
                                                 const DnsName& zone_origin,
                                                 std::optional<CookieOption> cookie_option,
                                                 Transport transport) {
  using query_protocol::buildErrorResponseFromContext;

  if (isCookieOnly(context, cookie_option)) {
    // Neither counted nor cached, like the BADCOOKIE reply to the same query.
    return buildCookieReply(context, *cookie_option, RCode::no_error, 0);
  }
  if (!context.valid_question || context.msg.header.qr()) {
    metrics_.recordQuery(RCode::form_err);
    return buildErrorResponseFromContext(context, RCode::form_err);
  }
  if (context.msg.header.opcode() != Opcode::query) {
    metrics_.recordQuery(RCode::not_imp);  // total only
    return buildErrorResponseFromContext(context, RCode::not_imp);
  }
  if (context.qclass != QClass::in) {
    metrics_.recordQuery(RCode::refused);
    return buildErrorResponseFromContext(context, RCode::refused);
  }
  {
    auto badvers = query_protocol::checkEdnsBadVers(context);
    if (!badvers) return badvers.error();
    if (*badvers) return std::move(**badvers);
  }
  if (const auto rcode = metaTypeRcode(context.qtype, transport)) {
    metrics_.recordQuery(*rcode);  // REFUSED counted as such, NOTIMP in the total only
    return buildErrorResponseFromContext(context, *rcode);
  }
  if (!context.qname.isPartOf(zone_origin)) {
    metrics_.recordQuery(RCode::refused);
    return buildErrorResponseFromContext(context, RCode::refused);
  }

  if (!cookie_option && response_cache_) {
    // One key for the lookup and, on a miss, the store.
    const ResponseCacheKey key = cacheKey(context, zone_origin);
    if (auto hit = cacheGet(key, context.query_id, zone_origin)) {
      metrics_.recordQuery(hit->rcode);
      return std::move(hit->packet);
    }
    return answerFromZone(context, zone_origin, std::nullopt, &key);
  }
  return answerFromZone(context, zone_origin, cookie_option, nullptr);
}

Result<Octets> DnsServer::answerFromZone(const QueryParseContext& context,
                                         const DnsName& zone_origin,
                                         std::optional<CookieOption> cookie_option,
                                         const ResponseCacheKey* cache_key) {
  // The store's shared lock is held from here until the reply is built and
  // stored in the cache, so a reload cannot slip between the two.
  auto session = ReadSession<MemoryBackend>::open(backend_, zone_origin);
  if (!session) {
    return authoritative_response::mapBackendErrorFromContext(
        metrics_, context, session.error(), authoritative_response::BackendErrorSite::open);
  }
  const LookupResult found = session->lookup(context.qname, context.qtype);

  const ReplyOptions reply_options(cookie_option);
  const auto options = reply_options.span();

  // The builders report each record they write, which gives the reply's cache
  // lifetime without reading the reply back.
  authoritative_response::ReplyLifetime lifetime;
  auto* const lifetime_ptr = cache_key ? &lifetime : nullptr;
  Result<Octets> built = Error::Unexpected;
  RCode rcode = RCode::no_error;
  authoritative_response::ResponseErrorSite site{};
  switch (found.kind) {
    case LookupResult::Kind::found:
      site = authoritative_response::ResponseErrorSite::build_positive;
      built = authoritative_response::buildPositiveResponse(
          context.query_id, context.qname, context.qtype, context.qclass, found.records, *session,
          context.edns_info, options, lifetime_ptr);
      break;
    case LookupResult::Kind::nodata:
      site = authoritative_response::ResponseErrorSite::build_nodata;
      built = authoritative_response::buildNegativeResponse(
          context.query_id, context.qname, context.qtype, context.qclass, session->zoneData(),
          context.edns_info, RCode::no_error, options, lifetime_ptr);
      break;
    case LookupResult::Kind::nxdomain:
      site = authoritative_response::ResponseErrorSite::build_nxdomain;
      rcode = RCode::nx_domain;
      built = authoritative_response::buildNegativeResponse(
          context.query_id, context.qname, context.qtype, context.qclass, session->zoneData(),
          context.edns_info, RCode::nx_domain, options, lifetime_ptr);
      break;
  }
  if (!built) {
    // A record kept as text only is the usual cause: the log line names it.
    const ZoneRecord* unwritable =
        found.isFound() ? authoritative_response::unwritableAnswer(found.records, context.qtype)
                        : nullptr;
    return authoritative_response::mapResponseErrorFromContext(metrics_, context, built.error(),
                                                               site, unwritable);
  }
  if (cache_key && lifetime.seconds() != 0) {
    cachePut(*cache_key, zone_origin, *built, lifetime.seconds(), rcode);
  }
  metrics_.recordQuery(rcode);
  return std::move(*built);
}

Result<std::optional<Octets>> DnsServer::answerUdpQuery(std::span<const uint8_t> packet,
                                                        const sockaddr& client,
                                                        const DnsName& zone_origin) {
  // A datagram with QR set is a response, never a query: answering it would
  // let one spoofed packet start two servers answering each other forever.
  if (packet.size() >= header::header_size && Header::fromSlice(packet).qr()) {
    metrics_.recordQuery(RCode::form_err);
    return std::optional<Octets>();
  }
  auto reply = answerQuery(packet, client, zone_origin, Transport::udp);
  if (!reply) return reply.error();
  // Answered and counted like any other, but never sent back to a service
  // that itself answers every datagram.
  if (udp_response::isReflectingSource(client)) return std::optional<Octets>();
  return std::optional<Octets>(std::move(*reply));
}

Result<Octets> DnsServer::answerTcpQuery(std::span<const uint8_t> packet, const sockaddr& client,
                                         const DnsName& zone_origin) {
  return answerQuery(packet, client, zone_origin, Transport::tcp);
}

namespace {

// The record list of the query last parsed on this thread, kept for the next
// one: a query that is answered holds at most a few records, so once a
// thread has answered one, parsing the next allocates nothing.
thread_local std::vector<DnsRecord> t_query_records;
constexpr size_t kKeptQueryRecords = 4;

// Gives a parsed query's record list back to its thread when the answer is done.
class QueryRecordsBack {
 public:
  explicit QueryRecordsBack(std::vector<DnsRecord>& records) noexcept : records_(records) {}
  ~QueryRecordsBack() {
    if (records_.capacity() > kKeptQueryRecords) return;
    records_.clear();  // their views point into the answered packet
    t_query_records = std::move(records_);
  }
  QueryRecordsBack(const QueryRecordsBack&) = delete;
  QueryRecordsBack& operator=(const QueryRecordsBack&) = delete;

 private:
  std::vector<DnsRecord>& records_;
};

}  // namespace

Result<Octets> DnsServer::answerQuery(std::span<const uint8_t> packet, const sockaddr& client,
                                      const DnsName& zone_origin, Transport transport) {
  auto context = parseQuery(packet, std::move(t_query_records));
  if (!context) {
    if (context.error() != Error::FormErr) return context.error();
    return buildFormErrResponse(packet);
  }
  const QueryRecordsBack records_back(context->msg.records);
  auto evaluation = evaluateCookie(*context, client);
  if (!evaluation) {
    if (evaluation.error() != Error::MalformedEdns) return evaluation.error();
    // The query parsed, so its strict EDNS facts are those a lenient re-read
    // would find: the FORMERR comes from this parse.
    return query_protocol::buildErrorResponseFromContext(*context, RCode::form_err);
  }
  std::optional<CookieOption> cookie_option;
  if (*evaluation) cookie_option.emplace((*evaluation)->option_data);
  // Over TCP an invalid server cookie is not rejected and ANY is answered
  // from the zone; the reply goes out unfitted.
  if (transport == Transport::tcp) {
    return answerQueryFromContext(*context, zone_origin, cookie_option, transport);
  }

  if (*evaluation && (*evaluation)->invalid_server_cookie) {
    return buildBadCookieResponse(*context, (*evaluation)->option_data);
  }
  // Before every other check: an ANY query always gets the empty TC reply.
  if (context->qtype == QType::any) return buildUdpAnyResponse(*context, cookie_option);
  auto reply = answerQueryFromContext(*context, zone_origin, cookie_option, transport);
  if (!reply) return reply.error();
  return udp_response::buildUdpResponse(*context, std::move(*reply));
}
