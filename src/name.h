#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "result.h"

namespace name {

inline constexpr size_t max_label_length = 63;
inline constexpr size_t max_name_length = 255;
// Most compression pointers followed while decoding one name.
inline constexpr size_t max_compression_depth = 16;

// Folds ASCII A-Z to a-z; every other octet is itself.
constexpr uint8_t dnsToLower(uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c | 0x20) : c;
}

}  // namespace name

// A domain name by value in uncompressed wire form: labels of 1..63 octets,
// then the root's zero octet. `len` 0 is "no name"; the root has `len` 1.
// Only the first `len` octets of `storage` mean anything (chopOff leaves
// stale octets behind), so nothing may compare or hash the raw array.
// Case is kept; eql, isPartOf and hash fold ASCII letters only.
struct DnsName {
  std::array<uint8_t, name::max_name_length> storage{};
  uint8_t len = 0;

  // The decoded name and the octets it occupies at the offset it was read from.
  struct FromPacketResult;

  static DnsName root() noexcept {
    DnsName n;
    n.len = 1;
    return n;
  }

  // Dotted text to wire form; no escapes, the trailing dot is optional, ""
  // and "." are the root. InvalidName, LabelTooLong, NameTooLong.
  static Result<DnsName> fromStr(std::string_view text) noexcept;

  // Decodes a possibly compressed name at `offset`. Pointers must point
  // strictly backwards and not below `min_offset`; at most 16 are followed.
  // PacketTooShort, InvalidLabelType, InvalidCompressionPointer,
  // CompressionLoop, NameTooLong.
  static Result<FromPacketResult> fromPacket(std::span<const uint8_t> packet, size_t offset,
                                             size_t min_offset) noexcept;
  // The same decoding straight into `out` (no copy of the name); returns the
  // consumed count. Octets of `out` beyond the decoded name are left as they
  // were (zero when `out` is fresh). On failure `out` holds no meaningful name.
  static Result<size_t> fromPacketInto(std::span<const uint8_t> packet, size_t offset,
                                       size_t min_offset, DnsName& out) noexcept;

  // Dotted text with a final dot ("." for the root, "" for the empty name)
  // written into `buf` (256 octets always suffice); BufferTooSmall otherwise.
  Result<std::string_view> toStr(std::span<char> buf) const noexcept;

  bool eql(const DnsName& other) const noexcept;
  friend bool operator==(const DnsName& a, const DnsName& b) noexcept { return a.eql(b); }

  // True when this name equals `parent` or lies below it, label-aligned.
  bool isPartOf(const DnsName& parent) const noexcept;

  // SipHash-1-3 of the case-folded wire form under the process's secret key,
  // so that nobody outside can make names that share a hash; equal for names
  // eql finds equal, 0 for the empty name.
  uint64_t hash() const noexcept;

  std::span<const uint8_t> wireBytes() const noexcept { return {storage.data(), len}; }
  bool isEmpty() const noexcept { return len == 0; }
  bool isRoot() const noexcept { return len == 1 && storage[0] == 0; }

  // Removes the first label; false (and no change) for the root or empty name.
  bool chopOff() noexcept;
  void makeLowerCase() noexcept;

  // Adds `label` as the new last label, before the root label.
  // InvalidName (empty label), LabelTooLong, NameTooLong; unchanged on failure.
  Status appendRawLabel(std::span<const uint8_t> label) noexcept;
};

struct DnsName::FromPacketResult {
  DnsName name;
  size_t consumed;
};
