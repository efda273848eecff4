/*
 * Keeps one noted place of a start-up failure in a function-local string and turns it into the
 * last error lines when start-up gives up. Each helper builds its place text through text(), which
 * returns an empty string instead of throwing when memory runs out, so every helper can be
 * noexcept.
 */
#include "start_failure.h"

#include <new>
#include <utility>

#include "log.h"

namespace start_failure {

namespace {

// Written and read by the main thread alone.
std::string& place() {
  // Function-local, so the string exists on first use from any caller.
  static std::string text;
  return text;
}

// Without memory for its text a place goes unnamed; the error's name still
// closes the output.
template <typename... Args>
std::string text(const Args&... parts) noexcept {
  try {
    return diag::cat(parts...);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace

void note(std::string where) noexcept { place() = std::move(where); }

void clear() noexcept { place().clear(); }

int report(Error e) {
  // An empty place, whether never noted or a text that could not be built, is skipped, so only the
  // error line appears.
  if (!place().empty()) diag::error(place());
  diag::error(e);
  return 1;
}

std::string configFile(std::string_view path) noexcept { return text("Configuration file ", path); }

std::string configLine(std::string_view path, size_t line, std::string_view key) noexcept {
  return text("Configuration file ", path, ", line ", line, ", key '", key, "'");
}

std::string environmentVariable(std::string_view name) noexcept {
  return text("Environment variable ", name);
}

std::string file(std::string_view what, std::string_view path) noexcept {
  return text(what, " file ", path);
}

std::string address(std::string_view what, const SocketAddress& address) noexcept {
  // toString may throw bad_alloc before text() is reached, so it is caught here as well.
  try {
    return text(what, " address ", address.toString());
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string controlSocket(std::string_view path) noexcept {
  return text("Control socket path ", path);
}

std::string option(std::string_view name, std::string_view why) noexcept {
  return withProblem(text("Option ", name), why);
}

std::string argument(std::string_view arg) noexcept {
  return text("Argument ", arg, ": no such option");
}

std::string withProblem(std::string_view place, std::string_view why) noexcept {
  // An empty why gives the place alone: "Option -x" rather than "Option -x: ".
  if (why.empty()) return text(place);
  return text(place, ": ", why);
}

std::string ConfigPlace::describe(std::string_view path) const noexcept {
  if (!variable.empty()) return environmentVariable(variable);
  if (line != 0) return configLine(path, line, key);
  return configFile(path);
}

}  // namespace start_failure
