#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "header.h"
#include "name.h"
#include "result.h"

// A bounds-checked big-endian cursor over one received message. Every read
// either succeeds and moves `pos` past what it read, or fails with
// PacketTooShort (names: the errors of DnsName::fromPacket) and leaves `pos`
// alone. Octet strings are views into `packet`, which must outlive them.
// Staying inside a record's RDATA length is the caller's business.
struct PacketReader {
  std::span<const uint8_t> packet;
  size_t pos = 0;
  // Lowest offset a compression pointer may target (12 keeps them out of the header).
  size_t min_offset = 0;

  PacketReader() = default;
  explicit PacketReader(std::span<const uint8_t> p, size_t start = 0, size_t min = 0) noexcept
      : packet(p), pos(start), min_offset(min) {}

  size_t remaining() const noexcept { return pos < packet.size() ? packet.size() - pos : 0; }
  bool atEnd() const noexcept { return pos >= packet.size(); }

  Result<uint8_t> readU8() noexcept {
    if (remaining() < 1) return Error::PacketTooShort;
    return packet[pos++];
  }
  Result<uint16_t> readU16() noexcept {
    if (remaining() < 2) return Error::PacketTooShort;
    const uint16_t v = header::readU16(packet, pos);
    pos += 2;
    return v;
  }
  Result<uint32_t> readU32() noexcept {
    if (remaining() < 4) return Error::PacketTooShort;
    const uint32_t v = header::readU32(packet, pos);
    pos += 4;
    return v;
  }
  Result<std::span<const uint8_t>> readBlob(size_t n) noexcept {
    if (remaining() < n) return Error::PacketTooShort;
    auto v = packet.subspan(pos, n);
    pos += n;
    return v;
  }
  Result<std::array<uint8_t, 4>> readIPv4() noexcept { return readArray<4>(); }
  Result<std::array<uint8_t, 16>> readIPv6() noexcept { return readArray<16>(); }
  Result<RecordHeader> readRecordHeader() noexcept {
    if (remaining() < header::record_header_size) return Error::PacketTooShort;
    RecordHeader h = RecordHeader::fromSlice(packet.subspan(pos, header::record_header_size));
    pos += header::record_header_size;
    return h;
  }
  Status skip(size_t n) noexcept {
    if (remaining() < n) return Error::PacketTooShort;
    pos += n;
    return {};
  }
  // A possibly compressed name; `pos` moves past its encoding at `pos`.
  Result<DnsName> readName() noexcept {
    Result<DnsName> out{DnsName{}};
    auto consumed = DnsName::fromPacketInto(packet, pos, min_offset, *out);
    if (!consumed) return consumed.error();
    pos += *consumed;
    return out;
  }
  // The same into `out`, without copying the name; octets of `out` beyond the
  // name are left as they were, and `out` is meaningless on failure.
  Status readNameInto(DnsName& out) noexcept {
    auto consumed = DnsName::fromPacketInto(packet, pos, min_offset, out);
    if (!consumed) return consumed.error();
    pos += *consumed;
    return {};
  }

 private:
  template <size_t N>
  Result<std::array<uint8_t, N>> readArray() noexcept {
    if (remaining() < N) return Error::PacketTooShort;
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), packet.data() + pos, N);
    pos += N;
    return a;
  }
};
