/*
 * Empties or refills the handle before closing the old descriptor, so the same one is not closed
 * twice through it.
 */
#include "platform/file_handle.hpp"

#include <unistd.h>

#include <cerrno>

namespace corvath {

void FileHandle::reset(platform::NativeHandle handle) {
  const platform::NativeHandle old = std::exchange(handle_, handle);
  if (old >= 0) ::close(old);
}

Status FileHandle::closeChecked(const std::string& path) {
  const platform::NativeHandle old = std::exchange(handle_, platform::kNoHandle);
  if (old < 0) return {};
  // An interrupted close is reported as success.
  if (::close(old) != 0 && errno != EINTR) return Error::fromErrno("close", path, errno);
  return {};
}

}  // namespace corvath
