#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// What hex decoding passes over between digits.
enum class HexSpacing {
  blanks,    // spaces and line feeds only; any other character fails
  anything,  // every character that is not a hexadecimal digit
};

// Octets from hexadecimal text, two digits an octet, either case; nothing
// when a character is not allowed or a digit is left over.
std::optional<std::vector<uint8_t>> decodeHex(std::string_view text, HexSpacing spacing);
// Lower-case hexadecimal, two digits an octet, `separator` between octets.
std::string encodeHex(std::span<const uint8_t> octets, std::string_view separator = "");

}  // namespace test_support
