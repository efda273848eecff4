/*
 * Runs shell commands for end-to-end tests: run() wraps a command in sh -c under timeout -s KILL
 * and gathers its combined output and exit status. dig() uses run() to query a loopback port and
 * parses dig's text into status, flags and whitespace-normalised record lines per section.
 */
#include "serve_process.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace serve_test {

CommandResult run(const std::string& command, int timeout_s) {
  CommandResult r;
  // Each ' becomes '\'' (close, escaped quote, reopen), so the command reaches sh unchanged inside
  // one single-quoted word.
  std::string full = "timeout -s KILL " + std::to_string(timeout_s) + " sh -c '" + [&] {
    std::string q;
    for (char c : command) {
      if (c == '\'') q += "'\\''";
      else q += c;
    }
    return q;
  }() + "' 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // A shell ended by a signal gives -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool DigResult::hasFlag(std::string_view f) const {
  for (const auto& x : flags) {
    if (x == f) return true;
  }
  return false;
}

DigResult dig(int port, const std::string& name, const std::string& type, const std::string& options) {
  DigResult d;
  d.raw = run("dig +tries=1 +time=5 @127.0.0.1 -p " + std::to_string(port) + " " + options + " " + name + " " + type)
              .out;
  std::istringstream in(d.raw);
  std::string line;
  std::vector<std::string>* section = nullptr;
  while (std::getline(in, line)) {
    // Only the first status line counts; the value runs up to the next comma.
    if (auto at = line.find("status: "); at != std::string::npos && d.status.empty()) {
      d.status = line.substr(at + 8, line.find(',', at) - at - 8);
    } else if (line.rfind(";; flags: ", 0) == 0) {
      // The flags are the words between ";; flags: " and the next ';'.
      std::istringstream fl(line.substr(10, line.find(';', 10) - 10));
      for (std::string f; fl >> f;) d.flags.push_back(f);
    } else if (line == ";; ANSWER SECTION:") {
      section = &d.answer;
    } else if (line == ";; AUTHORITY SECTION:") {
      section = &d.authority;
    } else if (line == ";; ADDITIONAL SECTION:") {
      section = &d.additional;
    } else if (line.empty() || line[0] == ';') {
      // A blank line ends the current section; comment lines are skipped.
      if (line.empty()) section = nullptr;
    } else if (section != nullptr) {
      std::string norm;
      std::istringstream ws(line);
      // Runs of tabs and blanks collapse to single blanks.
      for (std::string w; ws >> w;) norm += (norm.empty() ? "" : " ") + w;
      section->push_back(norm);
    }
  }
  return d;
}

}  // namespace serve_test
