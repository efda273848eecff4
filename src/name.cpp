/*
 * Converts domain names between dotted text, packet wire form and the fixed DnsName buffer, and
 * compares, hashes and edits them in place. Every operation reads only the first len octets of
 * storage: length-prefixed labels ending in a zero octet. fromStr and fromPacketInto build that
 * chain and check the 63-octet label limit and the 255-octet name limit as they write. chopOff and
 * appendRawLabel keep the final zero and len in step. eql, isPartOf and hash fold only ASCII
 * letters; length octets are at most 63, below 'A', so folding never changes them.
 */
#include "name.h"

#include <cstring>

#include "siphash.h"

// An empty label fails with InvalidName: a dot at the start, as in ".a", or a dot straight after
// another, as in "a..b".
Result<DnsName> DnsName::fromStr(std::string_view text) noexcept {
  if (text.empty() || text == ".") return root();
  DnsName n;
  size_t w = 0;  // wire octets written so far, before the final zero
  size_t start = 0;
  auto append = [&](size_t from, size_t to) -> Status {
    size_t l = to - from;
    if (l > name::max_label_length) return Error::LabelTooLong;
    // The check counts the length octet and the label text; the closing zero octet is checked
    // once, after the loop.
    if (w + 1 + l > name::max_name_length) return Error::NameTooLong;
    n.storage[w] = static_cast<uint8_t>(l);
    std::memcpy(n.storage.data() + w + 1, text.data() + from, l);
    w += 1 + l;
    return {};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '.') continue;
    if (i == start) return Error::InvalidName;
    DNS_TRY(append(start, i));
    start = i + 1;
  }
  // A trailing dot leaves start equal to the size, so no empty last label is added. "com." and
  // "com" both give 03 'c' 'o' 'm' 00, with len 5.
  if (start < text.size()) DNS_TRY(append(start, text.size()));
  // The 255-octet budget includes the root's zero octet.
  if (w + 1 > name::max_name_length) return Error::NameTooLong;
  n.storage[w] = 0;
  n.len = static_cast<uint8_t>(w + 1);
  return n;
}

Result<DnsName::FromPacketResult> DnsName::fromPacket(std::span<const uint8_t> packet,
                                                      size_t offset, size_t min_offset) noexcept {
  FromPacketResult out{DnsName{}, 0};
  auto consumed = fromPacketInto(packet, offset, min_offset, out.name);
  if (!consumed) return consumed.error();
  out.consumed = *consumed;
  return out;
}

Result<size_t> DnsName::fromPacketInto(std::span<const uint8_t> packet, size_t offset,
                                       size_t min_offset, DnsName& out) noexcept {
  const uint8_t* const p = packet.data();
  const size_t size = packet.size();
  uint8_t* const dst = out.storage.data();
  // consumed is fixed at the first pointer, its two octets included, and is not updated after a
  // jump. It counts only the octets the name takes up at `offset`.
  size_t consumed = 0;
  size_t c = offset;
  size_t w = 0;
  size_t pointers = 0;
  bool jumped = false;
  for (;;) {
    if (c >= size) return Error::PacketTooShort;
    const uint8_t b = p[c];
    const uint8_t top = b & 0xC0;
    // Only plain labels (top bits 00) and pointers (top bits 11) are accepted.
    if (top == 0x40 || top == 0x80) return Error::InvalidLabelType;
    if (top == 0xC0) {
      if (c + 1 >= size) return Error::PacketTooShort;
      if (!jumped) {
        consumed = c - offset + 2;
        jumped = true;
      }
      // 14-bit offset from the low six bits of b and the next octet; for example, C0 0C gives 12.
      const size_t target = (static_cast<size_t>(b & 0x3F) << 8) | p[c + 1];
      // A target strictly below the pointer's own position makes every jump go backwards, so no
      // loop can form. The depth cap also bounds the work done.
      if (target >= c || target < min_offset) return Error::InvalidCompressionPointer;
      if (pointers == name::max_compression_depth) return Error::CompressionLoop;
      ++pointers;
      c = target;
      continue;
    }
    if (b == 0) {
      if (w + 1 > name::max_name_length) return Error::NameTooLong;
      dst[w] = 0;
      out.len = static_cast<uint8_t>(w + 1);
      // Without a pointer the name ends here. For example, 03 'w' 'w' 'w' 00 at offset 12 has its
      // zero at 16, so consumed is 5.
      if (!jumped) consumed = c - offset + 1;
      return consumed;
    }
    // The length octet and all b label octets must lie inside the packet before they are copied.
    if (c + 1 + b > size) return Error::PacketTooShort;
    if (w + 1 + b > name::max_name_length) return Error::NameTooLong;
    // Labels are short: a plain loop beats a string-move start-up.
    for (size_t i = 0; i <= b; ++i) dst[w + i] = p[c + i];
    w += 1 + b;
    c += 1 + b;
  }
}

Result<std::string_view> DnsName::toStr(std::span<char> buf) const noexcept {
  // The empty name gives an empty view, which is distinct from the root's ".".
  if (len == 0) return std::string_view(buf.data(), 0);
  if (isRoot()) {
    if (buf.empty()) return Error::BufferTooSmall;
    buf[0] = '.';
    return std::string_view(buf.data(), 1);
  }
  size_t o = 0;
  size_t i = 0;
  while (i < len && storage[i] != 0) {
    const size_t l = storage[i];
    if (i + 1 + l > len) break;  // malformed storage: stop at what is whole
    if (o + l + 1 > buf.size()) return Error::BufferTooSmall;
    std::memcpy(buf.data() + o, storage.data() + i + 1, l);
    o += l;
    buf[o++] = '.';
    i += 1 + l;
  }
  return std::string_view(buf.data(), o);
}

bool DnsName::eql(const DnsName& other) const noexcept {
  // Folding keeps every octet in place, so different lengths can never match. The memcmp is the
  // fast path when case is already the same.
  if (len != other.len) return false;
  if (std::memcmp(storage.data(), other.storage.data(), len) == 0) return true;
  for (size_t i = 0; i < len; ++i) {
    if (name::dnsToLower(storage[i]) != name::dnsToLower(other.storage[i])) return false;
  }
  return true;
}

bool DnsName::isPartOf(const DnsName& parent) const noexcept {
  if (len == 0 || parent.len == 0) return false;
  if (parent.isRoot()) return true;
  if (len < parent.len) return false;
  // k is the number of octets of this name that come before the parent's part. That tail must
  // match the parent ignoring case.
  const size_t k = len - parent.len;
  if (std::memcmp(storage.data() + k, parent.storage.data(), parent.len) != 0) {
    for (size_t i = 0; i < parent.len; ++i) {
      if (name::dnsToLower(storage[k + i]) != name::dnsToLower(parent.storage[i])) return false;
    }
  }
  if (k == 0) return true;
  // Walking the labels from the start must land exactly on k. Otherwise a label whose own octets
  // end with the parent's wire bytes would count as lying below the parent.
  size_t pos = 0;
  for (;;) {
    if (pos == k) return true;
    if (storage[pos] == 0) return false;
    pos += static_cast<size_t>(storage[pos]) + 1;
    if (pos >= len) return false;
  }
}

uint64_t DnsName::hash() const noexcept {
  // The empty name hashes to 0 without using the key.
  if (len == 0) return 0;
  return siphash::hashFoldingCase(wireBytes(), siphash::processKey());
}

bool DnsName::chopOff() noexcept {
  if (len <= 1) return false;
  const size_t n = storage[0];
  if (n + 1 >= len) return false;  // malformed storage; nothing sound to remove
  // Moves the remaining labels and the zero octet to the front. For example, 03 www 07 example 00
  // (len 13) becomes 07 example 00 (len 9); a single-label name becomes the root.
  std::memmove(storage.data(), storage.data() + n + 1, len - n - 1);
  len = static_cast<uint8_t>(len - n - 1);
  return true;
}

void DnsName::makeLowerCase() noexcept {
  for (size_t i = 0; i < len; ++i) storage[i] = name::dnsToLower(storage[i]);
}

Status DnsName::appendRawLabel(std::span<const uint8_t> label) noexcept {
  const size_t l = label.size();
  if (l > name::max_label_length) return Error::LabelTooLong;
  if (l == 0) return Error::InvalidName;
  // An empty name becomes a name of one label instead of failing; l is at most 63, so l + 2 fits.
  if (len == 0) {
    storage[0] = static_cast<uint8_t>(l);
    std::memcpy(storage.data() + 1, label.data(), l);
    storage[l + 1] = 0;
    len = static_cast<uint8_t>(l + 2);
    return {};
  }
  // len already counts the zero octet, so the new length is len + l + 1; for example, "com" (len
  // 5) plus "example" gives 13.
  if (len + l + 1 > name::max_name_length) return Error::NameTooLong;
  const size_t at = len - 1;  // the zero octet
  storage[at] = static_cast<uint8_t>(l);
  std::memcpy(storage.data() + at + 1, label.data(), l);
  storage[at + 1 + l] = 0;
  len = static_cast<uint8_t>(len + l + 1);
  return {};
}
