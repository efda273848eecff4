#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "test_files.h"

// Helpers for the serving-infrastructure tests.
namespace infra_test {

using test_support::StderrCapture;
using test_support::TempDir;
using test_support::writeFile;

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int connectLoopback(uint16_t port);
// Writes all of data; false on failure.
bool sendAll(int fd, std::string_view data);
// Reads until the peer closes or timeout_ms pass without it; `closed` tells
// which happened.
std::string readUntilClosed(int fd, int timeout_ms, bool* closed = nullptr);

}  // namespace infra_test
