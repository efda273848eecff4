#pragma once

// The queue between the recursor's receive threads and its workers: a ring of
// queries the answer cache could not answer, each read once by the receive
// thread and carried with its parse, so that a worker resolves it at once.
// Every buffer is made when the queue is set up and reused: queueing and
// taking a query allocate nothing.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "query_protocol.h"
#include "result.h"
#include "socket_address.h"

namespace recursor {

// One query to resolve: the datagram's octets (the first `length` of
// `packet`, which keeps room for the largest datagram so that the buffer is
// reused), its parse, and where the reply goes. The parse's views point into
// `packet`; its records are not kept.
struct QueuedQuery {
  std::vector<uint8_t> packet;
  size_t length = 0;
  QueryParseContext context;
  SocketAddress client;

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
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Makes room for `capacity` queries and one item for each of `takers`,
  // every buffer `packet_size` octets, and empties the queue. OutOfMemory.
  Status allocate(size_t capacity, size_t takers, size_t packet_size);

  // The room left, once there is some (another receive thread may take it
  // first); 0 once closed.
  size_t waitForRoom();
  // Queues `queries` under one lock, waiting for room as it must, and wakes
  // no more waiting takers than there is new work for. False once closed:
  // the rest is not queued.
  bool push(std::span<ArrivedQuery> queries);
  // Taker `taker`'s next query, waiting for one; null once the queue is
  // closed and empty. The item stays the taker's until its next take.
  QueuedQuery* take(size_t taker);
  // Queues nothing more and wakes every waiter; takers still empty the queue.
  void close();
  bool closed() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // takers wait here on an empty queue
  std::condition_variable room_ready_;  // receive threads, on a full one
  // A ring: slots [head, head + count) hold queries for the takers.
  std::vector<QueuedQuery> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t idle_takers_ = 0;
  bool closed_ = false;
  // Each taker's own item: taking swaps its buffer with the slot's, so that
  // no octets are copied.
  std::vector<QueuedQuery> items_;
};

}  // namespace recursor
