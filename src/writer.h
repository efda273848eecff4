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

}  // namespace writer

// Builds one message: header, exactly one question, then records that are
// begun (startRecord), committed into their section's count, or rolled back.
// Names are compressed against earlier names; every name the writer emits
// decodes back to itself through PacketReader. The writer knows no size
// limit of its own: fitting a UDP limit is the caller's business.
class PacketWriter {
 public:
  struct NameMatch {
    size_t offset;     // where the first matched label stands in the buffer
    size_t match_len;  // octets of the matched suffix, zero octet included
  };

  // Header all zero but QDCOUNT 1, then the question (name uncompressed,
  // remembered at offset 12). The caller sets ID, flags and RCODE.
  static Result<PacketWriter> init(const DnsName& qname, QType qtype, QClass qclass) noexcept;
  // Header all zero, no question: for replies to a query that had none.
  static Result<PacketWriter> initWithoutQuestion() noexcept;

  PacketWriter(PacketWriter&& other) noexcept;
  PacketWriter& operator=(PacketWriter&& other) noexcept;
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // The message's own header; valid until the next append (the buffer may move).
  HeaderView getHeader() noexcept {
    return HeaderView(std::span<uint8_t, header::header_size>(buf_.data(), header::header_size));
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
  std::optional<NameMatch> lookupName(const DnsName& n) const noexcept;

  // The message built so far.
  size_t size() const noexcept { return len_; }
  std::span<const uint8_t> bytes() const noexcept { return {buf_.data(), len_}; }

  // Test seam: false makes every lookup walk the remembered names in the
  // buffer instead of using the suffix index (both give the same answers).
  void useSuffixIndex(bool on) noexcept { index_enabled_ = on; }

 private:
  // Suffix index: one entry per label of every remembered name, in buffer
  // order. An entry's suffix is its label and everything after it.
  static constexpr size_t kIndexCapacity = 256;
  static constexpr uint16_t kEnd = 0xFFFF;
  struct Found {
    size_t offset;
    size_t match_len;
    size_t entry;  // index entry of the matched position, or kEnd
  };

  PacketWriter() = default;

  // The zeroed header, nothing after it.
  Status startHeader() noexcept;
  Status reserve(size_t extra) noexcept;
  Status append(const uint8_t* p, size_t n) noexcept;
  Status appendU16(uint16_t v) noexcept;
  Status appendU32(uint32_t v) noexcept;
  Status writeNameInternal(const DnsName& n, bool compress) noexcept;
  bool recordNamePosition(size_t offset) noexcept;
  std::optional<Found> lookupByIndex(const DnsName& n, const uint32_t* suffix_hash,
                                     const uint8_t* label_at, size_t nl) const noexcept;
  std::optional<Found> lookupByWalk(const DnsName& n, const uint8_t* name_labels,
                                    size_t nl) const noexcept;
  std::optional<Found> find(const DnsName& n, uint32_t* suffix_hash, uint8_t* label_at,
                            size_t& nl) const noexcept;
  void indexName(size_t start, const uint32_t* suffix_hash, const uint8_t* label_at, size_t first,
                 size_t last, size_t tail_entry) noexcept;
  void moveFrom(PacketWriter& other) noexcept;

  std::vector<uint8_t> buf_;  // buf_.size() is the usable room; len_ is used
  size_t len_ = 0;
  size_t name_count_ = 0;
  size_t rdata_start_ = 0;  // 0: no record pending
  size_t rollback_pos_ = 0;
  size_t rollback_name_count_ = 0;
  size_t rollback_index_count_ = 0;
  bool rollback_index_full_ = false;
  Section current_section_ = Section::answer;
  bool index_enabled_ = true;
  bool index_full_ = false;  // some remembered name is missing from the index
  size_t index_count_ = 0;
  std::array<uint16_t, writer::max_name_positions> name_positions_;
  std::array<uint32_t, kIndexCapacity> index_hash_;
  std::array<uint16_t, kIndexCapacity> index_pos_;
  std::array<uint16_t, kIndexCapacity> index_next_;  // entry of the next label, or kEnd
  std::array<uint8_t, kIndexCapacity> index_ptrs_;   // pointers from here to the end
};
