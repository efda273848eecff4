// The ring between the recursor's receive threads and its workers: what a
// worker takes is the query as received and parsed, independent of the
// receive buffer it came from, in the order queued.

#include "recursor_work_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "packet.h"

using test_support::Bytes;
using test_support::PacketBuilder;

namespace {

using namespace recursor;

constexpr size_t kPacketSize = 4096;

// `name`'s query with ID `id`, an OPT record carrying one option.
Bytes queryFor(std::string_view name, uint16_t id) {
  return PacketBuilder(id).flags(0x01).question(name).opt(1232, 0, Bytes{0, 10, 0, 2, 0xAB, 0xCD}).bytes();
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
  WorkQueue queue;
  ASSERT_TRUE(queue.allocate(4, 1, kPacketSize));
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
    EXPECT_LE(item->context.edns_info->options_data.data() +
                  item->context.edns_info->options_data.size(),
              item->packet.data() + item->length);
  }
  EXPECT_EQ(queue.size(), 0u);
}

TEST(RecursorWorkQueue, ClosedItQueuesNothingMoreButTakersEmptyIt) {
  WorkQueue queue;
  ASSERT_TRUE(queue.allocate(4, 2, kPacketSize));
  const Bytes q = queryFor("a.example.", 1);
  std::vector<ArrivedQuery> one{arrival(q, 1)};
  ASSERT_TRUE(queue.push(one));
  queue.close();
  std::vector<ArrivedQuery> late{arrival(q, 2)};
  EXPECT_FALSE(queue.push(late));
  EXPECT_EQ(queue.waitForRoom(), 0u);
  const QueuedQuery* item = queue.take(0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->client.port(), 1);
  EXPECT_EQ(queue.take(1), nullptr);
}

TEST(RecursorWorkQueue, AWaitingTakerIsWokenByAPushAndByClose) {
  WorkQueue queue;
  ASSERT_TRUE(queue.allocate(4, 2, kPacketSize));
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

}  // namespace
