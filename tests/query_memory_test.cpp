// Memory one query costs the engine. A query needs no answer or authority
// record and at most two additional ones (OPT and a signature); one that
// claims more is answered FORMERR from its header and question alone, so that
// a 65,535-octet TCP query padded with thousands of minimal records costs no
// more than a short one. A message with another opcode (a NOTIFY, an UPDATE)
// is answered NOTIMP after its records are checked, none of them kept but its
// OPT record. Every allocation of the test's thread is counted while the
// engine answers.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "test_files.h"
#include "record.h"
#include "server.h"

namespace {

thread_local bool t_counting = false;
thread_local size_t t_bytes = 0;

void* allocate(std::size_t n) noexcept {
  if (t_counting) t_bytes += n;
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

using Octets = std::vector<uint8_t>;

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
    ::testing::Values(Case{"padded_to_65535_octets", padded(), RCode::form_err},
                      Case{"one_answer_record", Shape{.an = 1}, RCode::form_err},
                      Case{"one_authority_record", Shape{.ns = 1}, RCode::form_err},
                      Case{"three_additional_records", Shape{.ar = 3, .opt = true},
                           RCode::form_err},
                      Case{"opt_and_one_more_additional", Shape{.ar = 2, .opt = true},
                           RCode::no_error, true},
                      Case{"opt_only", Shape{.ar = 1, .opt = true}, RCode::no_error, true},
                      Case{"padded_notify", padded(4), RCode::not_imp},
                      Case{"padded_update_with_opt", padded(5, true), RCode::not_imp, true},
                      // The records are still checked: one announced but
                      // missing makes the message malformed.
                      Case{"padded_notify_cut_short", padded(4, false, 1), RCode::form_err, false,
                           false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
