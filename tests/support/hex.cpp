/*
 * Converts between hexadecimal text and octets for tests. hex reads digits in pairs, skips
 * whitespace and aborts through badHex on any other character, so a bad literal stops the run with
 * its text. toHex writes lower-case digits, with an optional separator between octets.
 */
#include "hex.h"

#include <cstdio>
#include <cstdlib>

namespace test_support {

namespace {

[[noreturn]] void badHex(std::string_view text, std::string_view why) {
  std::fprintf(stderr, "test hex %s: \"%.*s\"\n", std::string(why).c_str(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      continue;
    else
      badHex(text, "has a character that is no digit");
    // The first digit of a pair waits in high, where -1 means none is pending, and the second
    // completes the octet: "4f" gives 4 << 4 | 15 = 0x4f.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still pending at the end means an odd digit count, such as "abc".
  if (high >= 0) badHex(text, "has an odd number of digits");
  return out;
}

std::string toHex(std::span<const uint8_t> octets, std::string_view separator) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(octets.size() * (2 + separator.size()));
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) s.append(separator);
    // The high nibble picks the first character, so 0x4f becomes "4" then "f".
    s.push_back(digits[octets[i] >> 4]);
    s.push_back(digits[octets[i] & 15]);
  }
  return s;
}

}  // namespace test_support
