#include "recursor_work_queue.h"

#include <algorithm>
#include <utility>

namespace recursor {

namespace {

// Takes `query` into `slot`: its octets copied into the slot's buffer and the
// parse's views moved along with them. The records are dropped rather than
// moved: their views would need the same, and no reply reads them.
void fill(QueuedQuery& slot, ArrivedQuery& query, int64_t now_ms) {
  const size_t length = std::min(query.packet.size(), slot.packet.size());
  std::copy_n(query.packet.begin(), length, slot.packet.begin());
  slot.length = length;
  slot.context = std::move(query.context);
  slot.context.msg.records.clear();
  if (slot.context.edns_info) {
    std::span<const uint8_t>& options = slot.context.edns_info->options_data;
    const auto* from = query.packet.data();
    const bool inside = !options.empty() && options.data() >= from &&
                        options.data() + options.size() <= from + length;
    options = inside ? std::span<const uint8_t>(slot.packet.data() + (options.data() - from),
                                                options.size())
                     : std::span<const uint8_t>();
  }
  slot.client = query.client;
  slot.queued_ms = now_ms;
}

}  // namespace

Status WorkQueue::allocate(Setup setup) {
  const Status allocated = guardAllocation([&] {
    ring_.assign(setup.capacity, QueuedQuery{});
    for (auto& slot : ring_) slot.packet.resize(setup.packet_size);
    items_.assign(setup.takers, QueuedQuery{});
    for (auto& item : items_) item.packet.resize(setup.packet_size);
    clock_ = std::move(setup.clock);
  });
  std::lock_guard lock(mutex_);
  if (!allocated) {
    ring_.clear();
    items_.clear();
  }
  max_wait_ms_ = setup.max_wait_ms;
  queued_ = setup.queued;
  head_ = 0;
  count_ = 0;
  closed_ = false;
  publishCount();
  return allocated;
}

void WorkQueue::publishCount() noexcept {
  if (queued_ != nullptr) queued_->store(count_, std::memory_order_relaxed);
}

bool WorkQueue::push(std::span<ArrivedQuery> queries) {
  const size_t capacity = ring_.size();
  if (queries.empty() || capacity == 0) return true;
  const int64_t now = clock_();
  size_t wake = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    size_t added = 0;
    for (ArrivedQuery& query : queries) {
      if (count_ < capacity) {
        fill(ring_[(head_ + count_) % capacity], query, now);
        ++count_;
        ++added;
      } else {
        // Full: the oldest query gives up its slot, which becomes the newest.
        fill(ring_[head_], query, now);
        head_ = (head_ + 1) % capacity;
        displaced_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    publishCount();
    wake = std::min(idle_takers_, added);
  }
  // Wake only takers that are waiting, and no more than there is work for.
  if (wake >= items_.size()) {
    work_ready_.notify_all();
  } else {
    for (size_t n = 0; n < wake; ++n) work_ready_.notify_one();
  }
  return true;
}

QueuedQuery* WorkQueue::take(size_t taker) {
  const size_t capacity = ring_.size();
  QueuedQuery& item = items_[taker];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      ++idle_takers_;
      work_ready_.wait(lock, [this] { return count_ != 0 || closed_; });
      --idle_takers_;
      if (count_ == 0) return nullptr;
      // One entry at a time: whatever is queued behind it goes to the next
      // free taker, and never waits on this one's resolution.
      QueuedQuery& slot = ring_[head_];
      std::swap(item.packet, slot.packet);
      item.length = slot.length;
      item.context = std::move(slot.context);
      item.client = slot.client;
      item.queued_ms = slot.queued_ms;
      head_ = (head_ + 1) % capacity;
      --count_;
      publishCount();
    }
    // Its client has stopped waiting for this reply.
    if (clock_() - item.queued_ms <= max_wait_ms_) return &item;
    aged_.fetch_add(1, std::memory_order_relaxed);
  }
}

void WorkQueue::close() {
  {
    // Under the mutex, so that no waiter can miss the flag and the wake-up.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  work_ready_.notify_all();
}

size_t WorkQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace recursor
