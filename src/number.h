#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "result.h"

namespace number {

// The one unsigned reader for numbers in zone files, configuration files,
// environment variables and command-line values:
//   an optional "+" (or "-" when every digit is zero, reading 0), then digits,
//   among which "_" may stand anywhere but first or last and is skipped.
// A non-digit (or an empty text) fails with InvalidCharacter; a value wider
// than T, or a negative one, fails with Overflow.
template <std::unsigned_integral T>
Result<T> parseUnsigned(std::string_view text, unsigned base = 10) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return Error::InvalidCharacter;
  T value = 0;
  for (char c : text) {
    if (c == '_') continue;
    unsigned digit = static_cast<unsigned>(c) - '0';
    if (c < '0' || c > '9' || digit >= base) return Error::InvalidCharacter;
    if (negative) {
      if (digit != 0) return Error::Overflow;
      continue;
    }
    if (value > (std::numeric_limits<T>::max() - digit) / base) return Error::Overflow;
    value = static_cast<T>(value * base + digit);
  }
  return value;
}

}  // namespace number
