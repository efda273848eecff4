#include "log_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace {

std::atomic<int64_t> fake_now_ms{5'000'000'000};
int64_t fakeClock() { return fake_now_ms.load(); }

class LineLimitTest : public testing::Test {
 protected:
  void SetUp() override { previous_ = diag::setLineLimitClock(fakeClock); }
  void TearDown() override { diag::setLineLimitClock(previous_); }

  static size_t lines(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }

  diag::ClockMs previous_ = nullptr;
};

TEST_F(LineLimitTest, BurstIsCutAndTheNextSecondSaysHowManyWereLeftOut) {
  diag::LineLimit limit("Flood", 3);
  test_support::StderrCapture log;
  for (int i = 0; i < 20; ++i) limit.warning("line ", i);
  EXPECT_EQ(log.text(), "warning: line 0\nwarning: line 1\nwarning: line 2\n");

  fake_now_ms += 999;  // still the same second
  limit.warning("line 20");
  EXPECT_EQ(lines(log.text(), "line"), 3u);

  fake_now_ms += 1;
  limit.warning("line 21");
  limit.warning("line 22");
  EXPECT_EQ(log.text(),
            "warning: line 0\nwarning: line 1\nwarning: line 2\n"
            "warning: Flood: 18 more lines left out\nwarning: line 21\nwarning: line 22\n");

  // A quiet second: nothing was held back, so no count.
  fake_now_ms += 5000;
  limit.error("line 23");
  EXPECT_EQ(log.text().substr(log.text().rfind("warning: line 22\n")),
            "warning: line 22\nerror: line 23\n");
}

TEST_F(LineLimitTest, ThreadsTogetherStayWithinTheLimitAndEveryLineIsAccountedFor) {
  diag::LineLimit limit("Shared", 4);
  test_support::StderrCapture log;
  constexpr int per_thread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) limit.warning("busy");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines(log.text(), "busy"), 4u);

  fake_now_ms += 1000;
  limit.warning("busy");
  std::smatch m;
  const std::string text = log.text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Shared: (\\d+) more lines left out"))) << text;
  EXPECT_EQ(std::stoi(m[1]), 4 * per_thread - 4);
}

// A burst that ends for good still has its count written: once its second
// is over, without waiting for a next line; and when the limit goes away.
TEST_F(LineLimitTest, HeldBackCountIsWrittenOnceItsSecondIsOver) {
  test_support::StderrCapture log;
  {
    diag::LineLimit limit("Burst", 3);
    for (int i = 0; i < 10; ++i) limit.error("line ", i);
    diag::flushEndedLineLimits();
    fake_now_ms += 999;
    diag::flushEndedLineLimits();
    EXPECT_EQ(lines(log.text(), "left out"), 0u);

    fake_now_ms += 1;
    diag::flushEndedLineLimits();
    diag::flushEndedLineLimits();  // written once
    EXPECT_EQ(log.text(),
              "error: line 0\nerror: line 1\nerror: line 2\n"
              "error: Burst: 7 more lines left out\n");
    // The next line that comes through does not repeat it.
    limit.error("line 10");
    EXPECT_EQ(lines(log.text(), "left out"), 1u);

    // Held back in the same second and written at shutdown.
    for (int i = 0; i < 4; ++i) limit.warning("late");
    diag::flushAllLineLimits();
    EXPECT_EQ(lines(log.text(), "Burst: 2 more lines left out"), 1u) << log.text();

    for (int i = 0; i < 3; ++i) limit.warning("last");
  }
  // The limit went away holding three lines back.
  const std::string tail =
      "warning: Burst: 2 more lines left out\nwarning: Burst: 3 more lines left out\n";
  const std::string text = log.text();
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// With the real clock the count comes unasked, about a second after the burst.
TEST(LineLimitRealClock, HeldBackCountIsWrittenUnasked) {
  diag::LineLimit limit("Unasked", 1);
  test_support::StderrCapture log;
  for (int i = 0; i < 4; ++i) limit.warning("line");
  EXPECT_TRUE(log.waitFor("Unasked: 3 more lines left out", 10000)) << log.text();
}

}  // namespace
