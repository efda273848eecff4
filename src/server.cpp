#include "server.h"

#include <openssl/crypto.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

#include "authoritative_format.h"
#include "authoritative_response.h"
#include "edns.h"
#include "log.h"
#include "record.h"
#include "udp_response.h"
#include "writer.h"

// ---------------------------------------------------------------------------
// Wyhash
// ---------------------------------------------------------------------------

namespace {

constexpr uint64_t kWyp[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                              0x589965cc75374cc3ull};

inline void wymum(uint64_t& a, uint64_t& b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
}

inline uint64_t wymix(uint64_t a, uint64_t b) noexcept {
  wymum(a, b);
  return a ^ b;
}

inline uint64_t wyr8(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint64_t wyr4(const uint8_t* p) noexcept {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

inline uint64_t wyr3(const uint8_t* p, size_t k) noexcept {
  return (uint64_t{p[0]} << 16) | (uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

// The low `n` octets of `v`, least significant first.
inline void putLe(uint8_t* out, uint64_t v, size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &v, n);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

}  // namespace

uint64_t wyhash(std::span<const uint8_t> data, uint64_t seed) noexcept {
  const uint8_t* p = data.data();
  const size_t len = data.size();
  seed ^= wymix(seed ^ kWyp[0], kWyp[1]);
  uint64_t a = 0;
  uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      a = (wyr4(p) << 32) | wyr4(p + ((len >> 3) << 2));
      b = (wyr4(p + len - 4) << 32) | wyr4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = wyr3(p, len);
    }
  } else {
    size_t i = len;
    if (i >= 48) {
      uint64_t see1 = seed;
      uint64_t see2 = seed;
      do {
        seed = wymix(wyr8(p) ^ kWyp[1], wyr8(p + 8) ^ seed);
        see1 = wymix(wyr8(p + 16) ^ kWyp[2], wyr8(p + 24) ^ see1);
        see2 = wymix(wyr8(p + 32) ^ kWyp[3], wyr8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i >= 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = wymix(wyr8(p) ^ kWyp[1], wyr8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    a = wyr8(p + i - 16);
    b = wyr8(p + i - 8);
  }
  a ^= kWyp[1];
  b ^= seed;
  wymum(a, b);
  return wymix(a ^ kWyp[0] ^ len, b ^ kWyp[1]);
}

// ---------------------------------------------------------------------------
// ResponseCache
// ---------------------------------------------------------------------------

uint64_t ResponseCacheContext::hash(const ResponseCacheKey& key) noexcept {
  return hashWith(key.zone.hash(), key.qname.hash(), key);
}

uint64_t ResponseCacheContext::hashWith(uint64_t zone_hash, uint64_t qname_hash,
                                        const ResponseCacheKey& key) noexcept {
  uint8_t buf[24];
  putLe(buf, zone_hash, 8);
  putLe(buf + 8, qname_hash, 8);
  putLe(buf + 16, static_cast<uint16_t>(key.qtype), 2);
  putLe(buf + 18, static_cast<uint16_t>(key.qclass), 2);
  putLe(buf + 20, key.edns_payload_size, 2);
  buf[22] = key.edns_dnssec_ok ? 1 : 0;
  buf[23] = key.has_edns ? 1 : 0;
  return wyhash(buf, 0);
}

bool ResponseCacheContext::eql(const ResponseCacheKey& a, const ResponseCacheKey& b) noexcept {
  return a.qtype == b.qtype && a.qclass == b.qclass &&
         a.edns_payload_size == b.edns_payload_size && a.edns_dnssec_ok == b.edns_dnssec_ok &&
         a.has_edns == b.has_edns && a.qname.eql(b.qname) && a.zone.eql(b.zone);
}

namespace {

// A few microseconds at most: a pause takes from ten to some 140 cycles,
// depending on the core.
constexpr int kLockRetries = 64;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void BriefSharedMutex::lock() {
  for (int i = 0; i < kLockRetries; ++i) {
    if (mutex_.try_lock()) return;
    cpuRelax();
  }
  mutex_.lock();
}

void BriefSharedMutex::lock_shared() {
  for (int i = 0; i < kLockRetries; ++i) {
    if (mutex_.try_lock_shared()) return;
    cpuRelax();
  }
  mutex_.lock_shared();
}

namespace {

// The most shards, a power of two, that leaves each at least the minimum share.
size_t shardCountFor(size_t max_entries) {
  size_t count = 1;
  while (count < ResponseCache::max_shards &&
         max_entries / (count * 2) >= ResponseCache::min_shard_entries) {
    count *= 2;
  }
  return count;
}

// Buckets made up front per shard, so that stores do not rehash under the
// lock; beyond this a very large shard grows as it fills.
constexpr size_t kMaxReservedPerShard = size_t{1} << 16;

}  // namespace

ResponseCache::ResponseCache(size_t max_entries)
    : max_entries_(max_entries),
      shard_count_(shardCountFor(max_entries)),
      shards_(new Shard[shard_count_]) {
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    // The shares add up to max_entries exactly.
    shard.max_entries = max_entries / shard_count_ + (i < max_entries % shard_count_ ? 1 : 0);
    shard.entries.max_load_factor(0.8f);
    shard.entries.reserve(std::min(shard.max_entries, kMaxReservedPerShard));
  }
}

ResponseCache::Shard& ResponseCache::shardFor(uint64_t hash) const noexcept {
  // High bits: the table inside the shard places keys by the hash modulo its
  // bucket count, so the two choices stay independent.
  return shards_[(hash >> 40) & (shard_count_ - 1)];
}

Result<std::optional<ResponseCacheHit>> ResponseCache::get(const ResponseCacheKey& key,
                                                           uint16_t query_id,
                                                           int64_t now_us) const {
  const Shard& shard = shardFor(ResponseCacheContext{}(key));
  std::shared_lock guard(shard.lock);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end() || it->second.expires_at <= now_us) {
    return std::optional<ResponseCacheHit>();
  }
  ResponseCacheHit hit;
  try {
    hit.packet = it->second.packet;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  hit.rcode = it->second.rcode;
  guard.unlock();

  auto& p = hit.packet;
  if (p.size() >= 2) {
    p[0] = static_cast<uint8_t>(query_id >> 8);
    p[1] = static_cast<uint8_t>(query_id);
  }
  // The stored question holds the case of whichever query filled the entry;
  // answer with the asking client's spelling (names equal ignoring case have
  // equal length, and the question name always stands uncompressed at 12).
  const auto qname = key.qname.wireBytes();
  if (p.size() >= header::header_size + qname.size()) {
    std::memcpy(p.data() + header::header_size, qname.data(), qname.size());
  }
  return std::optional<ResponseCacheHit>(std::move(hit));
}

Status ResponseCache::put(const ResponseCacheKey& key, std::span<const uint8_t> packet,
                          uint32_t ttl, RCode rcode, int64_t now_us) {
  if (max_entries_ == 0) return {};
  // Copied before the lock is taken, and whatever leaves the table is freed
  // after it is released (these outlive `guard`), so the lock covers only the
  // table's own bookkeeping.
  ResponseCacheEntry entry;
  try {
    entry.packet.assign(packet.begin(), packet.end());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  entry.expires_at = now_us + static_cast<int64_t>(ttl) * 1'000'000;
  entry.rcode = rcode;
  Table::node_type evicted;
  std::vector<uint8_t> replaced;

  Shard& shard = shardFor(ResponseCacheContext{}(key));
  std::unique_lock guard(shard.lock);
  // At its share the shard gives up an entry, also when the key is present.
  if (shard.entries.size() >= shard.max_entries) evicted = evictOne(shard);
  if (auto it = shard.entries.find(key); it != shard.entries.end()) {
    replaced.swap(it->second.packet);
    it->second = std::move(entry);
    return {};
  }
  try {
    if (!evicted.empty()) {
      // The evicted entry's node takes the new one: no allocation.
      evicted.key() = key;
      replaced.swap(evicted.mapped().packet);
      evicted.mapped() = std::move(entry);
      shard.entries.insert(std::move(evicted));
    } else {
      shard.entries.try_emplace(key, std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

ResponseCache::Table::node_type ResponseCache::evictOne(Shard& shard) {
  if (shard.entries.empty()) return {};
  return shard.entries.extract(shard.entries.begin());
}

void ResponseCache::invalidateZone(const DnsName& zone) {
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    std::unique_lock guard(shard.lock);
    std::erase_if(shard.entries, [&](const auto& kv) { return kv.first.zone.eql(zone); });
  }
}

size_t ResponseCache::size() const {
  size_t total = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    const Shard& shard = shards_[i];
    std::shared_lock guard(shard.lock);
    total += shard.entries.size();
  }
  return total;
}

// ---------------------------------------------------------------------------
// DnsServer
// ---------------------------------------------------------------------------

namespace {

constexpr uint8_t kQr = 0x80;
constexpr uint8_t kAa = 0x04;
constexpr uint8_t kTc = 0x02;
// Header RCODE 7 with extended RCODE 1 is BADCOOKIE (23).
constexpr uint8_t kBadCookieLow = 7;
constexpr uint8_t kBadCookieExt = 1;

// The coarse wall clock: a few milliseconds of resolution are nothing against
// lifetimes counted in seconds, and it costs a fraction of the precise one.
int64_t realtimeUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string zoneText(const DnsName& zone) {
  char buf[256];
  auto t = zone.toStr(buf);
  return t ? std::string(*t) : std::string("<invalid>");
}

void setHeader(std::span<uint8_t, header::header_size> h, uint16_t id, uint8_t flags,
               uint8_t rcode) {
  h[0] = static_cast<uint8_t>(id >> 8);
  h[1] = static_cast<uint8_t>(id);
  h[2] = flags;
  h[3] = rcode;
}

unsigned opcodeOf(const QueryParseContext& ctx) { return (ctx.msg.header.bytes[2] >> 3) & 0x0F; }

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// BADCOOKIE to a query without a question: there is none to echo, so the
// header and the OPT record alone (the packet writer always writes one).
Result<DnsServer::Octets> buildQuestionlessBadCookie(const QueryParseContext& context,
                                                     DnsServer::CookieOption cookie_option) {
  constexpr size_t kOptFixed = 11;  // root owner, type, class, TTL, RDATA length
  constexpr size_t kRdata = 4 + cookie::option_data_size;
  DnsServer::Octets out;
  try {
    out.assign(header::header_size + kOptFixed + kRdata, 0);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  setHeader(std::span<uint8_t, header::header_size>(out.data(), header::header_size),
            context.query_id, kQr | kAa, kBadCookieLow);
  out[11] = 1;  // ARCOUNT
  uint8_t* opt = out.data() + header::header_size;  // opt[0] = 0: the root owner
  const auto& edns = context.edns_info;
  putU16(opt + 1, static_cast<uint16_t>(QType::opt));
  putU16(opt + 3, edns::clampUdpPayloadSize(edns ? edns->udp_payload_size : 0));
  opt[5] = kBadCookieExt;  // then version 0
  opt[7] = edns && edns->dnssec_ok ? 0x80 : 0x00;
  putU16(opt + 9, static_cast<uint16_t>(kRdata));
  putU16(opt + 11, cookie::cookie_option_code);
  putU16(opt + 13, static_cast<uint16_t>(cookie::option_data_size));
  std::memcpy(opt + 15, cookie_option.data(), cookie_option.size());
  return out;
}

}  // namespace

DnsServer::DnsServer(MemoryBackend& backend, InitOptions&& options)
    : backend_(backend),
      control_socket_path_(std::move(options.control_socket_path)),
      control_socket_config_(options.control_socket_config),
      http_listen_addr_(options.http_listen_addr),
      expose_zones_(options.expose_zones),
      wall_clock_us_(options.wall_clock_us ? options.wall_clock_us : realtimeUs) {}

Result<std::unique_ptr<DnsServer>> DnsServer::init(MemoryBackend& backend, InitOptions options) {
  std::optional<cookie::Secret> secret;
  if (options.cookie_secret_hex) {
    auto s = decodeCookieSecretHex(*options.cookie_secret_hex);
    OPENSSL_cleanse(options.cookie_secret_hex->data(), options.cookie_secret_hex->size());
    options.cookie_secret_hex.reset();
    if (!s) return s.error();
    secret.emplace(std::move(*s));
  }
  const auto capacity = options.response_cache_capacity;
  std::unique_ptr<DnsServer> server(new (std::nothrow) DnsServer(backend, std::move(options)));
  if (!server) return Error::OutOfMemory;
  if (capacity) {
    try {
      server->response_cache_ = std::make_unique<ResponseCache>(*capacity);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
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
  if (control_socket_path_) {
    auto handler = [this](std::string_view command, std::span<const std::string_view> args) {
      return commandHandler(command, args);
    };
    control_socket_ = std::make_unique<ControlSocket>(*control_socket_path_, std::move(handler),
                                                      control_socket_config_);
    if (auto st = control_socket_->start(); !st) {
      control_socket_.reset();
      return st.error();
    }
  }
  if (http_listen_addr_) {
    HttpHost host;
    host.metrics_getter = [this]() -> metrics::Metrics& { return metrics_; };
    if (expose_zones_) host.zones_lister = [this] { return zonesLister(); };
    http_server_ = std::make_unique<HttpServer>(std::move(host), *http_listen_addr_,
                                                HttpServer::Config{50});
    if (auto st = http_server_->start(); !st) {
      http_server_.reset();
      if (control_socket_) {
        control_socket_->stop();
        control_socket_.reset();
      }
      return st.error();
    }
  }
  return {};
}

void DnsServer::stopServices() {
  if (control_socket_) {
    control_socket_->stop();
    control_socket_.reset();
  }
  if (http_server_) {
    http_server_->stop();
    http_server_.reset();
  }
}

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
    return authoritative_format::renderZonesLines(names);
  }
  return diag::cat("ERROR: Unknown command: ", command);
}

Result<std::string> DnsServer::zonesLister() {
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
  return authoritative_format::renderZonesJson(names);
}

Status DnsServer::reloadZone(const DnsName& zone) {
  // The store's exclusive lock is taken and released inside reload; the
  // cache's lock only afterwards, never both at once.
  DNS_TRY(backend_.reload(zone));
  if (response_cache_) response_cache_->invalidateZone(zone);
  return {};
}

// --- parsing, cookies, fixed replies ------------------------------------------

Result<QueryParseContext> DnsServer::parseQueryForAuthoritativeAnswer(
    std::span<const uint8_t> packet) {
  auto ctx = authoritative_protocol::parseQueryForAuthoritativeAnswer(packet);
  if (!ctx) {
    if (authoritative_protocol::isMalformedPacketError(ctx.error())) {
      metrics_.recordQuery(RCode::form_err);
      return Error::FormErr;
    }
    return ctx.error();
  }
  return ctx;
}

Result<DnsServer::Octets> DnsServer::buildFormErrResponse(std::span<const uint8_t> packet) {
  return authoritative_protocol::buildErrorResponse(packet, RCode::form_err);
}

Result<std::optional<cookie::Evaluation>> DnsServer::evaluateCookie(
    const QueryParseContext& context, const sockaddr& client) const {
  if (!cookie_secret_ || !context.edns_info) return std::optional<cookie::Evaluation>();
  return cookie::evaluate(*cookie_secret_, context.edns_info->options_data, client);
}

Result<DnsServer::Octets> DnsServer::buildBadCookieResponse(const QueryParseContext& context,
                                                            CookieOption cookie_option) {
  if (!context.valid_question) return buildQuestionlessBadCookie(context, cookie_option);
  auto w = PacketWriter::init(context.qname, context.qtype, context.qclass);
  if (!w) return w.error();
  setHeader(w->getHeader(), context.query_id, kQr | kAa, kBadCookieLow);
  const edns::EdnsOption option{cookie::cookie_option_code, cookie_option};
  edns::AddOptOptions opt;
  opt.options = std::span(&option, 1);
  opt.ext_rcode = kBadCookieExt;
  opt.version = 0;
  opt.dnssec_ok = context.edns_info && context.edns_info->dnssec_ok;
  const uint16_t payload = context.edns_info ? context.edns_info->udp_payload_size : 0;
  DNS_TRY(edns::addOpt(*w, payload, opt));
  return w->finish();
}

Result<DnsServer::Octets> DnsServer::buildUdpAnyResponse(
    const QueryParseContext& context, std::optional<CookieOption> cookie_option) {
  auto w = PacketWriter::init(context.qname, QType::any, context.qclass);
  if (!w) return w.error();
  setHeader(w->getHeader(), context.query_id, kQr | kAa | kTc, 0);
  if (context.edns_info) {
    edns::EdnsOption option{};
    edns::AddOptOptions opt;
    if (cookie_option) {
      option = {cookie::cookie_option_code, *cookie_option};
      opt.options = std::span(&option, 1);
    }
    opt.dnssec_ok = context.edns_info->dnssec_ok;
    DNS_TRY(edns::addOpt(*w, context.edns_info->udp_payload_size, opt));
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

std::optional<ResponseCacheHit> DnsServer::cacheGet(const QueryParseContext& context,
                                                    const DnsName& zone) {
  if (!response_cache_) return std::nullopt;
  return cacheGetKey(cacheKey(context, zone), context.query_id, zone);
}

std::optional<ResponseCacheHit> DnsServer::cacheGetKey(const ResponseCacheKey& key,
                                                       uint16_t query_id, const DnsName& zone) {
  auto hit = response_cache_->get(key, query_id, nowUs());
  if (!hit) {
    diag::warning("Response cache lookup failed for ", zoneText(zone), ": error.", hit.error());
    return std::nullopt;
  }
  return std::move(*hit);
}

void DnsServer::cachePut(const QueryParseContext& context, const DnsName& zone,
                         std::span<const uint8_t> packet, RCode rcode) {
  if (!response_cache_) return;
  const uint32_t ttl = responseCacheTtl(packet);
  if (ttl == 0) return;
  cachePutKey(cacheKey(context, zone), zone, packet, ttl, rcode);
}

void DnsServer::cachePutKey(const ResponseCacheKey& key, const DnsName& zone,
                            std::span<const uint8_t> packet, uint32_t ttl, RCode rcode) {
  if (auto st = response_cache_->put(key, packet, ttl, rcode, nowUs()); !st) {
    diag::warning("Response cache insert failed for ", zoneText(zone), ": error.", st.error());
  }
}

uint32_t DnsServer::responseCacheTtl(std::span<const uint8_t> packet) {
  auto msg = DnsMessage::parse(packet);
  if (!msg) return 0;
  authoritative_protocol::ReplyLifetime lifetime;
  for (const auto& rec : msg->records) lifetime.add(rec.section, rec.rtype, rec.ttl, &rec.data);
  return lifetime.seconds();
}

DnsServer::Octets DnsServer::finishResponse(const QueryParseContext& context,
                                            const DnsName& zone_origin, Octets packet,
                                            RCode rcode) {
  cachePut(context, zone_origin, packet, rcode);
  metrics_.recordQuery(rcode);
  return packet;
}

// --- answering ----------------------------------------------------------------

Result<DnsServer::Octets> DnsServer::answerQueryFromContext(
    const QueryParseContext& context, const DnsName& zone_origin,
    std::optional<CookieOption> cookie_option) {
  using authoritative_protocol::buildErrorResponseFromContext;

  if (!context.valid_question || context.msg.header.qr()) {
    metrics_.recordQuery(RCode::form_err);
    return buildErrorResponseFromContext(context, RCode::form_err);
  }
  if (opcodeOf(context) != 0) {
    metrics_.recordQuery(RCode::not_imp);  // total only
    return buildErrorResponseFromContext(context, RCode::not_imp);
  }
  if (context.qclass != QClass::in) {
    metrics_.recordQuery(RCode::refused);
    return buildErrorResponseFromContext(context, RCode::refused);
  }
  {
    auto badvers = authoritative_protocol::checkEdnsBadVers(context);
    if (!badvers) return badvers.error();
    if (*badvers) return std::move(**badvers);
  }
  if (!context.qname.isPartOf(zone_origin)) {
    metrics_.recordQuery(RCode::refused);
    return buildErrorResponseFromContext(context, RCode::refused);
  }

  if (!cookie_option && response_cache_) {
    // One key for the lookup and, on a miss, the store.
    const ResponseCacheKey key = cacheKey(context, zone_origin);
    if (auto hit = cacheGetKey(key, context.query_id, zone_origin)) {
      metrics_.recordQuery(hit->rcode);
      return std::move(hit->packet);
    }
    return answerFromZone(context, zone_origin, std::nullopt, &key);
  }
  return answerFromZone(context, zone_origin, cookie_option, nullptr);
}

Result<DnsServer::Octets> DnsServer::answerFromZone(const QueryParseContext& context,
                                                    const DnsName& zone_origin,
                                                    std::optional<CookieOption> cookie_option,
                                                    const ResponseCacheKey* cache_key) {
  // The store's shared lock is held from here until the reply is built and
  // stored in the cache, so a reload cannot slip between the two.
  auto session = ReadSession<MemoryBackend>::open(backend_, zone_origin);
  if (!session) {
    return authoritative_protocol::mapBackendErrorFromContext(
        metrics_, context, session.error(), authoritative_protocol::BackendErrorSite::open);
  }
  const LookupResult found = session->lookup(context.qname, context.qtype);

  edns::EdnsOption option{};
  std::span<const edns::EdnsOption> options;
  if (cookie_option) {
    option = {cookie::cookie_option_code, *cookie_option};
    options = std::span(&option, 1);
  }

  // The builders report each record they write, which gives the reply's cache
  // lifetime without reading the reply back.
  authoritative_protocol::ReplyLifetime lifetime;
  auto* const lifetime_ptr = cache_key ? &lifetime : nullptr;
  Result<Octets> built = Error::Unexpected;
  RCode rcode = RCode::no_error;
  authoritative_protocol::ResponseErrorSite site{};
  switch (found.kind) {
    case LookupResult::Kind::found:
      site = authoritative_protocol::ResponseErrorSite::build_positive;
      built = authoritative_response::buildPositiveResponse(
          context.query_id, context.qname, context.qtype, context.qclass, found.records, *session,
          context.edns_info, options, lifetime_ptr);
      break;
    case LookupResult::Kind::nodata:
      site = authoritative_protocol::ResponseErrorSite::build_nodata;
      built = authoritative_protocol::buildNegativeResponse(
          context.query_id, context.qname, context.qtype, context.qclass, session->zoneData(),
          context.edns_info, RCode::no_error, options, lifetime_ptr);
      break;
    case LookupResult::Kind::nxdomain:
      site = authoritative_protocol::ResponseErrorSite::build_nxdomain;
      rcode = RCode::nx_domain;
      built = authoritative_protocol::buildNegativeResponse(
          context.query_id, context.qname, context.qtype, context.qclass, session->zoneData(),
          context.edns_info, RCode::nx_domain, options, lifetime_ptr);
      break;
  }
  if (!built) {
    return authoritative_protocol::mapResponseErrorFromContext(metrics_, context, built.error(),
                                                               site);
  }
  if (cache_key && lifetime.seconds() != 0) {
    cachePutKey(*cache_key, zone_origin, *built, lifetime.seconds(), rcode);
  }
  metrics_.recordQuery(rcode);
  return std::move(*built);
}

Result<std::optional<DnsServer::Octets>> DnsServer::answerUdpQuery(
    std::span<const uint8_t> packet, const sockaddr& client, const DnsName& zone_origin) {
  // A datagram with QR set is a response, never a query: answering it would
  // let one spoofed packet start two servers answering each other forever.
  if (packet.size() >= header::header_size && (packet[2] & kQr)) {
    metrics_.recordQuery(RCode::form_err);
    return std::optional<Octets>();
  }
  auto context = parseQueryForAuthoritativeAnswer(packet);
  if (!context) {
    if (context.error() != Error::FormErr) return context.error();
    auto formerr = buildFormErrResponse(packet);
    if (!formerr) return formerr.error();
    return std::optional<Octets>(std::move(*formerr));
  }
  auto reply = answerUdpParsed(packet, *context, client, zone_origin);
  if (!reply) return reply.error();
  return std::optional<Octets>(std::move(*reply));
}

Result<DnsServer::Octets> DnsServer::answerUdpParsed(std::span<const uint8_t> packet,
                                                     const QueryParseContext& context,
                                                     const sockaddr& client,
                                                     const DnsName& zone_origin) {
  auto evaluation = evaluateCookie(context, client);
  if (!evaluation) {
    if (evaluation.error() != Error::MalformedEdns) return evaluation.error();
    return buildFormErrResponse(packet);
  }
  std::optional<CookieOption> cookie_option;
  if (*evaluation) {
    if ((*evaluation)->invalid_server_cookie) {
      return buildBadCookieResponse(context, (*evaluation)->option_data);
    }
    cookie_option.emplace((*evaluation)->option_data);
  }
  // Before every other check: an ANY query always gets the empty TC reply.
  if (context.qtype == QType::any) return buildUdpAnyResponse(context, cookie_option);
  auto reply = answerQueryFromContext(context, zone_origin, cookie_option);
  if (!reply) return reply.error();
  return udp_response::buildUdpResponse(context, std::move(*reply));
}

Result<DnsServer::Octets> DnsServer::answerTcpQuery(std::span<const uint8_t> packet,
                                                    const sockaddr& client,
                                                    const DnsName& zone_origin) {
  auto context = parseQueryForAuthoritativeAnswer(packet);
  if (!context) {
    if (context.error() != Error::FormErr) return context.error();
    return buildFormErrResponse(packet);
  }
  auto evaluation = evaluateCookie(*context, client);
  if (!evaluation) {
    if (evaluation.error() != Error::MalformedEdns) return evaluation.error();
    return buildFormErrResponse(packet);
  }
  std::optional<CookieOption> cookie_option;
  if (*evaluation) cookie_option.emplace((*evaluation)->option_data);
  return answerQueryFromContext(*context, zone_origin, cookie_option);
}
