/*
 * SIGPIPE and SIGIO get a do-nothing handler with SA_RESTART, so system calls they interrupt
 * resume instead of failing with EINTR.
 */
#include "signals.h"

#include <csignal>

namespace signals {

namespace {

void ignore(int) {}

}  // namespace

void catchQuietly() {
  struct sigaction action {};
  action.sa_handler = ignore;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGIO, &action, nullptr);
}

}  // namespace signals
