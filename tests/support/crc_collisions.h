#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "name.h"

namespace test_support {

// The IEEE 802.3 / zlib CRC-32, bit by bit.
uint32_t crc32(std::span<const uint8_t> data);

// `count` (at most 65536) distinct lower-case names below `suffix`, all of
// one length and all with the same CRC-32 of their wire form: the names an
// attacker makes against a table hashed by CRC. CRC-32 is affine over GF(2),
// so the first label's letters, each 'a' or 'b', are picked from the kernel of
// the linear map from letter flips to CRC changes.
std::vector<DnsName> equalCrcNames(size_t count, const DnsName& suffix);

}  // namespace test_support
