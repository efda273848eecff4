/*
 * Tests a fixed-capacity list of nameserver addresses. Loading the root hints replaces whatever it
 * held with the thirteen root addresses, in order, at the given port. Appends beyond thirteen are
 * dropped. replace keeps the first thirteen of what it is given, even when the source is a span
 * over its own storage.
 */
#include "recursor_nameserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace recursor;

SocketAddress v4(uint8_t last, uint16_t port = 53) {
  return SocketAddress::v4(192, 0, 2, last, port);
}

TEST(RootHints, ThirteenRootServersAToMAtThePort) {
  const char* const expected[] = {
      "198.41.0.4",   "170.247.170.2", "192.33.4.12",   "199.7.91.13",   "192.203.230.10",
      "192.5.5.241",  "192.112.36.4",  "198.97.190.53", "192.36.148.17", "192.58.128.30",
      "193.0.14.129", "199.7.83.42",   "202.12.27.33",
  };
  for (uint16_t port : {53, 5300}) {
    NameserverSet set;
    set.append(v4(1));  // loading replaces what was held
    set.loadRoots(port);
    ASSERT_EQ(set.slice().size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
      EXPECT_EQ(recursor_nameserver::root_servers[i], expected[i]);
      EXPECT_EQ(set.slice()[i].toString(), std::string(expected[i]) + ":" + std::to_string(port));
    }
  }
}

TEST(NameserverSet, HoldsAtMostThirteenInInsertionOrder) {
  NameserverSet set;
  EXPECT_TRUE(set.empty());
  for (uint8_t i = 0; i < 15; ++i) set.append(v4(i));
  ASSERT_EQ(set.count, 13);
  for (uint8_t i = 0; i < 13; ++i) EXPECT_EQ(set.slice()[i], v4(i));

  std::vector<SocketAddress> list;
  for (uint8_t i = 100; i < 116; ++i) list.push_back(v4(i, 5353));
  struct Case {
    size_t given;
    size_t held;
  };
  // When sixteen addresses are given, the first thirteen of the list are held.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{13, 13}, Case{16, 13}}) {
    SCOPED_TRACE(c.given);
    set.replace({list.data(), c.given});
    ASSERT_EQ(set.slice().size(), c.held);
    EXPECT_EQ(set.empty(), c.held == 0);
    for (size_t i = 0; i < c.held; ++i) EXPECT_EQ(set.slice()[i], list[i]);
  }

  // A tail of its own addresses.
  set.replace(set.slice().subspan(2));
  // Replacing the thirteen held addresses with their own tail from index 2 leaves eleven: list[2]
  // through list[12], moved to the front.
  ASSERT_EQ(set.count, 11);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(set.slice()[i], list[i + 2]);
}

}  // namespace
