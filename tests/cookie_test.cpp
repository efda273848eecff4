/*
 * Tests DNS cookie handling. The server cookie is the first 16 octets of an HMAC-SHA-256, keyed
 * with a secret, over the client's address octets followed by the 8-octet client cookie. Digests
 * are checked against pinned values, including keys around the 64-octet block size, and under use
 * from several threads at once. Secrets are read from hexadecimal text, with a message for the
 * operator on refusal. Evaluate cases cover COOKIE option lengths in OPT RDATA that are accepted,
 * that are present with an invalid server cookie, and that make the data malformed, and another
 * test shows the cookie is tied to the address and not the port.
 */
#include "cookie.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "packet.h"

namespace {

using test_support::hex;

// inet_pton's result is not checked, so text must be a valid dotted address. The port is stored in
// network byte order.
sockaddr_storage v4(const char* text, uint16_t port = 5300) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, text, &in.sin_addr);
  return ss;
}

// The port is fixed, since the tests show the cookie ignores it.
sockaddr_storage v6(const char* text) {
  sockaddr_storage ss{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(5300);
  inet_pton(AF_INET6, text, &in6.sin6_addr);
  return ss;
}

// The cookie functions take a generic sockaddr; its family field selects the real layout.
const sockaddr& sa(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr&>(ss); }

// Marks the test failed, printing the text, when the hex is refused.
cookie::Secret secretOf(std::string_view hex) {
  auto s = cookie::Secret::fromHex(hex);
  EXPECT_TRUE(s.ok()) << hex;
  return std::move(s).value();
}

// COOKIE option(s) as OPT RDATA: code 10, the given length and data.
std::vector<uint8_t> cookieOption(const std::vector<uint8_t>& data) {
  // Code and length are two big-endian octets each: for the 8-octet client cookie the header is 00
  // 0a 00 08.
  const std::vector<uint8_t> head{0x00, 0x0a, static_cast<uint8_t>(data.size() >> 8),
                                  static_cast<uint8_t>(data.size())};
  return test_support::cat({head, data});
}

// 32 digits, so a 16-octet secret, which MoveLeavesOneOwner checks through bytes().size().
constexpr std::string_view kSecretHex = "0123456789abcdef0011223344556677";
const std::vector<uint8_t> kClientCookie = hex("0102030405060708");

// Pinned from `openssl dgst -sha256 -mac hmac -macopt hexkey:<secret>` over
// the address octets followed by the client cookie.
struct DigestCase {
  const char* name;
  std::string secret_hex;
  sockaddr_storage client;
  std::string client_cookie_hex;
  std::string hmac_hex;  // full HMAC; the server cookie is its first 16 octets
};

// `octets` key octets (i * step + first) mod 256, in hexadecimal.
std::string patternKeyHex(int octets, int step = 11, int first = 3) {
  std::vector<uint8_t> key;
  for (int i = 0; i < octets; ++i) key.push_back(static_cast<uint8_t>(i * step + first));
  return test_support::toHex(key);
}

std::vector<DigestCase> digestCases() {
  return {
      {"ipv4", std::string(kSecretHex), v4("192.0.2.1"), "0102030405060708",
       "acdc545d590877721ac9a4d64da56568d66af407f247ba61a024e9877af5103c"},
      {"ipv6", std::string(kSecretHex), v6("2001:db8::1"), "a148faa8d76b100a",
       "802ca66d3872a4ab98d4b22f33b8d5941300e608d5d7398b1cd5a891a25b501e"},
      {"key_over_64_octets", patternKeyHex(80, 7, 0), v4("127.0.0.1"), "0102030405060708",
       "e8751c909f19d6d2409562b332b2ecef8f2a1ab8b0f669f450254e9de880abbe"},
      // A key of exactly one SHA-256 block is used as it is; one octet more
      // and it is hashed first.
      {"key_of_64_octets", patternKeyHex(64), v4("127.0.0.1"), "0102030405060708",
       "2fd23c582e361d141218bdbc1f5f8293d226ae5956c125eba691dc2de6940980"},
      {"key_of_65_octets", patternKeyHex(65), v4("127.0.0.1"), "0102030405060708",
       "6d751a6382109bf74df4a9b992319948e8f64ab820cf49b87a3ccc161faabeb0"},
  };
}
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class CookieDigest : public testing::TestWithParam<DigestCase> {};

TEST_P(CookieDigest, MatchesIndependentHmac) {
  const DigestCase& c = GetParam();
  auto secret = secretOf(c.secret_hex);
  auto cc = hex(c.client_cookie_hex);
  // The span has a static extent of 8, so every client cookie in the table must be 16 hex digits.
  auto got = cookie::serverCookieDigest(secret, cookie::addressBytes(sa(c.client)),
                                        std::span<const uint8_t, 8>(cc.data(), 8));
  ASSERT_TRUE(got.ok());
  auto want = hex(c.hmac_hex);
  EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()),
            std::vector<uint8_t>(want.begin(), want.begin() + 16));
}

INSTANTIATE_TEST_SUITE_P(Table, CookieDigest, testing::ValuesIn(digestCases()),
                         test_support::CaseName());

// Each secret keeps its own key whichever secret the thread used last, and
// threads computing at once do not disturb one another.
TEST(CookieDigestSecrets, SecretsAndThreadsDoNotMix) {
  struct Pinned {
    cookie::Secret secret;
    sockaddr_storage client;
    std::vector<uint8_t> server;
  };
  Pinned pinned[] = {
      {secretOf(kSecretHex), v4("192.0.2.1"), hex("acdc545d590877721ac9a4d64da56568")},
      {secretOf(patternKeyHex(64)), v4("127.0.0.1"), hex("2fd23c582e361d141218bdbc1f5f8293")},
  };
  // Alternates the two secrets in every round, so a key left behind by one secret would spoil the
  // other's digest. Returns how many digests failed or differed.
  auto check = [&](int rounds) {
    int wrong = 0;
    for (int r = 0; r < rounds; ++r) {
      for (const auto& p : pinned) {
        auto got = cookie::serverCookieDigest(p.secret, cookie::addressBytes(sa(p.client)),
                                              std::span<const uint8_t, 8>(kClientCookie.data(), 8));
        if (!got.ok() || !std::equal(p.server.begin(), p.server.end(), got->begin())) ++wrong;
      }
    }
    return wrong;
  };
  // One thread first, to separate a plain wrong value from interference between threads.
  EXPECT_EQ(check(3), 0);
  std::vector<int> wrong(4, -1);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot; a -1 left in a slot would show that a thread never
  // finished its check.
  for (size_t t = 0; t < wrong.size(); ++t) threads.emplace_back([&, t] { wrong[t] = check(500); });
  for (auto& t : threads) t.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(CookieAddress, FamilyDecidesLengthAndPortIsIgnored) {
  auto a = v4("10.1.2.3", 1);
  auto b = v4("10.1.2.3", 2);
  EXPECT_EQ(cookie::addressBytes(sa(a)).size(), 4u);
  EXPECT_EQ(cookie::addressBytes(sa(a))[0], 10);
  EXPECT_TRUE(std::ranges::equal(cookie::addressBytes(sa(a)), cookie::addressBytes(sa(b))));
  // An IPv4-mapped IPv6 address still gives 16 octets, so it is not folded into the IPv4 address.
  auto c = v6("::ffff:10.1.2.3");
  EXPECT_EQ(cookie::addressBytes(sa(c)).size(), 16u);
}

struct HexCase {
  const char* name;
  std::string text;
  bool ok;
  std::string octets_hex;  // expected octets when ok, else what the operator is told
};

// A length under 16 is reported before the parity check, so 15 characters get the too-short
// message. Bad characters are named by their 1-based pair, so the 'g' in position 16 gives
// "characters 15 and 16".
const HexCase kHexCases[] = {
    {"fifteen_chars", "0123456789abcde", false, "must be at least 16 hexadecimal digits, not 15"},
    {"seventeen_chars", "0123456789abcdef0", false,
     "must be an even number of hexadecimal digits, not 17"},
    {"empty", "", false, "must be at least 16 hexadecimal digits, not 0"},
    {"sixteen_lower", "0123456789abcdef", true, "0123456789abcdef"},
    {"mixed_case", "ABcdEF0123456789", true, "abcdef0123456789"},
    {"letter_beyond_f", "0123456789abcdeg", false,
     "must be hexadecimal digits: characters 15 and 16 are not"},
    {"blank_in_pair", "0123456789abcd f", false,
     "must be hexadecimal digits: characters 15 and 16 are not"},
    {"plus_digit_pair", "+a23456789abcdef", true, "0a23456789abcdef"},
    {"minus_zero_pair", "-023456789abcdef", true, "0023456789abcdef"},
    {"minus_nonzero_pair", "-123456789abcdef", false,
     "must be hexadecimal digits: characters 1 and 2 are not"},
    {"long_secret", "00112233445566778899aabbccddeeff00", true,
     "00112233445566778899aabbccddeeff00"},
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class CookieSecretFromHex : public testing::TestWithParam<HexCase> {};

// A refused text gives InvalidCookieSecretHex, and secretHexProblem returns the message. An
// accepted text has no problem, and its octets compare equal to the lowercase hex.
TEST_P(CookieSecretFromHex, ReadsTheOctetsOrRefuses) {
  const HexCase& c = GetParam();
  auto s = cookie::Secret::fromHex(c.text);
  ASSERT_EQ(s.ok(), c.ok);
  if (c.ok) {
    EXPECT_EQ(std::vector<uint8_t>(s->bytes().begin(), s->bytes().end()), hex(c.octets_hex));
    EXPECT_EQ(cookie::secretHexProblem(c.text), "");
  } else {
    EXPECT_EQ(s.error(), Error::InvalidCookieSecretHex);
    EXPECT_EQ(cookie::secretHexProblem(c.text), c.octets_hex);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CookieSecretFromHex, testing::ValuesIn(kHexCases),
                         test_support::CaseName());

TEST(CookieSecret, MoveLeavesOneOwner) {
  auto a = secretOf(kSecretHex);
  // The moved-from secret is left with no bytes.
  cookie::Secret b = std::move(a);
  EXPECT_TRUE(a.bytes().empty());
  EXPECT_EQ(b.bytes().size(), 16u);
  // The keyed states went along: the new owner computes, the old one fails.
  auto client = v4("192.0.2.1");
  const std::span<const uint8_t, 8> cc(kClientCookie.data(), 8);
  auto moved = cookie::serverCookieDigest(b, cookie::addressBytes(sa(client)), cc);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ((*moved)[0], 0xac);
  auto empty = cookie::serverCookieDigest(a, cookie::addressBytes(sa(client)), cc);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), Error::OpenSSLError);
}

// First 16 octets of the pinned HMAC for kClientCookie from 192.0.2.1.
const std::vector<uint8_t> kServerCookie = hex("acdc545d590877721ac9a4d64da56568");

// error: evaluate fails with it. present: a cookie result is returned. invalid: that result's
// server cookie was rejected.
struct EvaluateCase {
  const char* name;
  std::vector<uint8_t> options;
  std::optional<Error> error;
  bool present;
  bool invalid;
};
void PrintTo(const EvaluateCase& c, std::ostream* os) { *os << c.name; }

std::vector<EvaluateCase> evaluateCases() {
  // full is 8 + 16 = 24 octets. Flipping the low bit of octet 23, the last of the server cookie,
  // must make it invalid.
  const auto full = test_support::cat({kClientCookie, kServerCookie});
  auto tampered = full;
  tampered[23] ^= 1;
  // Cookie data of 8 octets, or of 16 through 40, is read; 0, 7, 9, 15 and 41 octets make the data
  // malformed. In the broken-option case, the option claims 16 octets but only the 12-octet cookie
  // option follows, so it runs past the end.
  return {
      {"no_options", {}, std::nullopt, false, false},
      {"other_option_only", {0x00, 0x08, 0x00, 0x01, 0xff}, std::nullopt, false, false},
      {"client_cookie_only", cookieOption(kClientCookie), std::nullopt, true, false},
      {"matching_server_cookie", cookieOption(full), std::nullopt, true, false},
      {"tampered_server_cookie", cookieOption(tampered), std::nullopt, true, true},
      {"sixteen_octets", cookieOption(std::vector<uint8_t>(16, 1)), std::nullopt, true, true},
      {"forty_octets", cookieOption(std::vector<uint8_t>(40, 1)), std::nullopt, true, true},
      {"twentyfive_octets", cookieOption(std::vector<uint8_t>(25, 1)), std::nullopt, true, true},
      {"zero_octets", cookieOption({}), Error::MalformedEdns, false, false},
      {"seven_octets", cookieOption(std::vector<uint8_t>(7, 1)), Error::MalformedEdns, false,
       false},
      {"nine_octets", cookieOption(std::vector<uint8_t>(9, 1)), Error::MalformedEdns, false, false},
      {"fifteen_octets", cookieOption(std::vector<uint8_t>(15, 1)), Error::MalformedEdns, false,
       false},
      {"fortyone_octets", cookieOption(std::vector<uint8_t>(41, 1)), Error::MalformedEdns, false,
       false},
      {"header_cut_short", {0x00, 0x08, 0x00}, Error::MalformedEdns, false, false},
      {"data_runs_past_end", {0x00, 0x0a, 0x00, 0x08, 1, 2, 3}, Error::MalformedEdns, false, false},
      // Only the first COOKIE option is read: a valid one followed by garbage.
      {"first_cookie_decides",
       test_support::cat({cookieOption(kClientCookie), cookieOption(std::vector<uint8_t>(3, 0))}),
       std::nullopt, true, false},
      // A broken option before the cookie is still malformed.
      {"broken_option_before_cookie",
       test_support::cat({test_support::hex("0008 0010"), cookieOption(kClientCookie)}),
       Error::MalformedEdns, false, false},
  };
}

class CookieClient : public testing::Test {
 protected:
  cookie::Secret secret = secretOf(kSecretHex);
  sockaddr_storage client = v4("192.0.2.1");
};

class CookieEvaluate : public CookieClient, public testing::WithParamInterface<EvaluateCase> {};

TEST_P(CookieEvaluate, OptionLengthsAndValidity) {
  const EvaluateCase& c = GetParam();
  auto r = cookie::evaluate(secret, c.options, sa(client));
  if (c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.error);
    return;
  }
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->has_value(), c.present);
  if (!c.present) return;
  EXPECT_EQ((*r)->invalid_server_cookie, c.invalid);
  // The returned option carries the client cookie and the server cookie
  // for this client (pinned for the known client cookie).
  std::vector<uint8_t> client_part(c.options.begin() + 4, c.options.begin() + 12);
  EXPECT_TRUE(std::equal(client_part.begin(), client_part.end(), (*r)->option_data.begin()));
  if (client_part == kClientCookie) {
    EXPECT_TRUE(
        std::equal(kServerCookie.begin(), kServerCookie.end(), (*r)->option_data.begin() + 8));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CookieEvaluate, testing::ValuesIn(evaluateCases()),
                         test_support::CaseName());

TEST_F(CookieClient, CookieFromAnotherAddressIsInvalid) {
  const auto full = test_support::cat({kClientCookie, kServerCookie});
  auto other = v4("192.0.2.2");
  auto r = cookie::evaluate(secret, cookieOption(full), sa(other));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->invalid_server_cookie);
  // Same address, other port: still valid.
  auto same = v4("192.0.2.1", 40000);
  r = cookie::evaluate(secret, cookieOption(full), sa(same));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->invalid_server_cookie);
}

}  // namespace
