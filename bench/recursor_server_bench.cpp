// The recursor's client path without sockets: a query answered from the
// answer cache (on one thread and on several), and a malformed one answered
// FORMERR. The upstream is a stand-in that fails at once, so nothing leaves
// the process.

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>
#include <vector>

#include "recursor_server.h"

namespace {

using namespace recursor;

// Every exchange returns Timeout, so any resolution that needs an upstream fails without network
// I/O.
class NoUpstream : public UpstreamExchange {
 public:
  Result<QueryResult> exchange(const UpstreamEngine&, std::span<const SocketAddress>,
                               const DnsName&, QType) override {
    return Error::Timeout;
  }
};

// Uncompressed wire octets of `name`.
std::vector<uint8_t> wire(std::string_view name) {
  const DnsName n = DnsName::fromStr(name).value();
  auto b = n.wireBytes();
  return {b.begin(), b.end()};
}

// Header (ID, flags, QDCOUNT and ANCOUNT), the question, `answers` A records
// pointing back at the question's name.
std::vector<uint8_t> message(std::string_view name, uint8_t flags2, uint8_t flags3,
                             uint16_t answers, bool edns) {
  // ID 0x1234, QDCOUNT 1, ANCOUNT `answers`, and ARCOUNT 1 only when an OPT follows.
  std::vector<uint8_t> m{0x12,
                         0x34,
                         flags2,
                         flags3,
                         0,
                         1,
                         static_cast<uint8_t>(answers >> 8),
                         static_cast<uint8_t>(answers),
                         0,
                         0,
                         0,
                         edns ? uint8_t{1} : uint8_t{0}};
  auto n = wire(name);
  m.insert(m.end(), n.begin(), n.end());
  // QTYPE 1 and QCLASS 1, that is A in class IN.
  m.insert(m.end(), {0, 1, 0, 1});
  // The last address octet is i, cast to 8 bits.
  for (uint16_t i = 0; i < answers; ++i) {
    m.insert(m.end(),
             {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, static_cast<uint8_t>(i)});
  }
  // An OPT record with the root as owner, type 41, payload size 1232 and no options.
  if (edns) m.insert(m.end(), {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
  return m;
}

std::unique_ptr<RecursorServer> serverWithCachedAnswer() {
  RecursorServer::InitOptions options;
  options.exchange = std::make_unique<NoUpstream>();
  // A fixed clock, so the cached answer's 3600-second TTL never runs out during the run.
  options.clock = [] { return int64_t{1'700'000'000}; };
  auto server = std::move(RecursorServer::init(std::move(options)).value());
  const auto answer = message("www.example.com.", 0x85, 0x80, 4, false);
  (void)server->recursor().cache().putAnswer(DnsName::fromStr("www.example.com.").value(), QType::a,
                                             RCode::no_error, 4, Verdict::indeterminate, 3600,
                                             answer);
  return server;
}

void BM_RecursorCacheHit(benchmark::State& state) {
  // Shared by all threads of a run and rebuilt by thread 0. Threads start the timed loop together,
  // so the others use the server thread 0 built.
  static std::unique_ptr<RecursorServer> server;
  if (state.thread_index() == 0) server = serverWithCachedAnswer();
  // Carries an OPT, so the query has EDNS.
  const auto query = message("www.example.com.", 0x01, 0x00, 0, true);
  for (auto _ : state) {
    auto reply = server->handleQuery(query);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  // Checked once, after the loop. No cache hit means the timing did not measure the cached path.
  if (state.thread_index() == 0) {
    if (server->metricsHandler().cache_hits.load() == 0) state.SkipWithError("no cache hit");
  }
}
BENCHMARK(BM_RecursorCacheHit)->ThreadRange(1, 4)->UseRealTime();

// No clock is set here, since the request never reaches the cache.
void BM_RecursorFormErr(benchmark::State& state) {
  RecursorServer::InitOptions options;
  options.exchange = std::make_unique<NoUpstream>();
  auto server = std::move(RecursorServer::init(std::move(options)).value());
  // Two questions: parsed, then answered FORMERR with no resolution.
  auto query = message("www.example.com.", 0x01, 0x00, 0, false);
  // QDCOUNT becomes 2. With no OPT after the first question, the second question appended below
  // follows it directly.
  query[5] = 2;
  auto second = wire("mail.example.com.");
  query.insert(query.end(), second.begin(), second.end());
  query.insert(query.end(), {0, 1, 0, 1});
  // Each iteration parses both questions and builds the FORMERR reply.
  for (auto _ : state) {
    auto reply = server->handleQuery(query);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecursorFormErr);

}  // namespace
