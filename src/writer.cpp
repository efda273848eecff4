#include "writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "reply_buffers.h"

namespace {

constexpr size_t kInitialCapacity = 512;
constexpr size_t kMaxLabels = name::max_name_length / 2;  // 127 one-octet labels fill a name

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Labels are short: an inline loop beats a library call per label.
bool labelsEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i] && name::dnsToLower(a[i]) != name::dnsToLower(b[i])) return false;
  }
  return true;
}

// A cheap filter for suffix identity: a label's length and three of its
// octets (ASCII-folded), chained with the hash of the labels after it. Equal
// suffixes hash alike; every hit is verified octet by octet.
constexpr uint32_t kSuffixSeed = 0x811C9DC5u;
uint32_t hashLabel(const uint8_t* label, uint32_t next) {
  const uint32_t len = label[0];
  const uint32_t v = len | uint32_t{name::dnsToLower(label[1])} << 8 |
                     uint32_t{name::dnsToLower(label[(len + 1) / 2])} << 16 |
                     uint32_t{name::dnsToLower(label[len])} << 24;
  uint32_t h = (next ^ v) * 0x9E3779B1u;
  return h ^ (h >> 15);
}

// Offsets of the name's labels and the hash of the suffix each one starts.
size_t splitName(const DnsName& n, uint8_t* label_at, uint32_t* suffix_hash) {
  const uint8_t* const wire = n.storage.data();
  const size_t len = n.len;
  size_t nl = 0;
  for (size_t i = 0; i < len && wire[i] != 0 && nl < kMaxLabels; i += size_t{wire[i]} + 1) {
    label_at[nl++] = static_cast<uint8_t>(i);
  }
  uint32_t h = kSuffixSeed;
  for (size_t j = nl; j-- > 0;) suffix_hash[j] = h = hashLabel(wire + label_at[j], h);
  return nl;
}

}  // namespace

Status PacketWriter::startHeader() noexcept {
  // A buffer that this thread gave back after sending an earlier reply.
  if (buf_.capacity() == 0) buf_ = reply_buffers::take();
  DNS_TRY(reserve(kInitialCapacity));  // zero-filled, so the header starts zero
  len_ = header::header_size;
  current_section_ = Section::answer;
  return {};
}

Result<PacketWriter> PacketWriter::initWithoutQuestion() noexcept {
  PacketWriter w;
  DNS_TRY(w.startHeader());
  return w;
}

Result<PacketWriter> PacketWriter::init(const DnsName& qname, QType qtype, QClass qclass) noexcept {
  PacketWriter w;
  DNS_TRY(w.startHeader());
  w.getHeader().setQdCount(1);
  DNS_TRY(w.writeNameInternal(qname, false));
  DNS_TRY(w.appendU16(static_cast<uint16_t>(qtype)));
  DNS_TRY(w.appendU16(static_cast<uint16_t>(qclass)));
  return w;
}

PacketWriter::PacketWriter(PacketWriter&& other) noexcept { moveFrom(other); }

PacketWriter& PacketWriter::operator=(PacketWriter&& other) noexcept {
  if (this != &other) moveFrom(other);
  return *this;
}

// Copies only the used parts of the tables; `other` is left empty.
void PacketWriter::moveFrom(PacketWriter& other) noexcept {
  buf_ = std::move(other.buf_);
  len_ = other.len_;
  name_count_ = other.name_count_;
  rdata_start_ = other.rdata_start_;
  rollback_pos_ = other.rollback_pos_;
  rollback_name_count_ = other.rollback_name_count_;
  rollback_index_count_ = other.rollback_index_count_;
  rollback_index_full_ = other.rollback_index_full_;
  current_section_ = other.current_section_;
  index_enabled_ = other.index_enabled_;
  index_full_ = other.index_full_;
  index_count_ = other.index_count_;
  std::copy_n(other.name_positions_.begin(), name_count_, name_positions_.begin());
  std::copy_n(other.index_hash_.begin(), index_count_, index_hash_.begin());
  std::copy_n(other.index_pos_.begin(), index_count_, index_pos_.begin());
  std::copy_n(other.index_next_.begin(), index_count_, index_next_.begin());
  std::copy_n(other.index_ptrs_.begin(), index_count_, index_ptrs_.begin());
  other.buf_ = std::vector<uint8_t>();
  other.len_ = other.name_count_ = other.rdata_start_ = other.index_count_ = 0;
}

// The one place where a failed allocation becomes OutOfMemory; every append
// reserves first, so nothing after it can fail.
Status PacketWriter::reserve(size_t extra) noexcept {
  const size_t need = len_ + extra;
  if (need <= buf_.size()) return {};
  try {
    buf_.resize(std::max(need, std::max(kInitialCapacity, buf_.size() * 2)));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  } catch (const std::length_error&) {
    return Error::OutOfMemory;
  }
  return {};
}

Status PacketWriter::append(const uint8_t* p, size_t n) noexcept {
  DNS_TRY(reserve(n));
  if (n != 0) std::memcpy(buf_.data() + len_, p, n);
  len_ += n;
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

Status PacketWriter::startRecord(const DnsName& rec_name, QType rtype, QClass rclass, uint32_t ttl,
                                 Section section) noexcept {
  DNS_TRY(commit());
  // Room for the owner (never longer compressed than plain) and the fixed
  // fields up front, so a record is begun whole or not at all.
  DNS_TRY(reserve(static_cast<size_t>(rec_name.len) + 1 + header::record_header_size));
  rollback_pos_ = len_;
  rollback_name_count_ = name_count_;
  rollback_index_count_ = index_count_;
  rollback_index_full_ = index_full_;
  current_section_ = section;
  DNS_TRY(writeNameInternal(rec_name, true));
  uint8_t fixed[header::record_header_size];
  putU16(fixed, static_cast<uint16_t>(rtype));
  putU16(fixed + 2, static_cast<uint16_t>(rclass));
  putU16(fixed + 4, static_cast<uint16_t>(ttl >> 16));
  putU16(fixed + 6, static_cast<uint16_t>(ttl));
  putU16(fixed + 8, 0);
  DNS_TRY(append(fixed, sizeof fixed));
  rdata_start_ = len_;
  return {};
}

Status PacketWriter::commit() noexcept {
  if (rdata_start_ == 0) return {};
  const size_t rdlen = len_ - rdata_start_;
  if (rdlen > 0xFFFF) return Error::RdataTooLong;
  HeaderView h = getHeader();
  const uint16_t count = h.count(current_section_);
  if (count == 0xFFFF) return Error::RdataTooLong;
  putU16(buf_.data() + rdata_start_ - 2, static_cast<uint16_t>(rdlen));
  h.setCount(current_section_, static_cast<uint16_t>(count + 1));
  rdata_start_ = 0;
  return {};
}

void PacketWriter::rollback() noexcept {
  // Only the pending record may be cut: a committed one is already counted.
  if (rdata_start_ == 0) return;
  len_ = rollback_pos_;
  name_count_ = rollback_name_count_;
  index_count_ = rollback_index_count_;
  index_full_ = rollback_index_full_;
  rdata_start_ = 0;
}

Result<std::vector<uint8_t>> PacketWriter::finish() noexcept {
  DNS_TRY(commit());
  buf_.resize(len_);  // shrinking: no allocation
  std::vector<uint8_t> out = std::move(buf_);
  buf_ = std::vector<uint8_t>();
  len_ = name_count_ = index_count_ = rdata_start_ = 0;
  index_full_ = false;
  return out;
}

bool PacketWriter::recordNamePosition(size_t offset) noexcept {
  if (offset > writer::max_compression_offset || name_count_ >= writer::max_name_positions) {
    return false;
  }
  name_positions_[name_count_++] = static_cast<uint16_t>(offset);
  return true;
}

// Adds entries for labels [0, last) of a name written at `start`; the label
// after the last one is index entry `tail_entry` (kEnd: the root follows).
void PacketWriter::indexName(size_t start, const uint32_t* suffix_hash, const uint8_t* label_at,
                             size_t first, size_t last, size_t tail_entry) noexcept {
  if (!index_enabled_ || index_full_) return;
  if (index_count_ + (last - first) > kIndexCapacity) {
    index_full_ = true;  // lookups fall back to walking the buffer
    return;
  }
  const uint8_t ptrs = tail_entry == kEnd ? 0 : static_cast<uint8_t>(index_ptrs_[tail_entry] + 1);
  for (size_t j = first; j < last; ++j) {
    const size_t e = index_count_++;
    index_hash_[e] = suffix_hash[j];
    index_pos_[e] = static_cast<uint16_t>(start + label_at[j]);
    index_next_[e] = static_cast<uint16_t>(j + 1 < last ? e + 1 : tail_entry);
    index_ptrs_[e] = ptrs;
  }
}

Status PacketWriter::writeNameInternal(const DnsName& n, bool compress) noexcept {
  if (n.len == 0) return writeU8(0);
  uint8_t label_at[kMaxLabels];
  uint32_t suffix_hash[kMaxLabels];
  size_t nl = 0;
  std::optional<Found> m;
  if (compress && !n.isRoot()) {
    m = find(n, suffix_hash, label_at, nl);
  } else {
    nl = splitName(n, label_at, suffix_hash);
  }
  if (!m || m->offset == 0 || m->offset > writer::max_compression_offset) {
    const size_t start = len_;
    DNS_TRY(append(n.storage.data(), n.len));
    if (recordNamePosition(start)) indexName(start, suffix_hash, label_at, 0, nl, kEnd);
    return {};
  }
  const size_t prefix = n.len - m->match_len;
  DNS_TRY(reserve(prefix + 2));
  if (prefix > 0) {
    const size_t start = len_;
    DNS_TRY(append(n.storage.data(), prefix));
    size_t matched_label = 0;
    while (matched_label < nl && label_at[matched_label] < prefix) ++matched_label;
    if (recordNamePosition(start)) {
      if (m->entry == kEnd) {
        index_full_ = true;  // found by walking: the tail has no entry to chain to
      } else {
        indexName(start, suffix_hash, label_at, 0, matched_label, m->entry);
      }
    }
  }
  return appendU16(static_cast<uint16_t>(0xC000 | m->offset));
}

std::optional<PacketWriter::NameMatch> PacketWriter::lookupName(const DnsName& n) const noexcept {
  uint8_t label_at[kMaxLabels];
  uint32_t suffix_hash[kMaxLabels];
  size_t nl = 0;
  auto f = find(n, suffix_hash, label_at, nl);
  if (!f) return std::nullopt;
  return NameMatch{f->offset, f->match_len};
}

std::optional<PacketWriter::Found> PacketWriter::find(const DnsName& n, uint32_t* suffix_hash,
                                                      uint8_t* label_at,
                                                      size_t& nl) const noexcept {
  nl = splitName(n, label_at, suffix_hash);
  if (nl == 0) return std::nullopt;
  if (index_enabled_ && !index_full_) return lookupByIndex(n, suffix_hash, label_at, nl);
  return lookupByWalk(n, label_at, nl);
}

// Longest suffix first; entries stand in buffer order, so the first hit is
// the earliest position, which lies in the earliest remembered name that
// holds this suffix: the same answer the walk gives.
std::optional<PacketWriter::Found> PacketWriter::lookupByIndex(const DnsName& n,
                                                               const uint32_t* suffix_hash,
                                                               const uint8_t* label_at,
                                                               size_t nl) const noexcept {
  const uint8_t* buf = buf_.data();
  for (size_t i = 0; i < nl; ++i) {
    const uint32_t h = suffix_hash[i];
    for (size_t e = 0; e < index_count_; ++e) {
      if (index_hash_[e] != h) continue;
      // A pointer here plus those still ahead must stay within the reader's limit.
      if (1u + index_ptrs_[e] > writer::max_compression_follow_depth) continue;
      size_t idx = e;
      size_t j = i;
      for (; j < nl && idx != kEnd; ++j, idx = index_next_[idx]) {
        const uint8_t* a = n.storage.data() + label_at[j];
        const uint8_t* b = buf + index_pos_[idx];
        if (a[0] != b[0] || !labelsEqual(a + 1, b + 1, a[0])) break;
      }
      if (j == nl && idx == kEnd) return Found{index_pos_[e], n.len - size_t{label_at[i]}, e};
    }
  }
  return std::nullopt;
}

// Decodes every remembered name as the reader would. Only a walk that
// reaches the zero octet within the pointer limit makes a candidate.
std::optional<PacketWriter::Found> PacketWriter::lookupByWalk(const DnsName& n,
                                                              const uint8_t* name_labels,
                                                              size_t nl) const noexcept {
  const uint8_t* buf = buf_.data();
  const size_t size = len_;
  std::optional<Found> best;
  uint16_t label_pos[kMaxLabels];
  uint8_t label_ptrs[kMaxLabels];  // pointers followed before reaching the label

  for (size_t slot = 0; slot < name_count_; ++slot) {
    size_t c = name_positions_[slot];
    if (c >= size) continue;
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
    std::optional<Found> usable;
    for (size_t k = 0; k < pairs; ++k) {
      const uint8_t* a = n.storage.data() + name_labels[nl - 1 - k];
      const size_t j = labels - 1 - k;
      const uint8_t* b = buf + label_pos[j];
      if (a[0] != b[0] || !labelsEqual(a + 1, b + 1, a[0])) break;
      match_len += static_cast<size_t>(a[0]) + 1;
      if (1 + ptrs - label_ptrs[j] > writer::max_compression_follow_depth) break;
      usable = Found{label_pos[j], match_len, kEnd};
    }
    if (usable && (!best || usable->match_len > best->match_len)) best = usable;
  }
  return best;
}
