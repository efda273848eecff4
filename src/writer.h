#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "header.h"
#include "name.h"
#include "result.h"

namespace writer {

inline constexpr size_t max_name_positions = 128;
// The largest offset a two-octet compression pointer can hold.
inline constexpr size_t max_compression_offset = 0x3FFF;
// Pointers followed while decoding a remembered name in the writer's buffer;
// equal to what the reader accepts, so every pointer written decodes.
inline constexpr size_t max_compression_follow_depth = 16;

// Big-endian u16 inside a message buffer (the section counts).
inline uint16_t readHeaderU16(std::span<const uint8_t> buf, size_t offset) noexcept {
  return header::readU16(buf, offset);
}
inline void writeHeaderU16(std::span<uint8_t> buf, size_t offset, uint16_t v) noexcept {
  buf[offset] = static_cast<uint8_t>(v >> 8);
  buf[offset + 1] = static_cast<uint8_t>(v);
}

}  // namespace writer

// Builds one message: header, exactly one question, then records that are
// begun (startRecord), committed into their section's count, or rolled back.
// Names are compressed against earlier names; every name the writer emits
// decodes back to itself through PacketReader. The writer knows no size
// limit of its own: fitting a UDP limit is the caller's business.
class PacketWriter {
 public:
  struct LookupResult {
    size_t offset;     // where the first matched label stands in the buffer
    size_t match_len;  // octets of the matched suffix, zero octet included
  };

  // Header all zero but QDCOUNT 1, then the question (name uncompressed,
  // remembered at offset 12). The caller sets ID, flags and RCODE.
  static Result<PacketWriter> init(const DnsName& qname, QType qtype, QClass qclass) noexcept;

  // The 12 header octets; valid until the next append.
  std::span<uint8_t, header::header_size> getHeader() noexcept {
    return std::span<uint8_t, header::header_size>(buf_.data(), header::header_size);
  }

  // Commits a pending record, then writes the owner (compressed) and the
  // fixed fields with a zero RDATA length. The record stays pending.
  Status startRecord(const DnsName& rec_name, QType rtype, QClass rclass, uint32_t ttl,
                     Section section) noexcept;
  // Fills in the RDATA length and counts the record in its section.
  // RdataTooLong (RDATA over 65535 octets, or the count at 65535) leaves it pending.
  Status commit() noexcept;
  // Drops the pending record and forgets names remembered since it began.
  // With no record pending (none begun, or already committed) nothing changes.
  void rollback() noexcept;
  // Commits a pending record and hands the message over; the writer is left empty.
  Result<std::vector<uint8_t>> finish() noexcept;

  Status writeU8(uint8_t v) noexcept { return append(&v, 1); }
  Status writeU16(uint16_t v) noexcept { return appendU16(v); }
  Status writeU32(uint32_t v) noexcept { return appendU32(v); }
  Status writeIPv4(std::span<const uint8_t, 4> addr) noexcept { return append(addr.data(), 4); }
  Status writeIPv6(std::span<const uint8_t, 16> addr) noexcept { return append(addr.data(), 16); }
  Status writeBlob(std::span<const uint8_t> octets) noexcept {
    return append(octets.data(), octets.size());
  }
  Status writeName(const DnsName& dns_name, bool compress) noexcept {
    return writeNameInternal(dns_name, compress);
  }

  // The best earlier name to point to for `n` (not the root): the longest
  // suffix match, earliest remembered on ties, counting only positions from
  // which a pointer decodes within the reader's pointer limit.
  std::optional<LookupResult> lookupName(const DnsName& n) const noexcept;

  // The message built so far.
  size_t size() const noexcept { return buf_.size(); }
  std::span<const uint8_t> bytes() const noexcept { return buf_; }

 private:
  PacketWriter() = default;

  Status reserve(size_t extra) noexcept;
  Status append(const uint8_t* p, size_t n) noexcept;
  Status appendU16(uint16_t v) noexcept;
  Status appendU32(uint32_t v) noexcept;
  Status writeNameInternal(const DnsName& n, bool compress) noexcept;
  void recordNamePosition(size_t offset) noexcept;

  std::vector<uint8_t> buf_;
  size_t name_count_ = 0;
  size_t rdata_start_ = 0;  // 0: no record pending
  size_t rollback_pos_ = 0;
  size_t rollback_name_count_ = 0;
  std::array<uint16_t, writer::max_name_positions> name_positions_{};
  Section current_section_ = Section::answer;
};
