#include "file_write.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "signals.h"

namespace {

// One step of a scripted write: take at most `take` octets, or fail with
// `err` (take < 0).
struct Step {
  int take;
  int err = 0;
};

// The script the fake write plays, and what it was handed.
struct Script {
  std::vector<Step> steps;
  size_t next = 0;
  std::string written;
  size_t calls = 0;
};
Script script;

ssize_t scriptedWrite(int, const void* data, size_t size) {
  ++script.calls;
  if (script.next == script.steps.size()) {
    // Past the script: everything goes.
    script.written.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
  }
  const Step step = script.steps[script.next++];
  if (step.take < 0) {
    errno = step.err;
    return -1;
  }
  const size_t n = std::min(size, static_cast<size_t>(step.take));
  script.written.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

struct WriteCase {
  const char* name;
  std::string text;
  std::vector<Step> steps;
  int result;           // what writeAll returns
  std::string written;  // what reached the descriptor, in order
  size_t calls;         // writes made
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteAll : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteAll, WritesEverythingOnceOrStopsAtTheFailure) {
  const WriteCase& c = GetParam();
  script = Script{};
  script.steps = c.steps;
  EXPECT_EQ(file_write::writeAll(7, c.text, scriptedWrite), c.result);
  EXPECT_EQ(script.written, c.written);
  EXPECT_EQ(script.calls, c.calls);
}

const Step kEintr{-1, EINTR};

INSTANTIATE_TEST_SUITE_P(
    Table, WriteAll,
    testing::Values(
        WriteCase{"at_once", "hello", {}, 0, "hello", 1},
        WriteCase{"nothing_to_write", "", {}, 0, "", 0},
        WriteCase{
            "short_writes_go_on_with_the_rest", "abcdefgh", {{3}, {1}, {2}}, 0, "abcdefgh", 4},
        WriteCase{"interrupted_write_is_made_again", "abc", {kEintr, kEintr}, 0, "abc", 3},
        WriteCase{"interrupted_between_short_writes",
                  "abcdef",
                  {{2}, kEintr, {1}, kEintr},
                  0,
                  "abcdef",
                  5},
        WriteCase{
            "full_disk_after_a_short_write", "abcdef", {{4}, {-1, ENOSPC}}, ENOSPC, "abcd", 2},
        WriteCase{"closed_peer_at_once", "abc", {{-1, EPIPE}}, EPIPE, "", 1}),
    test_support::CaseName());

TEST(WriteAllDescriptor, AllOfALongTextReachesTheReader) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // More than the socket buffers hold: the writer waits for the reader.
  const std::string text(1 << 20, 'x');
  std::string read_back;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) read_back.append(buf, n);
  });
  EXPECT_EQ(file_write::writeAll(fds[0], text), 0);
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);
  EXPECT_EQ(read_back.size(), text.size());
}

TEST(WriteAllDescriptor, ClosedPeerIsTheWritesError) {
  signals::catchQuietly();  // as the programs do: EPIPE, not the end of the process
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  EXPECT_EQ(file_write::writeAll(fds[0], "abc"), EPIPE);
  ::close(fds[0]);
}

}  // namespace
