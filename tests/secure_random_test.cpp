/*
 * Draws 200 values for each bound, from 1 to UINT64_MAX, and checks that each falls below it.
 */
#include "secure_random.h"

#include <gtest/gtest.h>

namespace {

TEST(SecureRandom, UniformStaysBelowTheBound) {
  for (uint64_t bound : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{1000}, UINT64_MAX}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(secure_random::uniform(bound), bound);
  }
}

}  // namespace
