/*
 * Writes a view through a replaceable write function in a loop, moving past each short write and
 * retrying calls that EINTR interrupts.
 */
#include "file_write.h"

#include <unistd.h>

#include <cerrno>

namespace file_write {

int writeAll(int fd, std::string_view text, WriteFn write_fn) noexcept {
  while (!text.empty()) {
    ssize_t n = write_fn(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace file_write
