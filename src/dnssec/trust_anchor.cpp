/*
 * Supplies the root key compiled in from base64 text, checks DS records against DNSKEYs, and reads
 * trust anchors written as zone-file DNSKEY records. The base64 helpers are constexpr, so the same
 * code decodes the built-in key at compile time and anchor files at run time. parseTrustAnchors
 * splits text into fields, joins lines inside parentheses into one record, parses it with
 * parseRecord and keeps or sets it aside by unusableBecause, reporting problems through
 * FileProblem.
 */
#include "dnssec/trust_anchor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "constants.h"
#include "dnssec/canonical.h"
#include "dnssec/crypto.h"
#include "dnssec/keytag.h"
#include "file_read.h"

// The record of the build's key file: flags, protocol, algorithm and the
// key in base64 (cmake/TrustAnchor.cmake writes it).
#include "dnssec/trust_anchor_key.inc"

namespace dnssec::trust_anchor {

namespace {

// Maps a character of the standard base64 alphabet to its 6-bit value; '=' and anything else give
// -1.
constexpr int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Octets the text decodes to, assuming wellFormed: each four characters give three, less one per
// trailing '=', so "AQ==" gives 4 / 4 * 3 - 2 = 1.
constexpr size_t decodedSize(std::string_view text) {
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return text.size() / 4 * 3 - pad;
}

constexpr bool wellFormed(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  // More than two trailing '=' fail here, as in "A===" where 1 + 2 < 4; an '=' before the padding
  // fails the alphabet test below.
  if (data + 2 < text.size()) return false;
  for (size_t i = 0; i < data; ++i) {
    if (base64Value(text[i]) < 0) return false;
  }
  return true;
}

// Writes at most `n` decoded octets of well-formed text to `out`.
constexpr void decodeInto(std::string_view text, uint8_t* out, size_t n) {
  // Only the lowest 14 bits of bits matter; older bits shift out of the unsigned value. Leftover
  // bits short of an octet, like the four from "AQ==", are dropped.
  uint32_t bits = 0;
  int have = 0;
  size_t at = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(base64Value(c));
    have += 6;
    if (have >= 8) {
      have -= 8;
      if (at < n) out[at++] = static_cast<uint8_t>(bits >> have);
    }
  }
}

template <size_t N>
constexpr std::array<uint8_t, N> decode(std::string_view text) {
  std::array<uint8_t, N> out{};
  decodeInto(text, out.data(), N);
  return out;
}

constexpr std::string_view kKeyText = compiled::public_key_base64;
// A malformed key text in the generated include fails the build rather than yielding a wrong key
// at run time.
static_assert(wellFormed(kKeyText), "the trust anchor's public key is not base64");
constexpr auto kRootKey = decode<decodedSize(kKeyText)>(kKeyText);

constexpr size_t max_digested_key = 1020;

}  // namespace

// The key octets are a view into kRootKey, which has static storage, so the view never dangles.
constinit const DNSKEY ROOT_KSK_2024{compiled::flags,
                                     compiled::protocol,
                                     compiled::algorithm,
                                     OctetView(kRootKey.data(), kRootKey.size()),
                                     {}};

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
  // The hashed input is the canonical owner name in wire form, then the DNSKEY RDATA with flags
  // big-endian; a failed update surfaces in finish as nullopt.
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
  // Cheap tests come first: protocol 3 and the zone-key flag 0x0100, then key tag and algorithm,
  // then the digest length for the type, and only then is the key hashed.
  if (key.protocol != 3 || (key.flags & zone_key_flag) == 0) return false;
  if (keytag::computeKeytag(key) != ds.keytag || key.algorithm != ds.algorithm) return false;
  const auto length = digest_type::digestLength(ds.digest_type);
  if (!length || *length != ds.digest.size()) return false;
  const auto digest = computeDNSKEYDigest(owner, key, ds.digest_type);
  return digest && std::ranges::equal(*digest, ds.digest);
}

namespace {

bool caseEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<uint32_t> decimal(std::string_view text, uint32_t max) noexcept {
  // Ten digits at most keep v below 10^10, within uint64_t; signs and empty text are rejected, and
  // "65536" against 0xFFFF fails.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// One record's fields, without parentheses and comments, and the line it
// starts on.
struct RecordText {
  std::vector<std::string_view> fields;
  size_t line = 0;
};

Result<DNSKEY> parseRecord(const RecordText& record, std::string_view& reason) {
  const auto& f = record.fields;
  size_t at = 0;
  // The owner must be exactly "."; any other owner makes the record invalid.
  if (f.size() < 6 || f[at++] != ".") return Error::InvalidTrustAnchor;
  // A numeric second field is taken as a TTL, skipped and otherwise ignored.
  if (decimal(f[at], UINT32_MAX)) ++at;
  if (f.size() > at + 1 && caseEqual(f[at], "IN") && caseEqual(f[at + 1], "DS")) {
    reason = "a DS record; only the DNSKEY form of a key is read";
    return Error::InvalidTrustAnchor;
  }
  if (f.size() < at + 5 || !caseEqual(f[at], "IN") || !caseEqual(f[at + 1], "DNSKEY")) {
    return Error::InvalidTrustAnchor;
  }
  const auto flags = decimal(f[at + 2], 0xFFFF);
  const auto protocol = decimal(f[at + 3], 0xFF);
  const auto algorithm = decimal(f[at + 4], 0xFF);
  if (!flags || !protocol || !algorithm) return Error::InvalidTrustAnchor;
  std::string key_text;
  // The key may be split across fields by whitespace or by lines inside parentheses, so the
  // remaining fields are joined before decoding.
  for (size_t i = at + 5; i < f.size(); ++i) key_text.append(f[i]);
  if (key_text.empty() || !wellFormed(key_text)) return Error::InvalidTrustAnchor;
  std::vector<uint8_t> key(decodedSize(key_text));
  decodeInto(key_text, key.data(), key.size());
  // view borrows the local key buffer, which ends with this function, so view itself is not
  // returned.
  const DNSKEY view{static_cast<uint16_t>(*flags),
                    static_cast<uint8_t>(*protocol),
                    static_cast<uint8_t>(*algorithm),
                    OctetView(key.data(), key.size()),
                    {}};
  return view.copyOwned();
}

// Why the key can never validate anything; empty when it can.
std::string unusableBecause(const DNSKEY& key) {
  constexpr uint16_t zone_key_flag = 0x0100;
  constexpr uint16_t revoke_flag = 0x0080;
  // Tests run in this order and the first match is reported; flags 257 pass both flag tests, while
  // 385 has the revoke bit set.
  if ((key.flags & revoke_flag) != 0) return "has the revoke bit set";
  if ((key.flags & zone_key_flag) == 0) return "lacks the zone-key flag";
  if (key.protocol != 3) return "has protocol " + std::to_string(key.protocol) + ", not 3";
  if (!dnssec_algorithm::isSupported(key.algorithm)) {
    return "has algorithm " + std::to_string(key.algorithm) + ", which cannot be verified here";
  }
  return {};
}

}  // namespace

Result<std::vector<DNSKEY>> parseTrustAnchors(std::string_view text, FileProblem& problem) {
  try {
    std::vector<DNSKEY> keys;
    // Counts every record that parsed, kept or set aside, so the two empty-result errors below can
    // be told apart.
    size_t read = 0;
    RecordText record;
    int open = 0;
    size_t line_number = 0;
    auto finish = [&]() -> Status {
      if (record.fields.empty()) return {};
      std::string_view reason;
      auto key = parseRecord(record, reason);
      if (!key) {
        problem.error = key.error();
        problem.line = record.line;
        problem.reason = reason;
        return key.error();
      }
      ++read;
      // An unusable key does not stop the read: its line, key tag and reason are recorded and
      // parsing goes on.
      if (std::string why = unusableBecause(*key); !why.empty()) {
        problem.set_aside.push_back({record.line, keytag::computeKeytag(*key), std::move(why)});
      } else {
        keys.push_back(std::move(*key));
      }
      record = {};
      return {};
    };
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      ++line_number;
      line = line.substr(0, line.find(';'));
      size_t i = 0;
      while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
          ++i;
        } else if (c == '(' || c == ')') {
          open += c == '(' ? 1 : -1;
          if (open < 0) {
            problem.error = Error::InvalidTrustAnchor;
            problem.line = line_number;
            return Error::InvalidTrustAnchor;
          }
          ++i;
        } else {
          size_t j = i;
          while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' &&
                 line[j] != '(' && line[j] != ')') {
            ++j;
          }
          // A record is reported at the line its first field is on, even when parentheses carry it
          // over several lines.
          if (record.fields.empty()) record.line = line_number;
          record.fields.push_back(line.substr(i, j - i));
          i = j;
        }
      }
      // A record ends only at the end of a line where parentheses balance.
      if (open == 0) DNS_TRY(finish());
    }
    // Parentheses still open at the end of the text fail at the unfinished record's first line.
    if (open != 0) {
      problem.error = Error::InvalidTrustAnchor;
      problem.line = record.line;
      return Error::InvalidTrustAnchor;
    }
    if (read == 0) {
      problem.error = Error::InvalidTrustAnchor;
      problem.line = line_number == 0 ? 1 : line_number;
      return Error::InvalidTrustAnchor;
    }
    if (keys.empty()) {
      problem.error = Error::InvalidTrustAnchor;
      // Every record was set aside; set_aside holds why each key was dropped.
      problem.line = 0;
      problem.reason = "no usable key is left";
      return Error::InvalidTrustAnchor;
    }
    return keys;
  } catch (const std::bad_alloc&) {
    problem.error = Error::OutOfMemory;
    problem.line = 0;
    return Error::OutOfMemory;
  }
}

Result<std::vector<DNSKEY>> readTrustAnchorFile(const std::string& path, FileProblem& problem) {
  constexpr size_t max_anchor_file = size_t{64} * 1024;
  auto text = file_read::readWhole(path, max_anchor_file);
  if (!text) {
    problem.error = text.error();
    problem.line = 0;
    return text.error();
  }
  return parseTrustAnchors(*text, problem);
}

}  // namespace dnssec::trust_anchor

std::span<const DNSKEY> TrustAnchorStore::trustedKeys(const DnsName& zone) const noexcept {
  // A zone found in anchors yields its one mapped key; the root falls back to root_keys only when
  // anchors has no root entry, and other zones get an empty span.
  if (auto it = anchors.find(zone); it != anchors.end()) return {&it->second, 1};
  if (zone.isRoot()) return root_keys;
  return {};
}
