// The server cookie of one query: the HMAC alone, and the walk of a query's
// OPT options around it (a client cookie with a matching server cookie).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "cookie.h"

namespace {

// Parses the hex secret and aborts if it does not parse, then moves the secret out.
cookie::Secret benchSecret() {
  auto s = cookie::Secret::fromHex("0123456789abcdef0011223344556677");
  if (!s) std::abort();
  return std::move(*s);
}

// Builds an IPv4 client address with the port and address in network byte order. The
// zero-initialised storage leaves every other field zero.
sockaddr_storage clientV4() {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(5300);
  inet_pton(AF_INET, "192.0.2.200", &in.sin_addr);
  return ss;
}

void BM_CookieServerDigest(benchmark::State& state) {
  const auto secret = benchSecret();
  const auto client = clientV4();
  // The address octets are computed once, outside the loop, so only the digest is timed.
  const auto address = cookie::addressBytes(reinterpret_cast<const sockaddr&>(client));
  std::array<uint8_t, cookie::client_cookie_size> client_cookie{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    // Each iteration digests a different client cookie. The octet wraps from 255 to 0.
    ++client_cookie[7];
    auto d = cookie::serverCookieDigest(secret, address, client_cookie);
    if (!d) std::abort();
    benchmark::DoNotOptimize(*d);
  }
}
BENCHMARK(BM_CookieServerDigest);

// A 24-octet COOKIE option whose server cookie verifies.
void BM_CookieEvaluateValid(benchmark::State& state) {
  const auto secret = benchSecret();
  const auto client = clientV4();
  const auto& sa = reinterpret_cast<const sockaddr&>(client);
  const std::array<uint8_t, cookie::client_cookie_size> client_cookie{1, 2, 3, 4, 5, 6, 7, 8};
  const auto server = cookie::serverCookieDigest(secret, cookie::addressBytes(sa), client_cookie);
  if (!server) std::abort();
  // Option code 10 and length 24, both big-endian. The client cookie follows, then the digest as
  // the server cookie.
  std::vector<uint8_t> options{0, 10, 0, 24};
  options.insert(options.end(), client_cookie.begin(), client_cookie.end());
  options.insert(options.end(), server->begin(), server->end());
  for (auto _ : state) {
    auto ev = cookie::evaluate(secret, options, sa);
    // Aborts unless evaluate succeeded, found a cookie, and did not flag the server cookie as
    // invalid.
    if (!ev || !*ev || (*ev)->invalid_server_cookie) std::abort();
    benchmark::DoNotOptimize(**ev);
  }
}
BENCHMARK(BM_CookieEvaluateValid);

}  // namespace
