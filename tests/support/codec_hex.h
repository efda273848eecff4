#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "name.h"

namespace codectest {

// Octets from hexadecimal text; blanks and newlines are ignored.
std::vector<uint8_t> hex(std::string_view text);
// Lower-case hexadecimal, two digits an octet, no separators.
std::string toHex(std::span<const uint8_t> octets);
// A name from dotted text; the test fails loudly on bad text.
DnsName dn(std::string_view text);
// Dotted text of a name.
std::string str(const DnsName& n);
// Reads a hex fixture below tests/fixtures/ ('#' starts a comment line).
std::vector<uint8_t> fixture(std::string_view relative_path);

}  // namespace codectest
