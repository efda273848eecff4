#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using Bytes = std::vector<uint8_t>;

// Octets from hexadecimal text, two digits an octet, either case; blanks,
// tabs and line feeds between digits are skipped. Any other character or an
// odd digit count is a mistake in the test itself: it aborts the program
// with the text, so that even a static table cannot hide it.
Bytes hex(std::string_view text);
// Lower-case hexadecimal, two digits an octet, `separator` between octets.
std::string toHex(std::span<const uint8_t> octets, std::string_view separator = "");

}  // namespace test_support
