#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Octet buffers given back after use and taken again on the same thread, so
// that a thread building one reply after another (a UDP worker answering a
// batch) reuses a few buffers instead of allocating one per reply.
namespace reply_buffers {

// Buffers of at most this capacity are kept; a larger one is freed, so that
// one huge reply does not stay allocated for good.
inline constexpr size_t max_kept_capacity = size_t{64} * 1024;
// Buffers kept per thread at most: the replies of a full batch and the
// response cache's copies made while answering it.
inline constexpr size_t max_kept = 40;

// An empty buffer: one given back on this thread when there is one (its
// capacity kept), otherwise a new one without storage.
std::vector<uint8_t> take() noexcept;
// Keeps `used` for a later take on this thread, or frees it when enough are
// kept already or it is too large or has no storage.
void giveBack(std::vector<uint8_t>&& used) noexcept;

}  // namespace reply_buffers
