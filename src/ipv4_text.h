#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Dotted-decimal IPv4 text: exactly four decimal parts worth 0..255,
// separated by single dots, nothing else (no blanks, signs or trailing dot).
// Zone files allow leading zeros in a part ("010" reads as 10); addresses in
// configuration and on the command line do not ("0" alone is fine).
namespace ipv4_text {

enum class LeadingZeros { allowed, rejected };

std::optional<std::array<uint8_t, 4>> parse(std::string_view text, LeadingZeros leading_zeros);

}  // namespace ipv4_text
