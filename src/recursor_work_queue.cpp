#include "recursor_work_queue.h"

#include <algorithm>
#include <utility>

namespace recursor {

namespace {

// Takes `query` into `slot`: its octets copied into the slot's buffer and the
// parse's views moved along with them. The records are dropped rather than
// moved: their views would need the same, and no reply reads them.
void fill(QueuedQuery& slot, ArrivedQuery& query) {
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
}

}  // namespace

Status WorkQueue::allocate(size_t capacity, size_t takers, size_t packet_size) {
  const Status allocated = guardAllocation([&] {
    ring_.assign(capacity, QueuedQuery{});
    for (auto& slot : ring_) slot.packet.resize(packet_size);
    items_.assign(takers, QueuedQuery{});
    for (auto& item : items_) item.packet.resize(packet_size);
  });
  std::lock_guard lock(mutex_);
  if (!allocated) {
    ring_.clear();
    items_.clear();
  }
  head_ = 0;
  count_ = 0;
  closed_ = false;
  return allocated;
}

size_t WorkQueue::waitForRoom() {
  std::unique_lock lock(mutex_);
  room_ready_.wait(lock, [&] { return count_ < ring_.size() || closed_; });
  return closed_ ? 0 : ring_.size() - count_;
}

bool WorkQueue::push(std::span<ArrivedQuery> queries) {
  const size_t capacity = ring_.size();
  size_t i = 0;
  while (i < queries.size()) {
    size_t wake = 0;
    {
      std::unique_lock lock(mutex_);
      // Other receive threads may have taken the room seen before the read.
      room_ready_.wait(lock, [&] { return count_ < capacity || closed_; });
      if (closed_) return false;
      size_t added = 0;
      for (; i < queries.size() && count_ < capacity; ++i, ++added) {
        fill(ring_[(head_ + count_) % capacity], queries[i]);
        ++count_;
      }
      wake = std::min(idle_takers_, added);
    }
    // Wake only takers that are waiting, and no more than there is work for.
    if (wake >= items_.size()) {
      work_ready_.notify_all();
    } else {
      for (size_t n = 0; n < wake; ++n) work_ready_.notify_one();
    }
  }
  return true;
}

QueuedQuery* WorkQueue::take(size_t taker) {
  const size_t capacity = ring_.size();
  QueuedQuery& item = items_[taker];
  bool was_full = false;
  {
    std::unique_lock lock(mutex_);
    ++idle_takers_;
    work_ready_.wait(lock, [this] { return count_ != 0 || closed_; });
    --idle_takers_;
    if (count_ == 0) return nullptr;
    was_full = count_ >= capacity;
    // One entry at a time: whatever is queued behind it goes to the next
    // free taker, and never waits on this one's resolution.
    QueuedQuery& slot = ring_[head_];
    std::swap(item.packet, slot.packet);
    item.length = slot.length;
    item.context = std::move(slot.context);
    item.client = slot.client;
    head_ = (head_ + 1) % capacity;
    --count_;
  }
  // Every receive thread waiting for room looks again.
  if (was_full) room_ready_.notify_all();
  return &item;
}

void WorkQueue::close() {
  {
    // Under the mutex, so that no waiter can miss the flag and the wake-up.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  work_ready_.notify_all();
  room_ready_.notify_all();
}

bool WorkQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t WorkQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace recursor
