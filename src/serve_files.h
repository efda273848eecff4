#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

// File and secret handling shared by the serve and tolvik programs.
namespace serve_files {

// Creates `path` (mode 0666 before the umask) or truncates it, and writes
// `text`. The path is opened without following a symbolic link, and an
// existing file is overwritten only when it is a regular file owned by the
// effective user with a single link: anything else (a link planted in a
// shared directory such as /tmp, a FIFO, a device, someone else's file) gives
// UnsafeFile and is left as it was. Other errors: AccessDenied,
// FileNotFound, NoSpaceLeft, WriteFailed.
Status writeOwnFile(const std::string& path, std::string_view text);

// Overwrites a secret's octets in place; the compiler may not drop the stores.
void wipe(char* text, size_t len);
void wipe(std::string& text);

// Copies a secret given on the command line, then overwrites the argument's
// text with 'x' so it no longer shows in /proc/PID/cmdline.
std::string takeSecretArg(char* text);

}  // namespace serve_files
