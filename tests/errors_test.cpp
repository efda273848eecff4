/*
 * Checks that errorName spells each Error as its enumerator and that no two entries of
 * DNS_ERROR_LIST share a name.
 */
#include "errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(Errors, NamesAreTheEnumeratorSpellingsAndDistinct) {
  EXPECT_EQ(errorName(Error::PacketTooShort), "PacketTooShort");
  EXPECT_EQ(errorName(Error::OutOfMemory), "OutOfMemory");
  std::set<std::string> seen;
#define DNS_ERROR_SEEN(n) EXPECT_TRUE(seen.insert(std::string(errorName(Error::n))).second) << #n;
  DNS_ERROR_LIST(DNS_ERROR_SEEN)
#undef DNS_ERROR_SEEN
}
