/*
 * Computes and checks DNS server cookies. Secret::fromHex reads the operator's hex text into
 * octets, and prepare precomputes two SHA-256 states already keyed with the HMAC pads.
 * serverCookieDigest copies those states into a per-thread context to finish each HMAC over the
 * client address and client cookie. evaluate walks a query's EDNS options and stops at the first
 * COOKIE option. It computes the cookie this client should hold and compares it in constant time
 * with the one received. Key octets, padded key blocks and intermediate digests are cleansed with
 * OPENSSL_cleanse once they have been used.
 */
#include "cookie.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <string>

#include "ascii.h"
#include "edns.h"

namespace cookie {

namespace {

// One pair of characters as the shared base-16 reader takes it: two digits;
// a plus sign and one digit; or a minus sign and the digit zero (reading 0).
std::optional<uint8_t> readPair(char a, char b) {
  // The second character is read first because every accepted form ends in a hex digit; the first
  // character then picks the form. For example "a3" gives 10*16+3 = 163, "+7" gives 7 and "-0"
  // gives 0, while "-5" is refused.
  int low = ascii::hexValue(b);
  if (low < 0) return std::nullopt;
  if (a == '+') return static_cast<uint8_t>(low);
  if (a == '-') {
    if (low != 0) return std::nullopt;
    return uint8_t{0};
  }
  int high = ascii::hexValue(a);
  if (high < 0) return std::nullopt;
  return static_cast<uint8_t>(high * 16 + low);
}

// Big-endian: octets 0x01 0x02 at `at` give 258. The caller has already checked that both octets
// are in range.
uint16_t readU16(std::span<const uint8_t> s, size_t at) {
  return static_cast<uint16_t>((s[at] << 8) | s[at + 1]);
}

}  // namespace

// Applies the same rules as fromHex, checking length first, then parity, then each pair, and
// reports the first rule broken. Positions are 1-based, so a bad third pair reports characters 5
// and 6.
std::string secretHexProblem(std::string_view text) {
  const size_t n = text.size();
  if (n < 2 * min_secret_size) {
    return "must be at least " + std::to_string(2 * min_secret_size) + " hexadecimal digits, not " +
           std::to_string(n);
  }
  if (n % 2 != 0) return "must be an even number of hexadecimal digits, not " + std::to_string(n);
  for (size_t i = 0; i < n; i += 2) {
    // The characters themselves are part of the secret: only where they stand.
    if (!readPair(text[i], text[i + 1])) {
      return "must be hexadecimal digits: characters " + std::to_string(i + 1) + " and " +
             std::to_string(i + 2) + " are not";
    }
  }
  return {};
}

// The Secret wraps the buffer before any pair is read, so on an early return its destructor
// cleanses the octets already written. For example, 32 hex characters give a 16-octet secret.
Result<Secret> Secret::fromHex(std::string_view text) {
  if (text.size() < 2 * min_secret_size || text.size() % 2 != 0)
    return Error::InvalidCookieSecretHex;
  size_t size = text.size() / 2;
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
  if (!data) return Error::OutOfMemory;
  Secret secret(std::move(data), size);
  for (size_t i = 0; i < size; ++i) {
    auto octet = readPair(text[2 * i], text[2 * i + 1]);
    if (!octet) return Error::InvalidCookieSecretHex;  // the partial secret is wiped
    secret.data_[i] = *octet;
  }
  DNS_TRY(secret.prepare());
  return secret;
}

// The provider frees a digest state with OPENSSL_clear_free, so this wipes it.
void Secret::MdCtxFree::operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

// Hashing the two padded key blocks once here lets every cookie skip one block per hash. Both
// contexts are stored only when every step succeeded, and the stack copies of key and pad are
// cleansed on success and failure alike. A 100-octet key is first hashed to 32 octets, then
// zero-padded to 64.
Status Secret::prepare() {
  constexpr size_t kBlock = 64;  // SHA-256's block size
  // RFC 2104: a key longer than a block is hashed first; the key is then
  // zero-padded to a block.
  uint8_t key[kBlock] = {};
  uint8_t pad[kBlock];
  bool ok = true;
  if (size_ > kBlock) {
    unsigned len = 0;
    ok = EVP_Digest(data_.get(), size_, key, &len, EVP_sha256(), nullptr) == 1;
  } else {
    std::memcpy(key, data_.get(), size_);
  }
  MdCtx inner(EVP_MD_CTX_new());
  MdCtx outer(EVP_MD_CTX_new());
  ok = ok && inner && outer;
  if (ok) {
    for (size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
    ok = EVP_DigestInit_ex2(inner.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(inner.get(), pad, kBlock) == 1;
  }
  if (ok) {
    for (size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
    ok = EVP_DigestInit_ex2(outer.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(outer.get(), pad, kBlock) == 1;
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) return Error::OpenSSLError;
  inner_ = std::move(inner);
  outer_ = std::move(outer);
  return {};
}

// The source's size is zeroed so that its own later wipe has nothing to cleanse, its buffer having
// moved here.
Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)),
      size_(other.size_),
      inner_(std::move(other.inner_)),
      outer_(std::move(other.outer_)) {
  other.size_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // The key this object held is cleansed before it is replaced, so the old secret does not
    // linger in freed memory.
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    inner_ = std::move(other.inner_);
    outer_ = std::move(other.outer_);
    other.size_ = 0;
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept {
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
  inner_.reset();
  outer_.reset();
}

// The view points into `client` itself, so it stays valid only as long as that address does. For
// any other family the view is empty, and the HMAC message is then just the client cookie.
std::span<const uint8_t> addressBytes(const sockaddr& client) {
  if (client.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(client);
    return {reinterpret_cast<const uint8_t*>(&in.sin_addr), 4};
  }
  if (client.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(client);
    return {reinterpret_cast<const uint8_t*>(&in6.sin6_addr), 16};
  }
  return {};
}

namespace {

// The digest context each serving thread computes its HMACs in, made on the
// thread's first cookie and reset after every use: between queries it holds
// no state derived from the key.
EVP_MD_CTX* threadDigestContext() {
  // Allocated on the thread's first call and freed when the thread exits. The pointer is null if
  // allocation failed, which serverCookieDigest checks.
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

}  // namespace

Result<ServerCookie> serverCookieDigest(
    const Secret& secret, std::span<const uint8_t> address,
    std::span<const uint8_t, client_cookie_size> client_cookie) {
  uint8_t message[16 + client_cookie_size];
  // 16 octets is the IPv6 address size, the most that fits before the client cookie in the
  // 24-octet message.
  if (address.size() > 16) return Error::InvalidArgs;
  std::memcpy(message, address.data(), address.size());
  std::memcpy(message + address.size(), client_cookie.data(), client_cookie_size);
  EVP_MD_CTX* ctx = threadDigestContext();
  if (ctx == nullptr || secret.innerState() == nullptr) return Error::OpenSSLError;

  // HMAC = H(key XOR opad || H(key XOR ipad || message)), each hash resumed
  // from the secret's state after its first block.
  uint8_t inner[EVP_MAX_MD_SIZE];
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned inner_len = 0;
  unsigned mac_len = 0;
  // Each step runs only if the previous one succeeded. The context is reset afterwards whatever
  // the outcome, so no keyed state outlives the call.
  const bool ok = EVP_MD_CTX_copy_ex(ctx, secret.innerState()) == 1 &&
                  EVP_DigestUpdate(ctx, message, address.size() + client_cookie_size) == 1 &&
                  EVP_DigestFinal_ex(ctx, inner, &inner_len) == 1 &&
                  EVP_MD_CTX_copy_ex(ctx, secret.outerState()) == 1 &&
                  EVP_DigestUpdate(ctx, inner, inner_len) == 1 &&
                  EVP_DigestFinal_ex(ctx, mac, &mac_len) == 1;
  EVP_MD_CTX_reset(ctx);
  ServerCookie out{};
  // SHA-256 yields 32 octets; only the first 16 become the server cookie, and `out` is filled only
  // on success.
  if (ok && mac_len >= server_cookie_size) std::memcpy(out.data(), mac, server_cookie_size);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(mac, sizeof mac);
  if (!ok || mac_len < server_cookie_size) return Error::OpenSSLError;
  return out;
}

bool eqlPrefix(std::span<const uint8_t> received, const ServerCookie& computed) {
  // A received server cookie of any length other than 16 never matches.
  if (received.size() != computed.size()) return false;
  return CRYPTO_memcmp(received.data(), computed.data(), computed.size()) == 0;
}

Result<std::optional<Evaluation>> evaluate(const Secret& secret, std::span<const uint8_t> options,
                                           const sockaddr& client) {
  size_t offset = 0;
  // Each option is a 2-octet code, a 2-octet length and that many data octets. For 00 0A 00 08
  // followed by eight octets, the code is 10, the length is 8, and offset advances by 12. Options
  // before the first COOKIE option are skipped, and those after it are never examined.
  while (offset < options.size()) {
    if (options.size() - offset < 4) return Error::MalformedEdns;
    const uint16_t code = readU16(options, offset);
    const size_t length = readU16(options, offset + 2);
    const size_t data_at = offset + 4;
    if (length > options.size() - data_at) return Error::MalformedEdns;
    offset = data_at + length;
    if (code != edns::cookie_option_code) continue;

    // Lengths 9 to 15 and lengths above 40 are malformed. Lengths 16 to 40 other than 24 pass here
    // but are marked as an invalid server cookie below.
    if (length != client_cookie_size &&
        (length < min_option_with_server_cookie || length > max_option_size)) {
      return Error::MalformedEdns;
    }
    const auto data = options.subspan(data_at, length);
    const auto client_cookie = data.first<client_cookie_size>();
    // The digest is computed even for a lone client cookie, so the reply always carries this
    // server's cookie for the client.
    auto digest = serverCookieDigest(secret, addressBytes(client), client_cookie);
    if (!digest) return digest.error();

    Evaluation ev;
    if (length == client_cookie_size) {
      ev.invalid_server_cookie = false;
    } else if (length == option_data_size) {
      ev.invalid_server_cookie = !eqlPrefix(data.subspan(client_cookie_size), *digest);
    } else {
      ev.invalid_server_cookie = true;
    }
    std::memcpy(ev.option_data.data(), client_cookie.data(), client_cookie_size);
    std::memcpy(ev.option_data.data() + client_cookie_size, digest->data(), server_cookie_size);
    return std::optional<Evaluation>(ev);
  }
  return std::optional<Evaluation>();
}

}  // namespace cookie
