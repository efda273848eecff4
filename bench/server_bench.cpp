// The query engine's UDP answer path: on one thread a reply from the response
// cache, a reply built from the zone (a cache miss that stores, and no cache
// at all) and one with a DNS cookie; on several threads a cache that churns
// (more distinct questions than it holds, as under real load).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server.h"

namespace {

constexpr const char* kZone = R"($ORIGIN example.
$TTL 3600
@     IN SOA ns1.example. admin.example. 1 7200 3600 1209600 300
@     IN NS  ns1.example.
@     IN NS  ns2.example.
ns1   IN A   192.0.2.1
ns2   IN A   192.0.2.2
www   IN A   192.0.2.10
www   IN AAAA 2001:db8::10
www2  IN A   192.0.2.11
mail  IN MX  10 mx.example.
mx    IN A   192.0.2.20
)";

// A query with RD and an OPT advertising 1232 octets, carrying `options`.
std::vector<uint8_t> query(std::string_view name, uint16_t type,
                           const std::vector<uint8_t>& options = {}) {
  std::vector<uint8_t> q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
  const DnsName qname = DnsName::fromStr(name).value();
  for (uint8_t b : qname.wireBytes()) q.push_back(b);
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  for (uint8_t b : {0, 1, 0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0}) q.push_back(b);
  q.push_back(static_cast<uint8_t>(options.size() >> 8));
  q.push_back(static_cast<uint8_t>(options.size()));
  q.insert(q.end(), options.begin(), options.end());
  return q;
}

// The churn zone: kChurnNames names with an A record each.
constexpr int kChurnNames = 10000;
std::string churnZone() {
  std::string z = kZone;
  for (int i = 0; i < kChurnNames; ++i) {
    z += "host" + std::to_string(i) + " IN A 198.51.100." + std::to_string(i % 250 + 1) + "\n";
  }
  return z;
}

struct Engine {
  std::string dir;
  MemoryBackend backend;
  std::unique_ptr<DnsServer> server;
  DnsName origin = DnsName::fromStr("example.").value();
  sockaddr_storage client{};

  explicit Engine(std::optional<size_t> cache_capacity, std::string_view zone = kZone,
                  std::optional<std::string> cookie_secret_hex = std::nullopt) {
    char tmpl[] = "/tmp/server_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string path = dir + "/example.zone";
    std::ofstream(path) << zone;
    if (!backend.loadZone(origin, path, 300).ok()) std::abort();
    DnsServer::InitOptions options;
    options.response_cache_capacity = cache_capacity;
    if (cookie_secret_hex) options.cookie_secret_hex.emplace(*cookie_secret_hex);
    auto s = DnsServer::init(backend, std::move(options));
    if (!s) std::abort();
    server = std::move(*s);
    auto& in = reinterpret_cast<sockaddr_in&>(client);
    in.sin_family = AF_INET;
    in.sin_port = htons(5300);
    inet_pton(AF_INET, "192.0.2.200", &in.sin_addr);
  }
  ~Engine() { std::filesystem::remove_all(dir); }

  size_t answer(const std::vector<uint8_t>& q) {
    auto r = server->answerUdpQuery(q, reinterpret_cast<const sockaddr&>(client), origin);
    if (!r || !*r) std::abort();
    return (*r)->size();
  }
};

void BM_Server_AnswerUdpQuery_CacheHit(benchmark::State& state) {
  Engine e(4096);
  const auto q = query("www.example.", 1);
  e.answer(q);  // fills the entry
  for (auto _ : state) benchmark::DoNotOptimize(e.answer(q));
}
BENCHMARK(BM_Server_AnswerUdpQuery_CacheHit);

// Every query misses: two names alternate in a one-entry cache, so each
// lookup fails, the reply is built from the zone, stored, and evicts the other.
void BM_Server_AnswerUdpQuery_CacheMiss(benchmark::State& state) {
  Engine e(1);
  const auto a = query("www.example.", 1);
  const auto b = query("www2.example.", 1);
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.answer(flip ? a : b));
    flip = !flip;
  }
}
BENCHMARK(BM_Server_AnswerUdpQuery_CacheMiss);

// The reply built from the zone with no cache at all.
void BM_Server_AnswerUdpQuery_NoCache(benchmark::State& state) {
  Engine e(std::nullopt);
  const auto q = query("www.example.", 1);
  for (auto _ : state) benchmark::DoNotOptimize(e.answer(q));
}
BENCHMARK(BM_Server_AnswerUdpQuery_NoCache);

// A positive reply with additional records (MX target in the zone).
void BM_Server_AnswerUdpQuery_NoCacheWithAdditional(benchmark::State& state) {
  Engine e(std::nullopt);
  const auto q = query("mail.example.", 15);
  for (auto _ : state) benchmark::DoNotOptimize(e.answer(q));
}
BENCHMARK(BM_Server_AnswerUdpQuery_NoCacheWithAdditional);

// A client cookie only (8 octets): the reply carries the server cookie and
// the response cache is neither read nor filled.
void BM_Server_AnswerUdpQuery_ClientCookie(benchmark::State& state) {
  Engine e(4096, kZone, "0123456789abcdef0011223344556677");
  const auto q = query("www.example.", 1, {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
  for (auto _ : state) benchmark::DoNotOptimize(e.answer(q));
}
BENCHMARK(BM_Server_AnswerUdpQuery_ClientCookie);

const std::vector<std::vector<uint8_t>>& churnQueries() {
  static const std::vector<std::vector<uint8_t>> queries = [] {
    std::vector<std::vector<uint8_t>> qs;
    for (int i = 0; i < kChurnNames; ++i) {
      qs.push_back(query("host" + std::to_string(i) + ".example.", 1));
    }
    return qs;
  }();
  return queries;
}

// Every thread walks the names from its own starting point.
void walkChurnNames(benchmark::State& state, Engine& e) {
  const auto& queries = churnQueries();
  size_t at = static_cast<size_t>(state.thread_index()) * 797 % queries.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.answer(queries[at]));
    at = (at + 1) % queries.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// Through a cache of 4096 replies: most queries miss and store, evicting
// another reply.
void BM_Server_CacheChurn(benchmark::State& state) {
  static Engine e(4096, churnZone());
  walkChurnNames(state, e);
}
BENCHMARK(BM_Server_CacheChurn)->Threads(1)->Threads(4)->UseRealTime();

// The same names without a cache: how far the rest of the answer path scales.
void BM_Server_ChurnNoCache(benchmark::State& state) {
  static Engine e(std::nullopt, churnZone());
  walkChurnNames(state, e);
}
BENCHMARK(BM_Server_ChurnNoCache)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
