#include "writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr size_t kInitialCapacity = 512;
constexpr size_t kMaxLabels = name::max_name_length / 2;  // 127 one-octet labels fill a name

// Section counts: ANCOUNT at 6, NSCOUNT at 8, ARCOUNT at 10.
constexpr size_t countOffset(Section s) { return 4 + 2 * static_cast<size_t>(s); }

bool labelsEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  if (std::memcmp(a, b, n) == 0) return true;
  for (size_t i = 0; i < n; ++i) {
    if (name::dnsToLower(a[i]) != name::dnsToLower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<PacketWriter> PacketWriter::init(const DnsName& qname, QType qtype,
                                        QClass qclass) noexcept {
  PacketWriter w;
  DNS_TRY(w.reserve(kInitialCapacity));
  w.buf_.resize(header::header_size);  // within capacity: no allocation
  w.buf_[5] = 1;                       // QDCOUNT
  DNS_TRY(w.writeNameInternal(qname, false));
  DNS_TRY(w.appendU16(static_cast<uint16_t>(qtype)));
  DNS_TRY(w.appendU16(static_cast<uint16_t>(qclass)));
  w.current_section_ = Section::answer;
  return w;
}

// The one place where a failed allocation becomes OutOfMemory; every append
// reserves first, so nothing after it can fail.
Status PacketWriter::reserve(size_t extra) noexcept {
  const size_t need = buf_.size() + extra;
  if (need <= buf_.capacity()) return {};
  try {
    buf_.reserve(std::max(need, std::max(kInitialCapacity, buf_.capacity() * 2)));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  } catch (const std::length_error&) {
    return Error::OutOfMemory;
  }
  return {};
}

Status PacketWriter::append(const uint8_t* p, size_t n) noexcept {
  DNS_TRY(reserve(n));
  const size_t at = buf_.size();
  buf_.resize(at + n);
  if (n != 0) std::memcpy(buf_.data() + at, p, n);
  return {};
}

Status PacketWriter::appendU16(uint16_t v) noexcept {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return append(b, 2);
}

Status PacketWriter::appendU32(uint32_t v) noexcept {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return append(b, 4);
}

Status PacketWriter::startRecord(const DnsName& rec_name, QType rtype, QClass rclass,
                                 uint32_t ttl, Section section) noexcept {
  DNS_TRY(commit());
  // Room for the owner (never longer compressed than plain) and the fixed
  // fields up front, so a record is begun whole or not at all.
  DNS_TRY(reserve(static_cast<size_t>(rec_name.len) + 1 + header::record_header_size));
  rollback_pos_ = buf_.size();
  rollback_name_count_ = name_count_;
  current_section_ = section;
  DNS_TRY(writeNameInternal(rec_name, true));
  DNS_TRY(appendU16(static_cast<uint16_t>(rtype)));
  DNS_TRY(appendU16(static_cast<uint16_t>(rclass)));
  DNS_TRY(appendU32(ttl));
  DNS_TRY(appendU16(0));
  rdata_start_ = buf_.size();
  return {};
}

Status PacketWriter::commit() noexcept {
  if (rdata_start_ == 0) return {};
  const size_t rdlen = buf_.size() - rdata_start_;
  if (rdlen > 0xFFFF) return Error::RdataTooLong;
  const size_t at = countOffset(current_section_);
  const uint16_t count = writer::readHeaderU16(buf_, at);
  if (count == 0xFFFF) return Error::RdataTooLong;
  writer::writeHeaderU16(buf_, rdata_start_ - 2, static_cast<uint16_t>(rdlen));
  writer::writeHeaderU16(buf_, at, static_cast<uint16_t>(count + 1));
  rdata_start_ = 0;
  return {};
}

void PacketWriter::rollback() noexcept {
  // Only the pending record may be cut: a committed one is already counted.
  if (rdata_start_ == 0) return;
  buf_.resize(rollback_pos_);
  name_count_ = rollback_name_count_;
  rdata_start_ = 0;
}

Result<std::vector<uint8_t>> PacketWriter::finish() noexcept {
  DNS_TRY(commit());
  std::vector<uint8_t> out = std::move(buf_);
  buf_ = std::vector<uint8_t>();
  name_count_ = 0;
  rdata_start_ = 0;
  return out;
}

void PacketWriter::recordNamePosition(size_t offset) noexcept {
  if (offset <= writer::max_compression_offset && name_count_ < writer::max_name_positions) {
    name_positions_[name_count_++] = static_cast<uint16_t>(offset);
  }
}

Status PacketWriter::writeNameInternal(const DnsName& n, bool compress) noexcept {
  if (n.len == 0) return writeU8(0);
  std::optional<LookupResult> m;
  if (compress && !n.isRoot()) m = lookupName(n);
  if (!m || m->offset == 0 || m->offset > writer::max_compression_offset) {
    const size_t start = buf_.size();
    DNS_TRY(append(n.storage.data(), n.len));
    recordNamePosition(start);
    return {};
  }
  const size_t prefix = n.len - m->match_len;
  DNS_TRY(reserve(prefix + 2));
  if (prefix > 0) {
    const size_t start = buf_.size();
    DNS_TRY(append(n.storage.data(), prefix));
    recordNamePosition(start);
  }
  return appendU16(static_cast<uint16_t>(0xC000 | m->offset));
}

std::optional<PacketWriter::LookupResult> PacketWriter::lookupName(
    const DnsName& n) const noexcept {
  uint8_t name_labels[kMaxLabels];
  size_t nl = 0;
  for (size_t i = 0; i < n.len && n.storage[i] != 0 && nl < kMaxLabels;
       i += static_cast<size_t>(n.storage[i]) + 1) {
    name_labels[nl++] = static_cast<uint8_t>(i);
  }
  if (nl == 0) return std::nullopt;

  const uint8_t* buf = buf_.data();
  const size_t size = buf_.size();
  std::optional<LookupResult> best;
  uint16_t label_pos[kMaxLabels];
  uint8_t label_ptrs[kMaxLabels];  // pointers followed before reaching the label

  for (size_t slot = 0; slot < name_count_; ++slot) {
    size_t c = name_positions_[slot];
    if (c >= size) continue;
    // Decode the remembered name exactly as the reader would; only a walk
    // that reaches the zero octet within the pointer limit is a candidate.
    size_t labels = 0;
    size_t ptrs = 0;
    bool whole = false;
    while (c < size) {
      const uint8_t b = buf[c];
      if (b >= 0xC0) {
        if (c + 1 >= size) break;
        const size_t target = (static_cast<size_t>(b & 0x3F) << 8) | buf[c + 1];
        if (target >= c || target < header::header_size) break;
        if (ptrs == writer::max_compression_follow_depth) break;
        ++ptrs;
        c = target;
        continue;
      }
      if (b == 0) {
        whole = true;
        break;
      }
      if (b > name::max_label_length || c + 1 + b > size || labels == kMaxLabels) break;
      label_pos[labels] = static_cast<uint16_t>(c);
      label_ptrs[labels] = static_cast<uint8_t>(ptrs);
      ++labels;
      c += 1 + static_cast<size_t>(b);
    }
    if (!whole || labels == 0) continue;

    // Match labels from the right. A position is usable when a pointer to
    // it, plus the pointers still ahead of it in the walk, stays within the
    // reader's limit; positions further left only need more.
    const size_t pairs = std::min(nl, labels);
    size_t match_len = 1;
    std::optional<LookupResult> usable;
    for (size_t k = 0; k < pairs; ++k) {
      const uint8_t* a = n.storage.data() + name_labels[nl - 1 - k];
      const size_t j = labels - 1 - k;
      const uint8_t* b = buf + label_pos[j];
      if (a[0] != b[0] || !labelsEqual(a + 1, b + 1, a[0])) break;
      match_len += static_cast<size_t>(a[0]) + 1;
      if (1 + ptrs - label_ptrs[j] > writer::max_compression_follow_depth) break;
      usable = LookupResult{label_pos[j], match_len};
    }
    if (usable && (!best || usable->match_len > best->match_len)) best = usable;
  }
  return best;
}
