// Thousands of hostile packets, made from a fixed seed, through the UDP and
// TCP answers of engines with and without cookie secret and response cache.
// Every reply must keep the invariants of test_support::exercise: no crash, no reply
// to a datagram with QR set, replies that parse with QR and the query's ID,
// UDP replies within the client's limit, the cache invisible.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "harden_engine.h"
#include "packet.h"
#include "test_files.h"

namespace {

using test_support::Bytes;

// Queries captured from dig 9.18 and kdig 3.2 on loopback, for names of the
// test zone (dig sends a client cookie by default).
const std::vector<Bytes>& seeds() {
  static const std::vector<Bytes> all = [] {
    std::vector<Bytes> s;
    for (const char* hex : {
             // dig www.example A
             "52430120000100000000000103777777076578616d706c65000001000100002904d0000000"
             "00000c000a000893b31144b4e3e33a",
             // dig +dnssec example SOA
             "dc2a01200001000000000001076578616d706c65000006000100002904d000008000000c00"
             "0a00089dde14dfa52c6ab8",
             // dig mail.example MX
             "956d01200001000000000001046d61696c076578616d706c6500000f000100002904d00000"
             "0000000c000a00089a0a99cde83307a9",
             // kdig +padding www.example AAAA
             "2d3e0120000100000000000103777777076578616d706c6500001c00010000291000000000"
             "000058000c00540000000000000000000000000000000000000000000000000000000000"
             "0000000000000000000000000000000000000000000000000000000000000000000000"
             "000000000000000000000000000000000000",
             // dig +bufsize=4096 big.example TXT
             "af030120000100000000000103626967076578616d706c650000100001000029100000000000"
             "000c000a0008df4abde6bb220949",
             // dig +notcp example ANY
             "35f501200001000000000001076578616d706c650000ff000100002904d000000000000c00"
             "0a0008fdf86f8c64af7c3c",
             // dig info.example HINFO (stored as text only: SERVFAIL)
             "ab1b0120000100000000000104696e666f076578616d706c6500000d000100002904d00000"
             "0000000c000a0008ccd75284b530b32f",
             // dig nope.example A
             "2d9b01200001000000000001046e6f7065076578616d706c65000001000100002904d00000"
             "0000000c000a0008884d4d8652bbaa60",
             // dig +nsid _sip._udp.example SRV
             "b5ba01200001000000000001045f736970045f756470076578616d706c6500002100010000"
             "2904d000000000001000030000000a0008dc45a013b892a600",
             // dig +noedns big.example TXT (no OPT: 512-octet limit)
             "0b880120000100000000000003626967076578616d706c650000100001",
         }) {
      s.push_back(test_support::hex(hex));
    }
    s.push_back(test_support::fixture("codec/dig_dnssec_cookie_nsid.hex"));
    s.push_back(test_support::fixture("codec/kdig_padding.hex"));
    return s;
  }();
  return all;
}

void putU16(Bytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

void appendU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A query for `name` (wire form) with the given header octets 2-3, type and
// class, and an optional raw additional section of `arcount` records.
Bytes query(std::string_view name_hex, uint8_t flags, uint8_t flags2, uint16_t qtype,
            uint16_t qclass, const Bytes& additional = {}, uint16_t arcount = 0) {
  Bytes q{0x12, 0x34, flags, flags2, 0, 1, 0, 0, 0, 0, 0, 0};
  putU16(q, 10, arcount);
  for (uint8_t b : test_support::hex(name_hex)) q.push_back(b);
  appendU16(q, qtype);
  appendU16(q, qclass);
  q.insert(q.end(), additional.begin(), additional.end());
  return q;
}

constexpr std::string_view kWww = "03777777076578616d706c6500";  // www.example.

// An OPT record: root owner unless `owner_hex` says otherwise.
Bytes opt(uint16_t payload, uint32_t ttl, const Bytes& options, std::string_view owner_hex = "00") {
  Bytes o = test_support::hex(owner_hex);
  appendU16(o, 41);
  appendU16(o, payload);
  appendU16(o, static_cast<uint16_t>(ttl >> 16));
  appendU16(o, static_cast<uint16_t>(ttl));
  appendU16(o, static_cast<uint16_t>(options.size()));
  o.insert(o.end(), options.begin(), options.end());
  return o;
}

Bytes option(uint16_t code, size_t length, uint8_t fill = 0xab) {
  Bytes o;
  appendU16(o, code);
  appendU16(o, static_cast<uint16_t>(length));
  o.insert(o.end(), length, fill);
  return o;
}

using Packets = std::vector<Bytes>;

Packets bitFlips() {
  std::mt19937 rng(20240601);
  Packets out;
  for (const Bytes& seed : seeds()) {
    for (int i = 0; i < 150; ++i) {
      Bytes p = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        const size_t bit = rng() % (p.size() * 8);
        p[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

Packets truncations() {
  Packets out;
  for (const Bytes& seed : seeds()) {
    for (size_t len = 0; len < seed.size(); ++len)
      out.emplace_back(seed.begin(), seed.begin() + len);
    Bytes longer = seed;  // trailing garbage after the last record
    longer.push_back(0);
    out.push_back(longer);
  }
  return out;
}

Packets randomOctets() {
  std::mt19937 rng(7);
  Packets out;
  for (int i = 0; i < 400; ++i) {
    Bytes p(rng() % 600);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    // Half of them look like queries for the zone, so that they get further.
    if (i % 2 == 0 && p.size() >= 12) {
      p[2] &= 0x07;
      putU16(p, 4, 1);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Header (ID abcd, RD, QDCOUNT 1, `ancount`) and the rest as given.
Bytes raw(std::string_view rest_hex, uint16_t ancount = 0) {
  Bytes p = test_support::hex("abcd01000001000000000000");
  putU16(p, 6, ancount);
  for (uint8_t b : test_support::hex(rest_hex)) p.push_back(b);
  return p;
}

// An answer record of an unknown type whose RDATA is a chain of `hops`
// pointers, each to the one before (the first to the question name), then a
// record owned by a pointer to the last of them.
Bytes pointerChain(size_t hops) {
  Bytes p = query(kWww, 0x01, 0, 1, 1);
  putU16(p, 6, 2);
  p.insert(p.end(), {0xc0, 0x0c, 0xff, 0x00, 0, 1, 0, 0, 0, 0});
  appendU16(p, static_cast<uint16_t>(2 * hops));
  size_t prev = 12;
  for (size_t i = 0; i < hops; ++i) {
    const size_t here = p.size();
    appendU16(p, static_cast<uint16_t>(0xC000 | prev));
    prev = here;
  }
  appendU16(p, static_cast<uint16_t>(0xC000 | prev));
  p.insert(p.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  return p;
}

Packets pointerLoops() {
  Packets out{
      raw("c00c00010001"),      // the question name points to itself
      raw("c00e00010001c00c"),  // a forward pointer
      raw("0161c00000010001"),  // into the header
      raw("c0ff00010001"),      // past the end
      raw("c000"),              // a pointer and nothing more
      raw("8161000001 0001"),   // label type 10 (reserved)
      raw("4161000001 0001"),   // label type 01 (extended)
      raw("016100 0001 0001 c00d 0001 0001 0000003c 0004 c0000201", 1),  // into a label
      raw("016100 0001 0001 c013 0001 0001 0000003c 0004 c0000201", 1),  // at itself
  };
  for (size_t hops : {1, 14, 15, 16, 17, 40}) out.push_back(pointerChain(hops));
  // OPT record whose owner is a pointer to the question name.
  out.push_back(query(kWww, 0x01, 0, 1, 1, opt(1232, 0, {}, "c00c"), 1));
  return out;
}

Packets hugeCounts() {
  Packets out;
  const Bytes base = query(kWww, 0x01, 0, 1, 1);
  for (size_t at : {4, 6, 8, 10}) {
    for (uint16_t count : {uint16_t{0}, uint16_t{2}, uint16_t{0x7fff}, uint16_t{0xffff}}) {
      Bytes p = base;
      putU16(p, at, count);
      out.push_back(p);
      // Counts that announce records which are there, but only a few.
      p.insert(p.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
      out.push_back(std::move(p));
    }
  }
  Bytes header_only(12, 0xff);
  out.push_back(header_only);
  return out;
}

Packets bogusOpt() {
  Packets out;
  for (uint16_t payload : {0, 1, 511, 512, 513, 1232, 4096, 4097, 65535}) {
    for (uint32_t ttl : {0x00000000u, 0x00008000u, 0x00010000u, 0xff000000u, 0x00ff8000u}) {
      out.push_back(query(kWww, 0x01, 0, 1, 1, opt(payload, ttl, {}), 1));
      out.push_back(query("03626967076578616d706c6500", 0x01, 0, 16, 1, opt(payload, ttl, {}), 1));
    }
  }
  for (size_t len = 0; len <= 41; ++len) {  // COOKIE option of every length
    out.push_back(query(kWww, 0x01, 0, 1, 1, opt(1232, 0, option(10, len)), 1));
    out.push_back(query(kWww, 0x01, 0, 255, 1, opt(1232, 0, option(10, len)), 1));
    Bytes no_question{0x12, 0x34, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes o = opt(1232, 0x00008000u, option(10, len));
    no_question.insert(no_question.end(), o.begin(), o.end());
    out.push_back(std::move(no_question));
  }
  Bytes two_cookies = option(10, 8);
  const Bytes second = option(10, 24);
  two_cookies.insert(two_cookies.end(), second.begin(), second.end());
  out.push_back(query(kWww, 0x01, 0, 1, 1, opt(1232, 0, two_cookies), 1));
  out.push_back(query(kWww, 0x01, 0, 1, 1, opt(1232, 0, {0x00, 0x0a, 0x00}), 1));  // cut option
  out.push_back(query(kWww, 0x01, 0, 1, 1, opt(1232, 0, {0x00, 0x0c, 0xff, 0xff}), 1));
  out.push_back(query(kWww, 0x01, 0, 1, 1, opt(1232, 0, option(12, 400)), 1));  // padding
  Bytes two_opts = opt(1232, 0, {});
  const Bytes other = opt(4096, 0, {});
  two_opts.insert(two_opts.end(), other.begin(), other.end());
  out.push_back(query(kWww, 0x01, 0, 1, 1, two_opts, 2));
  out.push_back(query(kWww, 0x01, 0, 1, 1,
                      opt(1232, 0, {},
                          "0161"
                          "00"),
                      1));  // owner a.
  // OPT in the answer section.
  Bytes in_answer = query(kWww, 0x01, 0, 1, 1, opt(1232, 0, {}), 0);
  putU16(in_answer, 6, 1);
  out.push_back(in_answer);
  // RDATA length beyond the packet.
  Bytes overlong = query(kWww, 0x01, 0, 1, 1, opt(1232, 0, option(10, 8)), 1);
  putU16(overlong, overlong.size() - 14, 0x0100);
  out.push_back(overlong);
  return out;
}

Packets qrSet() {
  Packets out;
  for (const Bytes& seed : seeds()) {
    Bytes p = seed;
    p[2] |= 0x80;
    out.push_back(p);
    putU16(p, 0, 0);  // the same with ID 0
    out.push_back(std::move(p));
  }
  out.push_back(query(kWww, 0x80, 0, 255, 1));                   // ANY with QR set
  out.push_back(query("076578616d706c6500", 0x84, 0x80, 6, 1));  // a response
  return out;
}

Packets opcodesAndClasses() {
  Packets out;
  for (uint8_t opcode = 0; opcode < 16; ++opcode) {
    for (uint16_t qclass : {0, 1, 2, 3, 4, 254, 255, 65535}) {
      for (uint16_t qtype : {1, 6, 16, 255}) {
        out.push_back(query(kWww, static_cast<uint8_t>(opcode << 3 | 0x01), 0, qtype, qclass));
      }
      out.push_back(query(kWww, static_cast<uint8_t>(opcode << 3), 0x30, 1, qclass,
                          opt(4096, 0x00008000u, option(10, 8)), 1));
    }
  }
  return out;
}

Packets everyType() {
  Packets out;
  for (uint32_t qtype = 0; qtype <= 300; ++qtype) {
    out.push_back(query("076578616d706c6500", 0x00, 0, static_cast<uint16_t>(qtype), 1));
  }
  for (uint16_t qtype : {32768, 32769, 65280, 65535}) {
    out.push_back(query(kWww, 0x00, 0, qtype, 1));
  }
  // Names: the 255-octet one in upper case, the root, one outside the zone,
  // and the set too big even for TCP (without EDNS and with 4096).
  auto repeat = [](std::string_view hex, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex;
    return out;
  };
  const std::string longest = "3f" + repeat("41", 63) + "3f" + repeat("42", 63) + "3f" +
                              repeat("43", 63) + "35" + repeat("44", 53) + "076578616d706c6500";
  out.push_back(query(longest, 0, 0, 1, 1));
  out.push_back(query("00", 0, 0, 2, 1));
  out.push_back(query("076578616d706c65036e657400", 0, 0, 1, 1));
  out.push_back(query("0468756765076578616d706c6500", 0, 0, 16, 1));
  out.push_back(query("0448554745076578616d706c6500", 0, 0, 16, 1, opt(4096, 0, {}), 1));
  return out;
}

struct HostileCase {
  const char* name;
  std::function<Packets()> make;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostilePackets : public ::testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    rig_ = test_support::EngineRig::create(dir_->path()).release();
  }
  static void TearDownTestSuite() {
    delete rig_;
    delete dir_;
  }
  static test_support::TempDir* dir_;
  static test_support::EngineRig* rig_;
};

test_support::TempDir* HostilePackets::dir_ = nullptr;
test_support::EngineRig* HostilePackets::rig_ = nullptr;

TEST_P(HostilePackets, EveryReplyKeepsTheInvariants) {
  ASSERT_NE(rig_, nullptr);
  const Packets packets = GetParam().make();
  ASSERT_FALSE(packets.empty());
  size_t n = 0;
  for (const Bytes& p : packets) {
    const sockaddr& client = n++ % 2 == 0 ? test_support::clientV4() : test_support::clientV6();
    const std::string failure =
        test_support::exercise(*rig_, p, client, test_support::Engines::all);
    ASSERT_TRUE(failure.empty()) << failure << "\npacket: " << test_support::toHex(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, HostilePackets,
                         ::testing::Values(HostileCase{"bit_flips", bitFlips},
                                           HostileCase{"truncations", truncations},
                                           HostileCase{"random_octets", randomOctets},
                                           HostileCase{"pointer_loops", pointerLoops},
                                           HostileCase{"huge_counts", hugeCounts},
                                           HostileCase{"bogus_opt", bogusOpt},
                                           HostileCase{"qr_set", qrSet},
                                           HostileCase{"opcodes_and_classes", opcodesAndClasses},
                                           HostileCase{"every_type_and_odd_names", everyType}),
                         test_support::CaseName());

}  // namespace
