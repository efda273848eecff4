#pragma once

#include <cstdint>
#include <span>

namespace loadbalancer {

// Fills `out` from the kernel's cryptographically secure source.
void secureRandom(std::span<uint8_t> out);
// Uniform in 0..bound-1 by rejection; bound must be above 0.
uint64_t secureUniform(uint64_t bound);

}  // namespace loadbalancer
