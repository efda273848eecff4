#pragma once

#include <string_view>

// Character classes of the C locale, without its locale lookups, and
// trimming by a caller-chosen set of characters: the text formats differ in
// what they count as blank (zone files: space and tab; configuration lines
// also carriage returns, or all ASCII white space).
namespace ascii {

inline constexpr std::string_view blanks = " \t";
inline constexpr std::string_view whitespace = " \t\n\r\v\f";

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of one hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` without the characters of `chars` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view chars) {
  size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace ascii
