#include "dnssec/trust_anchor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "constants.h"
#include "dnssec/canonical.h"
#include "dnssec/crypto.h"
#include "dnssec/keytag.h"

// The record of the build's key file: flags, protocol, algorithm and the
// key in base64 (cmake/TrustAnchor.cmake writes it).
#include "dnssec/trust_anchor_key.inc"

namespace dnssec::trust_anchor {

namespace {

constexpr int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr size_t decodedSize(std::string_view text) {
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return text.size() / 4 * 3 - pad;
}

constexpr bool wellFormed(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  if (data + 2 < text.size()) return false;
  for (size_t i = 0; i < data; ++i) {
    if (base64Value(text[i]) < 0) return false;
  }
  return true;
}

template <size_t N>
constexpr std::array<uint8_t, N> decode(std::string_view text) {
  std::array<uint8_t, N> out{};
  uint32_t bits = 0;
  int have = 0;
  size_t at = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(base64Value(c));
    have += 6;
    if (have >= 8) {
      have -= 8;
      if (at < N) out[at++] = static_cast<uint8_t>(bits >> have);
    }
  }
  return out;
}

constexpr std::string_view kKeyText = compiled::public_key_base64;
static_assert(wellFormed(kKeyText), "the trust anchor's public key is not base64");
constexpr auto kRootKey = decode<decodedSize(kKeyText)>(kKeyText);

constexpr size_t max_digested_key = 1020;

}  // namespace

constinit const DNSKEY ROOT_KSK_2024{
    compiled::flags, compiled::protocol, compiled::algorithm,
    Octets(kRootKey.data(), kRootKey.size()), {}};

std::optional<std::vector<uint8_t>> computeDNSKEYDigest(const DnsName& owner, const DNSKEY& key,
                                                        uint8_t digest_type) noexcept {
  if (key.public_key.size() > max_digested_key) return std::nullopt;
  crypto::DigestKind kind;
  switch (digest_type) {
    case static_cast<uint8_t>(DigestType::sha1): kind = crypto::DigestKind::sha1; break;
    case static_cast<uint8_t>(DigestType::sha256): kind = crypto::DigestKind::sha256; break;
    case static_cast<uint8_t>(DigestType::sha384): kind = crypto::DigestKind::sha384; break;
    default: return std::nullopt;
  }
  auto state = crypto::Digest::start(kind);
  if (!state) return std::nullopt;
  state->update(canonical::canonicalName(owner).wireBytes());
  const uint8_t head[4] = {static_cast<uint8_t>(key.flags >> 8), static_cast<uint8_t>(key.flags),
                           key.protocol, key.algorithm};
  state->update(head);
  state->update(key.public_key);
  auto out = state->finish();
  if (!out) return std::nullopt;
  return std::move(*out);
}

bool validateDS(const DS& ds, const DNSKEY& key, const DnsName& owner) noexcept {
  constexpr uint16_t zone_key_flag = 256;
  if (key.protocol != 3 || (key.flags & zone_key_flag) == 0) return false;
  if (keytag::computeKeytag(key) != ds.keytag || key.algorithm != ds.algorithm) return false;
  const auto length = digest_type::digestLength(ds.digest_type);
  if (!length || *length != ds.digest.size()) return false;
  const auto digest = computeDNSKEYDigest(owner, key, ds.digest_type);
  return digest && std::ranges::equal(*digest, ds.digest);
}

}  // namespace dnssec::trust_anchor

const DNSKEY* TrustAnchorStore::trustedKey(const DnsName& zone) const noexcept {
  if (auto it = anchors.find(zone.hash()); it != anchors.end()) return &it->second;
  if (zone.isRoot()) return &root_ksk;
  return nullptr;
}
