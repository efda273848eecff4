// Memory one query costs the engine. A query needs no answer or authority
// record and at most two additional ones (OPT and a signature); one that
// claims more is answered FORMERR from its header and question alone, so that
// a 65,535-octet TCP query padded with thousands of minimal records costs no
// more than a short one. A message with another opcode (a NOTIFY, an UPDATE)
// is answered NOTIMP after its records are checked, none of them kept but its
// OPT record. Every allocation of the test's thread is counted while the
// engine answers.
//
// A UDP worker that has answered a while allocates nothing more per query:
// its replies are built in buffers it reuses, a cache hit copies into one of
// them, and a store reuses the node and the octets of the reply it evicts.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "octets.h"
#include "record.h"
#include "serve_udp.h"
#include "server.h"
#include "test_files.h"

namespace {

thread_local bool t_counting = false;
thread_local size_t t_bytes = 0;
thread_local size_t t_allocations = 0;

void* allocate(std::size_t n) noexcept {
  if (t_counting) {
    t_bytes += n;
    ++t_allocations;
  }
  return std::malloc(n == 0 ? 1 : n);
}

// Out of line, so that the compiler does not take the replaced operator new's
// malloc and this free for a mismatched pair.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

constexpr const char* kZone = R"($ORIGIN example.
$TTL 3600
@     IN SOA ns1.example. admin.example. 1 7200 3600 1209600 300
@     IN NS  ns1.example.
ns1   IN A   192.0.2.1
www   IN A   192.0.2.10
)";

// Far below what a padded query cost when its records were parsed (some
// 5 MB), far above what a reply and its bookkeeping take.
constexpr size_t kQueryMemoryBound = 64 * 1024;

void putU16(Octets& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A record owned by the root with TTL 0 and no RDATA: with a private type
// and class IN the smallest record there is; with type OPT and class 1232 an
// OPT record advertising 1232 octets, without options.
void putRootRecord(Octets& out, uint16_t type, uint16_t rclass) {
  out.push_back(0);
  putU16(out, type);
  putU16(out, rclass);
  for (int i = 0; i < 4; ++i) out.push_back(0);
  putU16(out, 0);
}

// A query for www.example. A with RD, then the records its counts announce:
// the answer and authority ones minimal, the additional ones an OPT record
// first when `opt`, minimal after it; `pad_to` grows the last record's RDATA
// so that the query is that long.
struct Shape {
  uint16_t an = 0;
  uint16_t ns = 0;
  uint16_t ar = 0;
  bool opt = false;
  size_t pad_to = 0;
  uint8_t opcode = 0;
  // Records announced beyond those in the packet: it is cut short.
  uint16_t missing = 0;
};

Octets query(const Shape& s) {
  Octets q;
  putU16(q, 0x1234);
  q.push_back(static_cast<uint8_t>(s.opcode << 3 | 0x01));
  q.push_back(0);
  putU16(q, 1);
  putU16(q, s.an);
  putU16(q, s.ns);
  putU16(q, static_cast<uint16_t>(s.ar + s.missing));
  const DnsName qname = DnsName::fromStr("www.example.").value();
  for (uint8_t b : qname.wireBytes()) q.push_back(b);
  putU16(q, 1);
  putU16(q, 1);
  const size_t records = size_t{s.an} + s.ns + s.ar;
  for (size_t i = 0; i < records; ++i) {
    if (s.opt && i == size_t{s.an} + s.ns) {
      putRootRecord(q, 41, 1232);
    } else {
      putRootRecord(q, 0xFF00, 1);
    }
  }
  if (s.pad_to > q.size()) {
    const size_t extra = s.pad_to - q.size();
    q.insert(q.end(), extra, 0x5A);
    const size_t rdlen_at = q.size() - extra - 2;
    q[rdlen_at] = static_cast<uint8_t>(extra >> 8);
    q[rdlen_at + 1] = static_cast<uint8_t>(extra);
  }
  return q;
}

// As many minimal additional records as a 65,535-octet query holds; with
// `opt` the first of them is an OPT record.
Shape padded(uint8_t opcode = 0, bool opt = false, uint16_t missing = 0) {
  const size_t head = query(Shape{}).size();
  Shape s;
  s.ar = static_cast<uint16_t>((65535 - head) / 11);
  s.pad_to = 65535;
  s.opcode = opcode;
  s.opt = opt;
  s.missing = missing;
  return s;
}

struct Case {
  const char* name;
  Shape shape;
  RCode rcode;
  bool opt_in_reply = false;
  // A message that does not parse gets the bare header back.
  bool question_in_reply = true;
};

class QueryMemoryTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string path = dir_.file("example.zone");
    test_support::writeFile(path, kZone);
    ASSERT_TRUE(backend_.loadZone(origin_, path, 300).ok());
    auto s = DnsServer::init(backend_, {});
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
    client_.sin_family = AF_INET;
    client_.sin_port = htons(5300);
    client_.sin_addr.s_addr = htonl(0xC0000201);
  }

  test_support::TempDir dir_;
  MemoryBackend backend_;
  std::unique_ptr<DnsServer> server_;
  DnsName origin_ = DnsName::fromStr("example.").value();
  sockaddr_in client_{};
};

TEST_P(QueryMemoryTest, AnsweredWithinTheBound) {
  const Case& c = GetParam();
  const Octets q = query(c.shape);
  if (c.shape.pad_to != 0) {
    ASSERT_EQ(q.size(), c.shape.pad_to);
  }
  const auto& metrics = server_->metricsGetter();
  const uint64_t formerr_before = metrics.queries_formerr.load();

  t_bytes = 0;
  t_counting = true;
  auto reply = server_->answerTcpQuery(q, reinterpret_cast<const sockaddr&>(client_), origin_);
  t_counting = false;
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  EXPECT_LT(t_bytes, kQueryMemoryBound);

  auto m = DnsMessage::parse(*reply);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->header.id(), 0x1234);
  EXPECT_EQ(m->header.opcode(), static_cast<Opcode>(c.shape.opcode));
  EXPECT_EQ(m->header.rcode(), c.rcode);
  if (c.question_in_reply) {
    EXPECT_EQ(m->header.qdCount(), 1);
    EXPECT_TRUE(m->question_name.eql(DnsName::fromStr("www.example.").value()));
  } else {
    EXPECT_EQ(reply->size(), 12u);
  }
  EXPECT_EQ(m->header.arCount(), c.opt_in_reply ? 1 : 0);
  if (c.rcode == RCode::form_err) {
    EXPECT_EQ(metrics.queries_formerr.load(), formerr_before + 1);
  }
  EXPECT_EQ(m->header.anCount(), c.rcode == RCode::no_error ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QueryMemoryTest,
    ::testing::Values(
        Case{"padded_to_65535_octets", padded(), RCode::form_err},
        Case{"one_answer_record", Shape{.an = 1}, RCode::form_err},
        Case{"one_authority_record", Shape{.ns = 1}, RCode::form_err},
        Case{"three_additional_records", Shape{.ar = 3, .opt = true}, RCode::form_err},
        Case{"opt_and_one_more_additional", Shape{.ar = 2, .opt = true}, RCode::no_error, true},
        Case{"opt_only", Shape{.ar = 1, .opt = true}, RCode::no_error, true},
        Case{"padded_notify", padded(4), RCode::not_imp},
        Case{"padded_update_with_opt", padded(5, true), RCode::not_imp, true},
        // The records are still checked: one announced but
        // missing makes the message malformed.
        Case{"padded_notify_cut_short", padded(4, false, 1), RCode::form_err, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- UDP answers once warm ------------------------------------------------------

// The engine as a UDP worker drives it; stops the worker (after the batch at
// hand) once it has answered `left` queries.
struct StoppingEngine {
  DnsServer* server;
  const DnsName* origin;
  size_t left = 0;
  std::atomic<bool> stop{false};

  Result<std::optional<Octets>> answerUdpQuery(std::span<const uint8_t> q, const sockaddr& from,
                                               const DnsName& zone) {
    auto r = server->answerUdpQuery(q, from, zone);
    if (--left == 0) stop.store(true);
    return r;
  }
};

struct WarmCase {
  const char* name;
  // None: the engine has no response cache.
  std::optional<size_t> cache_capacity;
  // Distinct questions asked in turn: more than the cache holds makes every
  // query a miss that stores and evicts.
  int questions;
  // hostN.example. (in the zone) or missingN.example. (NXDOMAIN).
  bool in_zone;
  bool edns;
};

void PrintTo(const WarmCase& c, std::ostream* os) { *os << c.name; }

constexpr int kHosts = 200;

std::string warmZone() {
  std::string z = kZone;
  for (int i = 0; i < kHosts; ++i) {
    z += "host" + std::to_string(i) + " IN A 198.51.100." + std::to_string(i % 250 + 1) + "\n";
  }
  return z;
}

Octets warmQuery(const WarmCase& c, int i) {
  Octets q;
  putU16(q, static_cast<uint16_t>(i));
  q.push_back(0x01);
  q.push_back(0);
  putU16(q, 1);
  putU16(q, 0);
  putU16(q, 0);
  putU16(q, c.edns ? 1 : 0);
  const std::string name =
      (c.in_zone ? "host" : "missing") + std::to_string(i % c.questions) + ".example.";
  const DnsName qname = DnsName::fromStr(name).value();
  for (uint8_t b : qname.wireBytes()) q.push_back(b);
  putU16(q, 1);
  putU16(q, 1);
  if (c.edns) putRootRecord(q, 41, 1232);
  return q;
}

class UdpAnswerAllocationTest : public ::testing::TestWithParam<WarmCase> {
 protected:
  void SetUp() override {
    const std::string path = dir_.file("example.zone");
    test_support::writeFile(path, warmZone());
    ASSERT_TRUE(backend_.loadZone(origin_, path, 300).ok());
    DnsServer::InitOptions options;
    options.response_cache_capacity = GetParam().cache_capacity;
    auto s = DnsServer::init(backend_, std::move(options));
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
    auto sock = serve::bindUdpSocket(*SocketAddress::fromIp("127.0.0.1", 0));
    ASSERT_TRUE(sock.ok());
    server_fd_ = *sock;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(server_fd_, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    server_addr_ = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), len);
    client_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_fd_, 0);
  }
  void TearDown() override {
    if (client_fd_ >= 0) close(client_fd_);
    if (server_fd_ >= 0) close(server_fd_);
  }

  // Asks queries `from` .. `from + count - 1`, a few at a time: sends them,
  // runs a worker on this thread until it has answered them, and checks the
  // replies. The allocations the worker made.
  size_t answer(int from, int count) {
    constexpr int kAtOnce = 25;  // well within the sockets' buffers
    size_t allocations = 0;
    for (int at = from; at < from + count; at += kAtOnce) {
      const int n = std::min(kAtOnce, from + count - at);
      for (int i = at; i < at + n; ++i) {
        const Octets q = warmQuery(GetParam(), i);
        EXPECT_EQ(sendto(client_fd_, q.data(), q.size(), 0, &server_addr_.sa(), server_addr_.len),
                  static_cast<ssize_t>(q.size()));
      }
      StoppingEngine engine{server_.get(), &origin_, static_cast<size_t>(n)};
      const serve::WorkerContext<StoppingEngine, DnsName> ctx{&engine, server_fd_, &origin_};
      t_allocations = 0;
      t_counting = true;
      serve::runUdpWorker(ctx, &engine.stop);
      t_counting = false;
      allocations += t_allocations;
      expectReplies(n);
    }
    return allocations;
  }

  // Takes `count` replies and checks each against its query.
  void expectReplies(int count) {
    const WarmCase& c = GetParam();
    for (int n = 0; n < count; ++n) {
      pollfd p{client_fd_, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << "reply " << n << " missing";
      uint8_t buf[4096];
      const ssize_t got = recv(client_fd_, buf, sizeof buf, 0);
      ASSERT_GT(got, 0);
      auto m = DnsMessage::parse(std::span<const uint8_t>(buf, static_cast<size_t>(got)));
      ASSERT_TRUE(m.ok());
      const DnsName expected =
          DnsName::fromStr((c.in_zone ? "host" : "missing") +
                           std::to_string(m->header.id() % c.questions) + ".example.")
              .value();
      EXPECT_TRUE(m->question_name.eql(expected)) << "reply " << n;
      EXPECT_EQ(m->header.rcode(), c.in_zone ? RCode::no_error : RCode::nx_domain);
      EXPECT_EQ(m->header.anCount(), c.in_zone ? 1 : 0);
      EXPECT_EQ(m->header.arCount(), c.edns ? 1 : 0);
    }
  }

  test_support::TempDir dir_;
  MemoryBackend backend_;
  std::unique_ptr<DnsServer> server_;
  DnsName origin_ = DnsName::fromStr("example.").value();
  int server_fd_ = -1;
  int client_fd_ = -1;
  SocketAddress server_addr_{};
};

TEST_P(UdpAnswerAllocationTest, NoAllocationPerQueryOnceWarm) {
  const WarmCase& c = GetParam();
  // Warm: every question asked twice, so the cache is as full as it gets and
  // the worker's reply buffers have been used.
  const int warm = std::max(2 * c.questions, 100);
  answer(0, warm);
  EXPECT_EQ(answer(warm, 3 * c.questions), 0u);
}

INSTANTIATE_TEST_SUITE_P(Queries, UdpAnswerAllocationTest,
                         ::testing::Values(WarmCase{"cache_hit", 4096, 1, true, false},
                                           WarmCase{"cache_hit_with_edns", 4096, 1, true, true},
                                           WarmCase{"cache_miss", 64, kHosts, true, false},
                                           WarmCase{"cache_miss_with_edns", 64, kHosts, true, true},
                                           WarmCase{"cache_miss_nxdomain", 64, kHosts, false,
                                                    false},
                                           WarmCase{"no_cache", std::nullopt, kHosts, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
