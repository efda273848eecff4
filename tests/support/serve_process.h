#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "test_files.h"
#include "test_process.h"

namespace serve_test {

using test_support::freePort;
using test_support::Process;
using test_support::TempDir;

struct CommandResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};
// Runs `command` through /bin/sh, killed after `timeout_s` seconds.
CommandResult run(const std::string& command, int timeout_s = 20);

// What dig printed about one exchange.
struct DigResult {
  std::string status;  // NOERROR, NXDOMAIN, REFUSED, ... ("" when no reply)
  std::vector<std::string> flags;
  std::vector<std::string> answer, authority, additional;  // record lines, tabs as blanks
  std::string raw;
  bool hasFlag(std::string_view f) const;
};
// dig @127.0.0.1 -p port name type, one try of 5 s, with extra options (a
// later +time= wins).
DigResult dig(int port, const std::string& name, const std::string& type, const std::string& options = "");

}  // namespace serve_test
