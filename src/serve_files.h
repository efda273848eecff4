#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

// File handling shared by the serve and tolvik programs.
namespace serve_files {

// Creates `path` (mode 0666 before the umask) or truncates it, and writes
// `text`. The path is opened without following a symbolic link, and an
// existing file is overwritten only when it is a regular file owned by the
// effective user with a single link: anything else (a link planted in a
// shared directory such as /tmp, a FIFO, a device, someone else's file) gives
// UnsafeFile and is left as it was. Other errors: AccessDenied,
// FileNotFound, NoSpaceLeft, WriteFailed.
Status writeOwnFile(const std::string& path, std::string_view text);

}  // namespace serve_files
