#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace authresp_test {

// Decodes one DNS message with python3-dnspython, an independent decoder, and
// returns dnspython's text form of it ("id 4660\nopcode QUERY\n..."), or
// "ERROR: <exception>" when dnspython rejects the octets. None when no python3
// with dnspython is installed (callers skip then).
std::optional<std::string> decodeWithDnspython(std::span<const uint8_t> wire);

}  // namespace authresp_test
