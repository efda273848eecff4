#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace file_write {

// The write call; tests put a scripted one in its place.
using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);

// Writes all of `text` to the blocking descriptor `fd`: a short write goes on
// with the rest, an interrupted one is made again. 0 once everything is
// written, else the errno of the write that failed (nothing more is tried);
// each caller names the failure its own way.
int writeAll(int fd, std::string_view text, WriteFn write_fn = ::write) noexcept;

}  // namespace file_write
