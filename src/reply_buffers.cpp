/*
 * Each thread keeps a small stack of at most max_kept given-back reply buffers; take pops the most
 * recently kept one and giveBack pushes or frees, with no lock because the stack is thread_local.
 */
#include "reply_buffers.h"

#include <utility>

namespace reply_buffers {

namespace {

struct Kept {
  std::vector<uint8_t> buffers[max_kept];
  size_t count = 0;
};

thread_local Kept kept;

}  // namespace

std::vector<uint8_t> take() noexcept {
  if (kept.count == 0) return {};
  std::vector<uint8_t> out = std::move(kept.buffers[--kept.count]);
  // clear empties the buffer but keeps its capacity, which is the point of reusing it.
  out.clear();
  return out;
}

void giveBack(std::vector<uint8_t>&& used) noexcept {
  if (used.capacity() == 0 || used.capacity() > max_kept_capacity || kept.count == max_kept) {
    // Swapping with an empty vector frees the storage; clear would keep it allocated.
    std::vector<uint8_t>().swap(used);
    return;
  }
  kept.buffers[kept.count++] = std::move(used);
}

}  // namespace reply_buffers
