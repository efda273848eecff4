/*
 * Reads a whole file into memory under a size limit and maps open and read errno values to Error
 * names. A local guard closes the descriptor on every return.
 */
#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace file_read {

Error fileError(int err, Error otherwise) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return Error::FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return Error::AccessDenied;
    case ENAMETOOLONG: return Error::PathTooLong;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM: return Error::OutOfMemory;
    default: return otherwise;
  }
}

Result<std::string> readWhole(const std::string& path, size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError(errno, Error::ReadFailed);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  // A regular file already over the limit is refused before any read. If fstat fails, st stays
  // zeroed and the file is read as non-regular.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > max_size) {
    return Error::StreamTooLong;
  }
  return guardAllocation([&]() -> Result<std::string> {
    std::string out;
    // Read one octet past the limit to tell "exactly at it" from "over it";
    // the file may also grow while it is read.
    size_t want = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 65536;
    // With max_size 100, a 100-octet file gets a 101-octet buffer, reads 100 octets, then hits end
    // of file. If the file grew meanwhile, used reaches 101, the full buffer is over the limit and
    // StreamTooLong is returned.
    if (want > max_size + 1) want = max_size + 1;
    out.resize(want);
    size_t used = 0;
    for (;;) {
      if (used == out.size()) {
        if (out.size() > max_size) return Error::StreamTooLong;
        size_t grow = out.size() * 2;
        out.resize(grow > max_size + 1 ? max_size + 1 : grow);
      }
      ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == ENOMEM ? Error::OutOfMemory : Error::ReadFailed;
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    if (used > max_size) return Error::StreamTooLong;
    out.resize(used);
    return out;
  });
}

}  // namespace file_read
