#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors.h"
#include "socket_address.h"

// How every program's failed start-up ends: one error line that names what
// failed (a configuration file with its line and key, a file, an address, a
// control socket path), then "error: " and the error's name as the last
// line, and exit status 1. Start-up runs on the main thread: the step that
// fails notes its place, and the program reports it as it gives up, after
// whatever it tears down has logged its own lines.
namespace start_failure {

// Notes what failed; a later note replaces an earlier one.
void note(std::string where) noexcept;
// Forgets the note, for start-up that goes on after a failure it got over.
void clear() noexcept;

// The noted place, when there is one, then "error: " and the error's name;
// gives the exit status, 1.
int report(Error e);

// The places, as the line names them (empty when there is no memory for
// the text).
std::string configFile(std::string_view path) noexcept;
// `line` counts from 1.
std::string configLine(std::string_view path, size_t line, std::string_view key) noexcept;
std::string environmentVariable(std::string_view name) noexcept;
// `what` names the file's use: "Zone", "Sample zone".
std::string file(std::string_view what, std::string_view path) noexcept;
// `what` names the service: "UDP listen", "HTTP metrics".
std::string address(std::string_view what, const SocketAddress& address) noexcept;
std::string controlSocket(std::string_view path) noexcept;
// A command-line option, and what was wrong with it when that is known.
std::string option(std::string_view name, std::string_view why = {}) noexcept;
// A command-line argument that is no option the program takes.
std::string argument(std::string_view arg) noexcept;
// `place` followed by what was wrong there.
std::string withProblem(std::string_view place, std::string_view why) noexcept;

// Where loading a configuration file stopped: the line (from 1) and key, or
// the environment variable; neither when the file cannot be read or fails
// as a whole.
struct ConfigPlace {
  size_t line = 0;
  std::string key;
  std::string variable;

  // The place of a failed load of the file at `path`.
  std::string describe(std::string_view path) const noexcept;
};

}  // namespace start_failure
