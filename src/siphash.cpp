#include "siphash.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "secure_random.h"

namespace siphash {
namespace {

inline uint64_t loadLe64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Folds the ASCII capitals among eight octets at once: an octet gets 0x20
// when its low seven bits lie in 'A'..'Z' and its top bit is clear. Adding to
// seven-bit values never carries into the next octet.
inline uint64_t foldCase(uint64_t w) noexcept {
  constexpr uint64_t ones = 0x0101010101010101ull;
  const uint64_t low7 = w & (0x7F * ones);
  const uint64_t from_a = low7 + (0x80 - 'A') * ones;      // top bit: >= 'A'
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;  // top bit: > 'Z'
  const uint64_t capital = (from_a ^ past_z) & ~w & (0x80 * ones);
  return w | (capital >> 2);
}

struct State {
  uint64_t v0, v1, v2, v3;

  explicit State(const Key& key) noexcept
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  uint64_t finish() noexcept {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

template <bool fold>
uint64_t hashWords(std::span<const uint8_t> data, const Key& key) noexcept {
  State s(key);
  const uint8_t* p = data.data();
  const size_t n = data.size();
  const size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t w = loadLe64(p + i);
    s.absorb(fold ? foldCase(w) : w);
  }
  const size_t rest = n - whole;
  uint64_t last = 0;
  if (rest != 0) {
    if (n >= 8) {
      // The last eight octets, shifted past those already taken: no
      // octet-by-octet load.
      last = loadLe64(p + n - 8) >> (8 * (8 - rest));
    } else {
      for (size_t i = 0; i < rest; ++i) last |= uint64_t{p[whole + i]} << (8 * i);
    }
    if (fold) last = foldCase(last);
  }
  s.absorb(last | static_cast<uint64_t>(n) << 56);
  return s.finish();
}

}  // namespace

Key drawKey() {
  uint8_t raw[16];
  secure_random::fill(raw);
  return Key{loadLe64(raw), loadLe64(raw + 8)};
}

const Key& processKey() noexcept {
  static const Key key = drawKey();
  return key;
}

namespace {
// Drawn while the process starts, not on some first query.
[[maybe_unused]] const Key& drawn_at_start = processKey();
}  // namespace

uint64_t hash(std::span<const uint8_t> data, const Key& key) noexcept {
  return hashWords<false>(data, key);
}

uint64_t hashFoldingCase(std::span<const uint8_t> data, const Key& key) noexcept {
  return hashWords<true>(data, key);
}

}  // namespace siphash
