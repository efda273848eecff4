/*
 * After catchQuietly, writing to a pipe with no reader must fail with EPIPE, and raising SIGIO
 * must not end the process.
 */
#include "signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

TEST(Signals, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  signals::catchQuietly();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  EXPECT_EQ(raise(SIGIO), 0);
}

}  // namespace
