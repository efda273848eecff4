#include "tcp_framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "cases.h"
#include "socket_util.h"

namespace {

using socket_util::Fd;

// What the peer does after the reader starts waiting.
enum class Peer { sends_at_once, sends_after_the_spin, closes, stays_silent };

struct WaitCase {
  const char* name;
  Peer peer;
  int64_t spin_us;             // 0: sleep at once
  std::optional<Error> error;  // none: two octets read
};

class AwaitData : public testing::TestWithParam<WaitCase> {};

// Polling before sleeping changes only how the reader waits: what it reads,
// an end of stream and a deadline come out as they do for a sleeping wait.
TEST_P(AwaitData, EndsAsASleepingWaitWould) {
  const WaitCase& c = GetParam();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd reader_fd(fds[0]);
  Fd peer_fd(fds[1]);

  std::thread peer([&] {
    if (c.peer == Peer::sends_after_the_spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint8_t octets[2] = {0x12, 0x34};
    switch (c.peer) {
      case Peer::sends_at_once:
      case Peer::sends_after_the_spin: EXPECT_EQ(::send(peer_fd.get(), octets, 2, 0), 2); break;
      case Peer::closes: peer_fd.reset(); break;
      case Peer::stays_silent: break;
    }
  });

  tcp_framing::StreamReader reader;
  const int64_t deadline = socket_util::monotonicMs() + (c.peer == Peer::stays_silent ? 50 : 5000);
  const int64_t spin_until = c.spin_us > 0 ? socket_util::monotonicUs() + c.spin_us : 0;
  Status st = reader.awaitData(reader_fd.get(), deadline, spin_until);
  peer.join();

  if (!c.error) {
    ASSERT_TRUE(st.ok()) << errorName(st.error());
    auto length = reader.readLength(reader_fd.get(), deadline);
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(*length, 0x1234u);
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(errorName(st.error()), errorName(*c.error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AwaitData,
    testing::Values(
        WaitCase{"sleeping_reads_data", Peer::sends_at_once, 0, std::nullopt},
        WaitCase{"spinning_reads_data", Peer::sends_at_once, 100'000, std::nullopt},
        WaitCase{"data_after_the_spin_is_read_asleep", Peer::sends_after_the_spin, 100,
                 std::nullopt},
        WaitCase{"close_while_spinning", Peer::closes, 1'000'000, Error::ConnectionClosed},
        WaitCase{"close_while_asleep", Peer::closes, 0, Error::ConnectionClosed},
        // The spin outlasts the deadline: the deadline still holds.
        WaitCase{"silence_past_the_deadline_while_spinning", Peer::stays_silent, 200'000,
                 Error::Timeout},
        WaitCase{"silence_past_the_deadline_asleep", Peer::stays_silent, 0, Error::Timeout}),
    test_support::CaseName());

}  // namespace
