#pragma once

#include <cstddef>
#include <string>

#include "result.h"

namespace file_read {

// The error name of a failed call on a path or file (open, stat, chmod ...):
// FileNotFound, AccessDenied, PathTooLong, OutOfMemory, the descriptor
// quotas, else `otherwise`.
Error fileError(int err, Error otherwise);

// The whole file, at most `max_size` octets; one octet more gives
// StreamTooLong. Open errors: FileNotFound, AccessDenied, OutOfMemory,
// ProcessFdQuotaExceeded, SystemFdQuotaExceeded, else ReadFailed; a failed
// read gives ReadFailed (OutOfMemory when the kernel is short of memory).
Result<std::string> readWhole(const std::string& path, size_t max_size);

}  // namespace file_read
