/*
 * Closes the owned handle: both methods swap the member out before CloseHandle, so the object
 * never holds a closed handle, and only closeChecked reports a failed close.
 */
#include "platform/file_handle.hpp"

#include <windows.h>

#include "windows_text.hpp"

namespace corvath {

void FileHandle::reset(platform::NativeHandle handle) {
  const platform::NativeHandle old = std::exchange(handle_, handle);
  if (old != platform::kNoHandle) ::CloseHandle(old);
}

Status FileHandle::closeChecked(const std::string& path) {
  const platform::NativeHandle old = std::exchange(handle_, platform::kNoHandle);
  if (old == platform::kNoHandle) return {};
  if (!::CloseHandle(old)) return platform::windowsError("close", path, ::GetLastError());
  return {};
}

}  // namespace corvath
