// The ring between the recursor's receive threads and its workers: what a
// worker takes is the query as received and parsed, independent of the
// receive buffer it came from, in the order queued; a full ring keeps the
// newest queries, and a query older than a client waits is never taken.

#include "recursor_work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "packet.h"

using test_support::Bytes;
using test_support::PacketBuilder;

namespace {

using namespace recursor;

constexpr size_t kPacketSize = 4096;

// A queue on a clock the test moves, counting what it holds in `queued`.
struct TestQueue {
  explicit TestQueue(size_t capacity, size_t takers = 1) {
    EXPECT_TRUE(queue.allocate(WorkQueue::Setup{
        .capacity = capacity,
        .takers = takers,
        .packet_size = kPacketSize,
        .clock = [this] { return now_ms.load(); },
        .max_wait_ms = work_queue::max_wait_ms,
        .queued = &queued,
    }));
  }
  std::atomic<int64_t> now_ms{5000};
  std::atomic<size_t> queued{99};
  WorkQueue queue;
};

// `name`'s query with ID `id`, an OPT record carrying one option.
Bytes queryFor(std::string_view name, uint16_t id) {
  return PacketBuilder(id)
      .flags(0x01)
      .question(name)
      .opt(1232, 0, Bytes{0, 10, 0, 2, 0xAB, 0xCD})
      .bytes();
}

// Parses `packet` (kept in `buffer`, as a receive thread keeps its batch)
// into an arrival from 127.0.0.1:`port`.
ArrivedQuery arrival(const Bytes& buffer, uint16_t port) {
  auto context = query_protocol::parseQuery(buffer);
  EXPECT_TRUE(context);
  return ArrivedQuery{buffer, context ? std::move(*context) : QueryParseContext{},
                      SocketAddress::v4(127, 0, 0, 1, port)};
}

TEST(RecursorWorkQueue, ATakerGetsTheParseAndOctetsOfEachQueryInOrder) {
  TestQueue q(4);
  WorkQueue& queue = q.queue;
  // One receive buffer, reused for each query as a batch is.
  Bytes buffer = queryFor("a.example.", 1);
  std::vector<ArrivedQuery> first{arrival(buffer, 1001)};
  ASSERT_TRUE(queue.push(first));
  const Bytes second_query = queryFor("bb.example.", 2);
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  buffer = second_query;
  std::vector<ArrivedQuery> second{arrival(buffer, 1002)};
  ASSERT_TRUE(queue.push(second));
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_EQ(queue.size(), 2u);

  const struct {
    const char* name;
    uint16_t id;
    uint16_t port;
  } expected[] = {{"a.example.", 1, 1001}, {"bb.example.", 2, 1002}};
  for (const auto& e : expected) {
    const QueuedQuery* item = queue.take(0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->context.qname, test_support::dn(e.name));
    EXPECT_EQ(item->context.query_id, e.id);
    EXPECT_TRUE(item->context.msg.header.rd());
    EXPECT_EQ(item->client, SocketAddress::v4(127, 0, 0, 1, e.port));
    EXPECT_EQ(test_support::toHex(Bytes(item->octets().begin(), item->octets().end())),
              test_support::toHex(queryFor(e.name, e.id)));
    // The parse's views point into the queued octets, not the receive buffer.
    ASSERT_TRUE(item->context.edns_info);
    EXPECT_EQ(item->context.edns_info->udp_payload_size, 1232);
    EXPECT_EQ(test_support::toHex(Bytes(item->context.edns_info->options_data.begin(),
                                        item->context.edns_info->options_data.end())),
              "000a0002abcd");
    EXPECT_GE(item->context.edns_info->options_data.data(), item->packet.data());
    EXPECT_LE(
        item->context.edns_info->options_data.data() + item->context.edns_info->options_data.size(),
        item->packet.data() + item->length);
  }
  EXPECT_EQ(queue.size(), 0u);
}

TEST(RecursorWorkQueue, ClosedItQueuesNothingMoreButTakersEmptyIt) {
  TestQueue t(4, 2);
  WorkQueue& queue = t.queue;
  const Bytes q = queryFor("a.example.", 1);
  std::vector<ArrivedQuery> one{arrival(q, 1)};
  ASSERT_TRUE(queue.push(one));
  queue.close();
  std::vector<ArrivedQuery> late{arrival(q, 2)};
  EXPECT_FALSE(queue.push(late));
  const QueuedQuery* item = queue.take(0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->client.port(), 1);
  EXPECT_EQ(queue.take(1), nullptr);
}

TEST(RecursorWorkQueue, AWaitingTakerIsWokenByAPushAndByClose) {
  TestQueue t(4, 2);
  WorkQueue& queue = t.queue;
  const Bytes q = queryFor("a.example.", 7);
  std::vector<uint16_t> got;
  std::thread taker([&] {
    while (const QueuedQuery* item = queue.take(0)) got.push_back(item->context.query_id);
  });
  std::vector<ArrivedQuery> one{arrival(q, 1)};
  ASSERT_TRUE(queue.push(one));
  queue.close();
  taker.join();
  EXPECT_EQ(got, std::vector<uint16_t>{7});
}

TEST(RecursorWorkQueue, AFullRingKeepsTheNewestQueriesAndCountsWhatItHolds) {
  TestQueue t(3);
  EXPECT_EQ(t.queued.load(), 0u);
  std::vector<Bytes> packets;
  for (uint16_t id = 1; id <= 5; ++id) packets.push_back(queryFor("a.example.", id));
  std::vector<ArrivedQuery> first{arrival(packets[0], 1), arrival(packets[1], 2)};
  ASSERT_TRUE(t.queue.push(first));
  EXPECT_EQ(t.queued.load(), 2u);
  // Never waits: 3 fills the ring, 4 and 5 push out 1 and 2.
  std::vector<ArrivedQuery> second{arrival(packets[2], 3), arrival(packets[3], 4),
                                   arrival(packets[4], 5)};
  ASSERT_TRUE(t.queue.push(second));
  EXPECT_EQ(t.queue.size(), 3u);
  EXPECT_EQ(t.queued.load(), 3u);
  EXPECT_EQ(t.queue.displaced(), 2u);
  for (uint16_t id = 3; id <= 5; ++id) {
    const QueuedQuery* item = t.queue.take(0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->context.query_id, id);
    EXPECT_EQ(t.queued.load(), static_cast<size_t>(5 - id));
  }
}

struct AgeCase {
  const char* name;
  int64_t waited_ms;  // between push and take
  bool taken;
};

const AgeCase kAges[] = {
    {"at_once", 0, true},
    {"as_long_as_a_client_waits", work_queue::max_wait_ms, true},
    {"longer", work_queue::max_wait_ms + 1, false},
};

class RecursorWorkQueueAge : public testing::TestWithParam<AgeCase> {};

TEST_P(RecursorWorkQueueAge, AQueryOlderThanAClientWaitsIsDroppedWhenTaken) {
  const AgeCase& c = GetParam();
  TestQueue t(4);
  const Bytes old_query = queryFor("old.example.", 1);
  const Bytes new_query = queryFor("new.example.", 2);
  std::vector<ArrivedQuery> old{arrival(old_query, 1)};
  ASSERT_TRUE(t.queue.push(old));
  t.now_ms += c.waited_ms;
  std::vector<ArrivedQuery> young{arrival(new_query, 2)};
  ASSERT_TRUE(t.queue.push(young));
  const QueuedQuery* item = t.queue.take(0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->context.query_id, c.taken ? 1 : 2);
  EXPECT_EQ(t.queue.aged(), c.taken ? 0u : 1u);
  EXPECT_EQ(t.queued.load(), c.taken ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RecursorWorkQueueAge, testing::ValuesIn(kAges),
                         test_support::CaseName());

}  // namespace
