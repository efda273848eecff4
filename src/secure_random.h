#pragma once

#include <cstdint>
#include <span>

// Cryptographically strong random octets for whatever an outsider must not
// guess: query IDs, policy draws, probe IDs. Safe on any thread.
namespace secure_random {

// Fills `out` from the C library's generator, which keeps its state per
// thread and seeds it from the kernel.
void fill(std::span<uint8_t> out);
// Uniform in 0..bound-1 by rejection; bound must be above 0.
uint64_t uniform(uint64_t bound);

}  // namespace secure_random
