/*
 * Writes diagnostic lines to standard error, each prefixed with its level word and coloured when
 * colorsEnabled() allows it, which is decided once per process. Write failures are ignored, and
 * the out-of-memory path uses fixed literals so it needs no allocation.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file_write.h"

namespace diag {

namespace {

bool decideColors() {
  // Precedence: a non-empty NO_COLOR disables colours. Otherwise a CLICOLOR_FORCE that is neither
  // empty nor "0" forces them. Otherwise only a terminal whose TERM is not "dumb" gets them, and
  // an unset TERM on a terminal counts as coloured.
  const char* no = std::getenv("NO_COLOR");
  if (no != nullptr && no[0] != '\0') return false;
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && force[0] != '\0' && std::string_view(force) != "0") return true;
  if (!isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

void writeAll(std::string_view s) { (void)file_write::writeAll(STDERR_FILENO, s); }

}  // namespace

bool colorsEnabled() {
  // A function-local static is initialised once and thread-safely, so the environment is read only
  // on the first call.
  static const bool enabled = decideColors();
  return enabled;
}

void write(Level level, std::string_view message) {
  std::string_view word = level == Level::error     ? "error"
                          : level == Level::warning ? "warning"
                                                    : "info";
  std::string_view color = level == Level::error     ? "\x1b[1;31m"
                           : level == Level::warning ? "\x1b[1;33m"
                                                     : "\x1b[1;32m";
  std::string line;
  // The extra 32 octets leave room for the prefix and ": ", so the appends usually allocate only
  // once.
  line.reserve(message.size() + 32);
  if (colorsEnabled()) {
    line.append(color).append(word).append("\x1b[0m");
  } else {
    line.append(word);
  }
  line.append(": ").append(message).push_back('\n');
  writeAll(line);
}

// noexcept and free of allocation, for use when building a line has already failed.
void writeOutOfMemory(Level level) noexcept {
  writeAll(level == Level::error     ? "error: a log line was left out: OutOfMemory\n"
           : level == Level::warning ? "warning: a log line was left out: OutOfMemory\n"
                                     : "info: a log line was left out: OutOfMemory\n");
}

void plain(std::string_view text) { writeAll(text); }

}  // namespace diag
