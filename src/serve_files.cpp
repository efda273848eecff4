#include "serve_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_write.h"

namespace serve_files {

namespace {

Error openError(int err) {
  switch (err) {
    case ELOOP:  // a symbolic link at the path
    case ENXIO:  // a FIFO without a reader, a socket
    case EISDIR:
    case ETXTBSY: return Error::UnsafeFile;
    case EACCES:
    case EPERM:
    case EROFS: return Error::AccessDenied;
    case ENOENT:
    case ENOTDIR: return Error::FileNotFound;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOSPC:
    case EDQUOT: return Error::NoSpaceLeft;
    default: return Error::Unexpected;
  }
}

}  // namespace

Status writeOwnFile(const std::string& path, std::string_view text) {
  // O_NONBLOCK: opening a FIFO must not wait for a reader. No O_TRUNC yet:
  // nothing is changed before the file has been checked.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  0666);
  if (fd < 0) return openError(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Error::Unexpected;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return Error::UnsafeFile;
  }
  if (::fcntl(fd, F_SETFL, 0) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return Error::WriteFailed;
  }
  if (int err = file_write::writeAll(fd, text); err != 0) {
    ::close(fd);
    return err == ENOSPC || err == EDQUOT ? Error::NoSpaceLeft : Error::WriteFailed;
  }
  if (::close(fd) != 0) return Error::WriteFailed;
  return {};
}

}  // namespace serve_files
