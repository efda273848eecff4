#include "crc_collisions.h"

#include <cstdlib>
#include <cstring>

namespace test_support {

uint32_t crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
  }
  return c ^ 0xFFFFFFFFu;
}

std::vector<DnsName> equalCrcNames(size_t count, const DnsName& suffix) {
  // 48 free letters against a 32-bit CRC leave a kernel of at least 16
  // dimensions: 65536 names.
  constexpr size_t letters = 48;
  if (count > 65536) std::abort();
  DnsName base;
  const std::vector<uint8_t> first(letters, 'a');
  if (!base.appendRawLabel(first).ok()) std::abort();
  for (DnsName rest = suffix; !rest.isRoot();) {
    const auto w = rest.wireBytes();
    if (!base.appendRawLabel(w.subspan(1, w[0])).ok()) std::abort();
    if (!rest.chopOff()) break;
  }
  const uint32_t base_crc = crc32(base.wireBytes());

  // Gaussian elimination over GF(2): each flip's CRC change, tagged with
  // the flips it combines; a change that reduces to zero is a kernel vector.
  struct Row {
    uint32_t change;
    uint64_t flips;
    uint32_t bit = 0;  // a pivot's own bit: no pivot after it has it
  };
  std::vector<Row> pivots;
  std::vector<uint64_t> kernel;
  for (size_t i = 0; i < letters; ++i) {
    DnsName flipped = base;
    flipped.storage[1 + i] = 'b';
    Row row{crc32(flipped.wireBytes()) ^ base_crc, uint64_t{1} << i};
    // In the order the pivots were made, each clears its bit and brings in
    // none of the earlier ones' bits.
    for (const Row& p : pivots) {
      if (row.change & p.bit) {
        row.change ^= p.change;
        row.flips ^= p.flips;
      }
    }
    if (row.change == 0) {
      kernel.push_back(row.flips);
    } else {
      row.bit = row.change & (~row.change + 1);
      pivots.push_back(row);
    }
  }
  std::vector<DnsName> out;
  out.reserve(count);
  for (size_t j = 0; j < count; ++j) {
    uint64_t flips = 0;
    for (size_t k = 0; k < kernel.size() && k < 64; ++k) {
      if (j >> k & 1) flips ^= kernel[k];
    }
    DnsName n = base;
    for (size_t i = 0; i < letters; ++i) {
      if (flips >> i & 1) n.storage[1 + i] = 'b';
    }
    out.push_back(n);
  }
  return out;
}

}  // namespace test_support
