#pragma once

#include <cstdint>
#include <span>

// SipHash-1-3: a keyed hash whose values an outsider who does not know the
// key can neither foresee nor steer, for tables keyed by what outsiders send.
namespace siphash {

struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A key from the system's random source.
Key drawKey();
// The key of this process, drawn when it starts.
const Key& processKey() noexcept;

uint64_t hash(std::span<const uint8_t> data, const Key& key) noexcept;
// The hash of `data` with ASCII A-Z read as a-z, every other octet as itself.
uint64_t hashFoldingCase(std::span<const uint8_t> data, const Key& key) noexcept;

}  // namespace siphash
