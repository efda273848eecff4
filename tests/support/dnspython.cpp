/*
 * Runs an external python3 with dnspython over a message written to a temporary file and collects
 * its printed text. The interpreter is probed once and reused.
 */
#include "dnspython.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace test_support {

namespace {

// The script goes inside double quotes on a shell command line, so it must contain no double
// quote. Parse errors are caught and printed as "ERROR: <type>" with exit status 0.
constexpr std::string_view kScript =
    "import sys, dns.message\n"
    "wire = open(sys.argv[1], 'rb').read()\n"
    "try:\n"
    "    m = dns.message.from_wire(wire)\n"
    "except Exception as e:\n"
    "    print('ERROR: ' + type(e).__name__)\n"
    "else:\n"
    "    print(m.to_text())\n";

bool runs(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The first interpreter that can import dnspython, found once.
const std::optional<std::string>& python() {
  // A static local, so probing runs at most once per process, even across threads.
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      std::string probe = std::string(candidate) + " -c 'import dns.message' >/dev/null 2>&1";
      if (runs(probe)) return std::string(candidate);
    }
    return std::nullopt;
  }();
  return found;
}

}  // namespace

std::optional<std::string> decodeWithDnspython(std::span<const uint8_t> wire) {
  const auto& py = python();
  if (!py) return std::nullopt;

  char path[] = "/tmp/dnstest_wire_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "ERROR: cannot create a file for the message";
  // A short write counts as a failure.
  const bool written = ::write(fd, wire.data(), wire.size()) == static_cast<ssize_t>(wire.size());
  ::close(fd);
  std::string out;
  if (!written) {
    out = "ERROR: cannot write the message";
  } else {
    const std::string command = *py + " -c \"" + std::string(kScript) + "\" " + path;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
      out = "ERROR: cannot start python3";
    } else {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      // A non-zero exit whose output is not already an "ERROR: " line gets the prefix, so callers
      // still see a failure.
      if (pclose(p) != 0 && out.rfind("ERROR: ", 0) != 0) out = "ERROR: python3 failed: " + out;
    }
  }
  ::unlink(path);
  return out;
}

}  // namespace test_support
