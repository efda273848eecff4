#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_process.h"

// Commands, tools and log reading for the load balancer's end-to-end tests;
// every wait is bounded.
namespace vantor_test {

using test_support::freePort;
using test_support::Process;
using test_support::readFile;
using test_support::TempDir;

// Runs a shell command with a time limit; returns its standard output and
// sets `status` to its exit status.
std::string run(const std::string& command, int* status = nullptr);
// The path of a program on PATH or in /usr/sbin, or "" when it is missing.
std::string findTool(const std::string& name);

// Polls the file every 10 ms until it contains `text` or timeout_ms passes.
bool waitForText(const std::string& path, const std::string& text, int timeout_ms);
// Lines of `text` equal to `line`.
int countLines(const std::string& text, const std::string& line);

// TCP states as /proc/net/tcp numbers them.
constexpr int tcp_established = 1;
constexpr int tcp_close_wait = 8;
// The states of this network namespace's IPv4 TCP sockets whose peer is
// port `port`.
std::vector<int> tcpStatesTo(uint16_t port);

}  // namespace vantor_test
