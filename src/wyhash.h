#pragma once

#include <cstdint>
#include <span>

// Wyhash, final version, with its default secret. For hashing inside the
// process only: it is fast, not keyed against chosen inputs.
uint64_t wyhash(std::span<const uint8_t> data, uint64_t seed) noexcept;
