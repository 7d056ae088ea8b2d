#include "platform/file.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "relative_open.hpp"
#include "windows_text.hpp"

namespace corvath::platform {

namespace {

// One ReadFile or WriteFile moves at most this much (its count is 32 bits).
constexpr size_t kMaxChunk = size_t{1} << 30;

DWORD chunk(size_t size) { return static_cast<DWORD>(std::min(size, kMaxChunk)); }

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// A read or write at an offset moves the file pointer of a synchronous handle; this puts it
// back, so the handle's sequential reads and writes go on where they were.
class KeepFilePointer {
 public:
  explicit KeepFilePointer(HANDLE handle) : handle_(handle) {
    kept_ = ::SetFilePointerEx(handle_, LARGE_INTEGER{}, &position_, FILE_CURRENT) != 0;
  }
  ~KeepFilePointer() {
    if (kept_) ::SetFilePointerEx(handle_, position_, nullptr, FILE_BEGIN);
  }
  KeepFilePointer(const KeepFilePointer&) = delete;
  KeepFilePointer& operator=(const KeepFilePointer&) = delete;

 private:
  HANDLE handle_;
  LARGE_INTEGER position_{};
  bool kept_ = false;
};

}  // namespace

Result<FileHandle> openForReading(const std::string& path) {
  HANDLE handle = ::CreateFileW(apiPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windowsError("open", path, ::GetLastError());
  return FileHandle(handle);
}

Result<FileInfo> info(const FileHandle& file, const std::string& path) { return describe(file.native(), path); }

Result<size_t> read(const FileHandle& file, std::span<uint8_t> into, const std::string& path) {
  DWORD n = 0;
  if (!::ReadFile(file.native(), into.data(), chunk(into.size()), &n, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return windowsError("read", path, err);
  }
  return size_t{n};
}

Result<size_t> readAt(const FileHandle& file, std::span<uint8_t> into, uint64_t offset, const std::string& path) {
  KeepFilePointer kept(file.native());
  OVERLAPPED where = at(offset);
  DWORD n = 0;
  if (!::ReadFile(file.native(), into.data(), chunk(into.size()), &n, &where)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return windowsError("read", path, err);
  }
  return size_t{n};
}

Status writeAll(const FileHandle& file, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(file.native(), bytes.data(), chunk(bytes.size()), &n, nullptr)) {
      return windowsError("write", path, ::GetLastError());
    }
    if (n == 0) return windowsError("write", path, ERROR_WRITE_FAULT);
    bytes.remove_prefix(n);
  }
  return {};
}

Status writeAllAt(const FileHandle& file, std::span<const uint8_t> bytes, uint64_t offset, const std::string& path) {
  KeepFilePointer kept(file.native());
  size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED where = at(offset + done);
    DWORD n = 0;
    if (!::WriteFile(file.native(), bytes.data() + done, chunk(bytes.size() - done), &n, &where)) {
      return windowsError("write", path, ::GetLastError());
    }
    if (n == 0) return windowsError("write", path, ERROR_WRITE_FAULT);
    done += n;
  }
  return {};
}

Result<uint64_t> copyWholeFile(const FileHandle& in, const FileHandle& out, const std::string& outPath) {
  // The buffer of the copy: as large as a download's.
  constexpr size_t kBufferSize = size_t{512} << 10;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  uint64_t offset = 0;
  for (;;) {
    Result<size_t> n = readAt(in, {buffer.get(), kBufferSize}, offset, outPath);
    if (!n) return Error("copy into " + outPath + ": " + n.error().message());
    if (*n == 0) return offset;
    if (Status written = writeAllAt(out, {buffer.get(), *n}, offset, outPath); !written) return written.error();
    offset += *n;
  }
}

void adviseSequential(const FileHandle&) {}

Status setPermissions(const FileHandle&, Permissions, const std::string&) {
  // Files keep the access rights they inherit from their folder.
  return {};
}

void touch(const FileHandle& file) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ::SetFileTime(file.native(), nullptr, nullptr, &now);
}

Result<FileHandle> duplicate(const FileHandle& file, const std::string& path) {
  // A new open of the same file, with a file pointer of its own (a duplicated handle would share
  // the first one's).
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE copy = ::ReOpenFile(file.native(), GENERIC_READ | GENERIC_WRITE, kShareAll, 0);
  if (copy == INVALID_HANDLE_VALUE) copy = ::ReOpenFile(file.native(), GENERIC_READ, kShareAll, 0);
  if (copy == INVALID_HANDLE_VALUE) return windowsError("open", path, ::GetLastError());
  return FileHandle(copy);
}

bool tryLockExclusive(const FileHandle& file) {
  // Byte-range locks are mandatory here: the lock takes the last byte an offset can name, so
  // that reading and writing the file's content stay free.
  OVERLAPPED where = at(std::numeric_limits<uint64_t>::max() - 1);
  return ::LockFileEx(file.native(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where) != 0;
}

}  // namespace corvath::platform
