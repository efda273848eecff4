#pragma once

// The queue between the recursor's receive threads and its workers: a ring of
// queries the answer cache could not answer, each read once by the receive
// thread and carried with its parse, so that a worker resolves it at once.
// Every buffer is made when the queue is set up and reused: queueing and
// taking a query allocate nothing.
//
// A receive thread never waits on it: when the ring is full, a new query
// takes the place of the oldest, which goes unanswered. A query that waited
// longer than its client does is dropped when a worker comes to it. Either
// way the workers spend their time on the queries whose clients still wait.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "query_protocol.h"
#include "recursor_state.h"
#include "result.h"
#include "socket_address.h"

namespace recursor {

namespace work_queue {

inline constexpr size_t default_capacity = 256;
// About how long a client waits for a reply before it asks again or gives
// up: a query queued longer is no longer worth a worker.
inline constexpr int64_t max_wait_ms = 2000;

}  // namespace work_queue

// One query to resolve: the datagram's octets (the first `length` of
// `packet`, which keeps room for the largest datagram so that the buffer is
// reused), its parse, where the reply goes and when it was queued. The
// parse's views point into `packet`; its records are not kept.
struct QueuedQuery {
  std::vector<uint8_t> packet;
  size_t length = 0;
  QueryParseContext context;
  SocketAddress client;
  int64_t queued_ms = 0;

  std::span<const uint8_t> octets() const noexcept { return {packet.data(), length}; }
};

// A query as the receive thread read it, to be queued: `context` is the parse
// of `packet`, whose octets are copied into the queue.
struct ArrivedQuery {
  std::span<const uint8_t> packet;
  QueryParseContext context;
  SocketAddress client;
};

class WorkQueue {
 public:
  struct Setup {
    size_t capacity = work_queue::default_capacity;
    size_t takers = 1;  // each gets an item of its own
    size_t packet_size = 0;
    // Stamps each query when queued and tells its age when taken.
    MonotonicMs clock;
    int64_t max_wait_ms = work_queue::max_wait_ms;
    // Kept equal to the number of queries queued, when given.
    std::atomic<size_t>* queued = nullptr;
  };

  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Makes every buffer and empties the queue. OutOfMemory.
  Status allocate(Setup setup);

  // Queues `queries` under one lock, never waiting: when the ring is full
  // each takes the place of the oldest query queued, which is dropped. Wakes
  // no more waiting takers than there is new work for. False once closed:
  // nothing is queued.
  bool push(std::span<ArrivedQuery> queries);
  // Taker `taker`'s next query, waiting for one; queries older than
  // max_wait_ms are dropped on the way. Null once the queue is closed and
  // empty. The item stays the taker's until its next take.
  QueuedQuery* take(size_t taker);
  // Queues nothing more and wakes every taker; they still empty the queue.
  void close();
  size_t size() const;
  // Queries dropped so far: pushed out of a full ring, and too old when taken.
  uint64_t displaced() const noexcept { return displaced_.load(std::memory_order_relaxed); }
  uint64_t aged() const noexcept { return aged_.load(std::memory_order_relaxed); }

 private:
  void publishCount() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // takers wait here on an empty queue
  // A ring: slots [head, head + count) hold queries, the oldest at head.
  std::vector<QueuedQuery> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t idle_takers_ = 0;
  bool closed_ = false;
  // Each taker's own item: taking swaps its buffer with the slot's, so that
  // no octets are copied.
  std::vector<QueuedQuery> items_;
  MonotonicMs clock_;
  int64_t max_wait_ms_ = work_queue::max_wait_ms;
  std::atomic<size_t>* queued_ = nullptr;
  std::atomic<uint64_t> displaced_{0};
  std::atomic<uint64_t> aged_{0};
};

}  // namespace recursor
