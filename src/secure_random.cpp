#include "secure_random.h"

#include <stdlib.h>

#include <cstring>

namespace secure_random {

void fill(std::span<uint8_t> out) {
  // Never fails and never returns short.
  arc4random_buf(out.data(), out.size());
}

uint64_t uniform(uint64_t bound) {
  // The 2^64 mod bound smallest draws are rejected so that every residue has
  // the same number of draws behind it.
  const uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    uint8_t raw[8];
    fill(raw);
    uint64_t x;
    std::memcpy(&x, raw, sizeof x);
    if (x >= threshold) return x % bound;
  }
}

}  // namespace secure_random
