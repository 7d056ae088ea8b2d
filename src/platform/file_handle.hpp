#pragma once

#include <string>
#include <utility>

#include "error.hpp"
#include "native_handle.hpp"

namespace corvath {

// Owns one open file or directory of the operating system and closes it when it goes out of
// scope. Only the platform's own units look at the native handle inside.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(platform::NativeHandle handle) : handle_(handle) {}
  ~FileHandle() { reset(); }

  FileHandle(FileHandle&& other) noexcept : handle_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  platform::NativeHandle native() const { return handle_; }
  bool valid() const { return handle_ != platform::kNoHandle; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] platform::NativeHandle release() { return std::exchange(handle_, platform::kNoHandle); }

  // Closes the current handle (errors ignored) and takes `handle`.
  void reset(platform::NativeHandle handle = platform::kNoHandle);

  // Closes now and reports a failure, e.g. a delayed write error. The handle is released either
  // way: retrying a close that was interrupted could close a handle reused by another thread.
  Status closeChecked(const std::string& path = {});

 private:
  platform::NativeHandle handle_ = platform::kNoHandle;
};

}  // namespace corvath
