/*
 * Hashes a byte span under a 64-bit seed by repeatedly multiplying 64-bit words into 128 bits and
 * folding the halves together. The seed is first mixed with two constants. Inputs of up to 16
 * bytes are read as at most two words. Longer ones are consumed 48 bytes at a time in three lanes,
 * then 16 at a time, and their last 16 bytes feed the final mix.
 */
#include "wyhash.h"

#include <cstddef>

namespace {

constexpr uint64_t kWyp[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                              0x589965cc75374cc3ull};

// Full 64x64 product: the low half goes to a, the high half to b.
inline void wymum(uint64_t& a, uint64_t& b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
}

inline uint64_t wymix(uint64_t a, uint64_t b) noexcept {
  wymum(a, b);
  return a ^ b;
}

// Little-endian read whatever the host order, one byte at a time, so p needs no alignment.
inline uint64_t wyr8(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint64_t wyr4(const uint8_t* p) noexcept {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

// For 1 to 3 bytes: first, middle and last byte; with k == 1 all three are p[0].
inline uint64_t wyr3(const uint8_t* p, size_t k) noexcept {
  return (uint64_t{p[0]} << 16) | (uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

}  // namespace

uint64_t wyhash(std::span<const uint8_t> data, uint64_t seed) noexcept {
  const uint8_t* p = data.data();
  const size_t len = data.size();
  seed ^= wymix(seed ^ kWyp[0], kWyp[1]);
  uint64_t a = 0;
  uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      // Offsets chosen so four 4-byte reads cover 4..16 bytes: len 16 reads 0, 8, 12 and 4; len 5
      // reads 0 and 1, each twice.
      a = (wyr4(p) << 32) | wyr4(p + ((len >> 3) << 2));
      b = (wyr4(p + len - 4) << 32) | wyr4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = wyr3(p, len);
    }
  } else {
    size_t i = len;
    if (i >= 48) {
      uint64_t see1 = seed;
      uint64_t see2 = seed;
      do {
        seed = wymix(wyr8(p) ^ kWyp[1], wyr8(p + 8) ^ seed);
        see1 = wymix(wyr8(p + 16) ^ kWyp[2], wyr8(p + 24) ^ see1);
        see2 = wymix(wyr8(p + 32) ^ kWyp[3], wyr8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i >= 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = wymix(wyr8(p) ^ kWyp[1], wyr8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // i is 1..16 here, so these reads may reach back into bytes already mixed; len > 16 keeps them
    // inside the data.
    a = wyr8(p + i - 16);
    b = wyr8(p + i - 8);
  }
  a ^= kWyp[1];
  b ^= seed;
  wymum(a, b);
  return wymix(a ^ kWyp[0] ^ len, b ^ kWyp[1]);
}
