// The recursor's cache: an answer-cache hit (copying out a typical 200-octet
// response) on one thread and several, over many names and all on one name,
// and the delegation walk for a name three labels below a cached zone.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "recursor_cache.h"

namespace {

using namespace recursor;

constexpr int kNames = 256;

DnsName nameOf(const std::string& text) { return DnsName::fromStr(text).value(); }

struct Filled {
  Cache cache;
  std::vector<DnsName> names;

  Filled() {
    const std::vector<uint8_t> packet(200, 0x5a);
    for (int i = 0; i < kNames; ++i) {
      names.push_back(nameOf("www" + std::to_string(i) + ".example.com."));
      (void)cache.putAnswer(names.back(), QType::a, RCode::no_error, 2, Verdict::indeterminate,
                            3600, packet);
    }
    std::vector<SocketAddress> servers;
    for (uint8_t i = 1; i <= 4; ++i) servers.push_back(SocketAddress::v4(192, 0, 2, i, 53));
    (void)cache.putDelegation(nameOf("example.com."), servers, 3600);
    (void)cache.putDelegation(nameOf("com."), servers, 3600);
  }
};

// One cache for every thread of a run.
Filled& filled() {
  static Filled f;
  return f;
}

void BM_RecursorCache_Hit(benchmark::State& state) {
  Filled& f = filled();
  size_t i = static_cast<size_t>(state.thread_index()) * 37;
  for (auto _ : state) {
    auto hit = f.cache.getAnswerCopy(f.names[i++ % kNames], QType::a);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecursorCache_Hit)->Threads(1)->Threads(4)->UseRealTime();

// Every thread on the same entry: readers share one shard's lock.
void BM_RecursorCache_HitOneName(benchmark::State& state) {
  Filled& f = filled();
  for (auto _ : state) {
    auto hit = f.cache.getAnswerCopy(f.names[0], QType::a);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecursorCache_HitOneName)->Threads(1)->Threads(4)->UseRealTime();

void BM_RecursorCache_FindDelegation(benchmark::State& state) {
  Filled& f = filled();
  const DnsName name = nameOf("a.b.www.example.com.");
  for (auto _ : state) {
    auto found = f.cache.findDelegation(name);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecursorCache_FindDelegation)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
