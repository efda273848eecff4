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
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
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
  EXPECT_EQ(log.text().substr(log.text().rfind("warning: line 22\n")), "warning: line 22\nerror: line 23\n");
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

}  // namespace
