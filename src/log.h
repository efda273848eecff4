#pragma once

#include <charconv>
#include <concepts>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors.h"

// Diagnostics: one line each to standard error, "<level>: <message>".
// The level word is coloured on a terminal; NO_COLOR turns colours off and
// CLICOLOR_FORCE turns them on even when standard error is not a terminal.
namespace diag {

enum class Level { error, warning, info };

namespace detail {
inline void appendPart(std::string& out, std::string_view s) { out.append(s); }
inline void appendPart(std::string& out, const char* s) { out.append(s); }
inline void appendPart(std::string& out, const std::string& s) { out.append(s); }
inline void appendPart(std::string& out, char c) { out.push_back(c); }
inline void appendPart(std::string& out, Error e) { out.append(errorName(e)); }
inline void appendPart(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void appendPart(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace detail

// Concatenates strings, characters, integers and error names.
template <typename... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::appendPart(out, args), ...);
  return out;
}

// Writes one whole line with a single write so concurrent threads never interleave.
void write(Level level, std::string_view message);
// Writes text as it is (help, usage, start lines), without a level word.
void plain(std::string_view text);
// Whether level words are coloured; decided once from the environment.
bool colorsEnabled();

// Says that a line was left out for want of memory; allocates nothing.
void writeOutOfMemory(Level level) noexcept;

// One line of the parts; when there is no memory for its text, the line
// left out is reported instead of ending the caller.
template <typename... Args>
void line(Level level, const Args&... args) noexcept {
  try {
    write(level, cat(args...));
  } catch (const std::bad_alloc&) {
    writeOutOfMemory(level);
  }
}

template <typename... Args>
void error(const Args&... args) {
  line(Level::error, args...);
}
template <typename... Args>
void warning(const Args&... args) {
  line(Level::warning, args...);
}
template <typename... Args>
void info(const Args&... args) {
  line(Level::info, args...);
}

}  // namespace diag
