#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// Sends `line` and a line feed to the Unix-domain control socket at `path`
// and reads the reply until the server closes; none when no connection could
// be made or the server stayed open past `timeout_ms`.
std::optional<std::string> controlCommand(const std::string& path, std::string_view line,
                                          int timeout_ms = 5000);

}  // namespace test_support
