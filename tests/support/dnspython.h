#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace test_support {

// Decodes one DNS message with python3-dnspython, an independent decoder, and
// returns dnspython's text form of it ("id 4660\nopcode QUERY\n..."), or
// "ERROR: <why>" when dnspython rejects the octets or cannot be run. None
// only when no python3 with dnspython is installed: callers skip then, saying
// so (GTEST_SKIP() << kNoDnspython).
std::optional<std::string> decodeWithDnspython(std::span<const uint8_t> wire);

inline constexpr const char* kNoDnspython =
    "python3 with dnspython is not installed (python3-dnspython)";

}  // namespace test_support
