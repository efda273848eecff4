// Zone loading and lookup: parse time of a 100,000-record zone, a whole load
// from a file into the store, the memory the loaded zone keeps per record,
// and one read session with one lookup (the query path).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "backend_types.h"
#include "backends/memory.h"
#include "zone.h"

namespace {

constexpr int kRecords = 100'000;

// A zone of realistic shape: an apex, then hosts with an A record, every
// second one an AAAA, every tenth an MX and a TXT, written with left-out
// owners, TTLs and classes as zone files usually are.
const std::string& bigZone() {
  static const std::string text = [] {
    std::string z;
    z.reserve(kRecords * 48);
    z += "$TTL 1h\n$ORIGIN bench.test.\n";
    z += "@ IN SOA ns1.bench.test. hostmaster.bench.test. ( 1 2h 30m 2w 5m )\n";
    z += "  IN NS ns1.bench.test.\n";
    int n = 2;
    for (int host = 0; n < kRecords; ++host) {
      std::string h = "host" + std::to_string(host);
      z += h + " 300 IN A 10." + std::to_string(host >> 16 & 255) + "." +
           std::to_string(host >> 8 & 255) + "." + std::to_string(host & 255) + "\n";
      ++n;
      if (n < kRecords && host % 2 == 0) {
        char group[8];
        std::snprintf(group, sizeof group, "%x", host & 0xffff);
        z += std::string("\tIN AAAA 2001:db8::") + group + "\n";
        ++n;
      }
      if (n + 1 < kRecords && host % 10 == 0) {
        z += "\tIN MX 10 mail.bench.test.\n\tIN TXT \"v=spf1 ip4:10.0.0.0/8 -all\" ; policy\n";
        n += 2;
      }
    }
    return z;
  }();
  return text;
}

const DnsName kOrigin = DnsName::fromStr("bench.test.").value();

void BM_ZoneParse100k(benchmark::State& state) {
  const std::string& text = bigZone();
  for (auto _ : state) {
    auto r = zone::parse(text, kOrigin, 300);
    if (!r.ok() || r->records.size() != kRecords) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = kRecords;
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(text.size()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZoneParse100k)->Unit(benchmark::kMillisecond);

struct ZoneFileOnDisk {
  std::string path;
  ZoneFileOnDisk() {
    char tmpl[] = "/tmp/zone_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    const std::string& text = bigZone();
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path.clear();
      close(fd);
    }
  }
  ~ZoneFileOnDisk() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// Read, parse, index and insert: what start-up and a reload cost. Also
// reports the heap the loaded store keeps, per record.
void BM_ZoneLoad100k(benchmark::State& state) {
  ZoneFileOnDisk file;
  double bytes_per_record = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    {
      MemoryBackend backend;
      if (!backend.loadZone(kOrigin, file.path, 300).ok()) state.SkipWithError("load failed");
      bytes_per_record = static_cast<double>(mallinfo2().uordblks - before) / kRecords;
    }
  }
  state.counters["bytes_per_record"] = bytes_per_record;
  state.counters["zone_file_bytes_per_record"] = static_cast<double>(bigZone().size()) / kRecords;
}
BENCHMARK(BM_ZoneLoad100k)->Unit(benchmark::kMillisecond);

// One query's store work: open a session, look up a name, close it.
void BM_SessionLookup(benchmark::State& state) {
  ZoneFileOnDisk file;
  MemoryBackend backend;
  if (!backend.loadZone(kOrigin, file.path, 300).ok()) {
    state.SkipWithError("load failed");
    return;
  }
  DnsName names[3] = {DnsName::fromStr("host4242.bench.test.").value(),
                      DnsName::fromStr("HOST17.Bench.Test.").value(),
                      DnsName::fromStr("missing.bench.test.").value()};
  size_t i = 0;
  for (auto _ : state) {
    auto s = ReadSession<MemoryBackend>::open(backend, kOrigin);
    auto r = s->lookup(names[i++ % 3], QType::a);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SessionLookup)->ThreadRange(1, 8);

}  // namespace
