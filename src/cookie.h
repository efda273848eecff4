#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

// DNS cookies (RFC 7873): the server cookie is the first 16 octets of
// HMAC-SHA256 keyed by the operator's secret over the client's address octets
// (4 for IPv4, 16 for IPv6; the port takes no part) followed by the 8-octet
// client cookie. Everything here is pure; the query engine applies the outcome.
namespace cookie {

inline constexpr size_t client_cookie_size = 8;
inline constexpr size_t server_cookie_size = 16;
// A COOKIE option with a server cookie is 16 to 40 octets long.
inline constexpr size_t min_option_with_server_cookie = 16;
inline constexpr size_t max_option_size = 40;
inline constexpr size_t option_data_size = client_cookie_size + server_cookie_size;
inline constexpr size_t min_secret_size = 8;

// The cookie secret. Never printed; its octets, and the SHA-256 states keyed
// by it, are wiped when it is freed. Move-only so that exactly one copy of the
// key exists.
class Secret {
 public:
  // Hexadecimal text, at least 16 characters and an even number of them, read
  // pair by pair into octets. Fails with InvalidCookieSecretHex; OpenSSLError
  // when the keyed states cannot be prepared.
  static Result<Secret> fromHex(std::string_view text);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

  // SHA-256 after the HMAC's first block (key XOR ipad) and after the
  // second's (key XOR opad): each HMAC starts from copies of these instead of
  // hashing the key again. Read-only after construction, so shared by all
  // threads; null once moved from.
  const EVP_MD_CTX* innerState() const { return inner_.get(); }
  const EVP_MD_CTX* outerState() const { return outer_.get(); }

 private:
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept;
  };
  using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

  Secret(std::unique_ptr<uint8_t[]> data, size_t size) : data_(std::move(data)), size_(size) {}
  // Computes the two keyed states from the key.
  Status prepare();
  void wipe() noexcept;

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  MdCtx inner_;
  MdCtx outer_;
};

// Why Secret::fromHex would refuse `text`, for the operator (its length, or
// where a character is not hexadecimal; never the text itself); empty when
// the text reads.
std::string secretHexProblem(std::string_view text);

// Outcome of checking one query's COOKIE option. `option_data` is exactly the
// data of the COOKIE option to send back: the client cookie, then the server
// cookie computed for this client.
struct Evaluation {
  bool invalid_server_cookie = false;
  std::array<uint8_t, option_data_size> option_data{};
};

using ServerCookie = std::array<uint8_t, server_cookie_size>;

// The client's address octets: 4 for AF_INET, 16 for AF_INET6, none otherwise.
std::span<const uint8_t> addressBytes(const sockaddr& client);

// First 16 octets of HMAC-SHA256(secret, address || client cookie), from the
// secret's keyed states and a digest context kept per thread (which holds
// nothing keyed between calls). Fails with OpenSSLError when the library
// cannot compute it.
Result<ServerCookie> serverCookieDigest(const Secret& secret, std::span<const uint8_t> address,
                                        std::span<const uint8_t, client_cookie_size> client_cookie);

// Constant-time comparison of a received server cookie with the computed one.
bool eqlPrefix(std::span<const uint8_t> received, const ServerCookie& computed);

// Walks the OPT option octets. The first COOKIE option decides: none when
// there is no COOKIE option; MalformedEdns for a broken option list or a
// COOKIE option whose length is not 8 or 16..40. A 24-octet option whose
// server cookie matches, or an 8-octet option, is valid; any other length is
// an invalid server cookie.
Result<std::optional<Evaluation>> evaluate(const Secret& secret, std::span<const uint8_t> options,
                                           const sockaddr& client);

}  // namespace cookie
