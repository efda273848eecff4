/*
 * Parses four dot-separated decimal parts left to right and fails on any part out of range, a
 * missing part, or text left over.
 */
#include "ipv4_text.h"

#include "ascii.h"

namespace ipv4_text {

std::optional<std::array<uint8_t, 4>> parse(std::string_view text, LeadingZeros leading_zeros) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (pos == text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && ascii::isDigit(text[pos])) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      // The check runs after each digit, so "0000000300" fails once the value reaches 300, and
      // value cannot overflow.
      if (value > 255) return std::nullopt;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    if (leading_zeros == LeadingZeros::rejected && text[start] == '0' && pos - start > 1)
      return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

}  // namespace ipv4_text
