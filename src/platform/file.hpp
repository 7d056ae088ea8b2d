#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/file_handle.hpp"

namespace corvath {

// Which file a name referred to when it was created or opened (device and inode here).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Permission bits in the POSIX octal form, e.g. 0644; narrowed by the file-creation mask where
// a file is created.
struct Permissions {
  unsigned bits = 0600;
};

enum class FileKind { Regular, Directory, Other };

// What the system tells about a file; a link is described, not followed.
struct FileInfo {
  FileKind kind = FileKind::Other;
  FileIdentity identity;
  uint64_t size = 0;
  Permissions permissions;
  std::chrono::system_clock::time_point modified;
  // Owned by this process's user and writable by nobody else.
  bool privateToUser = false;

  bool regular() const { return kind == FileKind::Regular; }
  bool directory() const { return kind == FileKind::Directory; }
};

// How long ago the file was last modified.
inline std::chrono::system_clock::duration ageOf(const FileInfo& info) {
  return std::chrono::system_clock::now() - info.modified;
}

namespace platform {

// Opens the file at `path` for reading, following a symbolic link (files the tool did not make
// in a destination, e.g. a trust store).
Result<FileHandle> openForReading(const std::string& path);

Result<FileInfo> info(const FileHandle& file, const std::string& path);

// Reads up to `into.size()` bytes; 0 at the end of the file.
Result<size_t> read(const FileHandle& file, std::span<uint8_t> into, const std::string& path);
// Reads up to `into.size()` bytes at `offset`, leaving the file position alone.
Result<size_t> readAt(const FileHandle& file, std::span<uint8_t> into, uint64_t offset, const std::string& path);
Status writeAll(const FileHandle& file, std::string_view bytes, const std::string& path);
Status writeAllAt(const FileHandle& file, std::span<const uint8_t> bytes, uint64_t offset, const std::string& path);

// Copies all of `in` from its start into `out` from its start, in the kernel where it can (which
// clones the extents on file systems that can), through a buffer where it cannot. Neither
// handle's file position is used or moved. Gives back the number of bytes copied; a failure
// reads "copy into <outPath>: <reason>".
Result<uint64_t> copyWholeFile(const FileHandle& in, const FileHandle& out, const std::string& outPath);

// Tells the system the file will be read from start to end (a hint; failures are ignored).
void adviseSequential(const FileHandle& file);
// Sets the permission bits on the open file, whatever now stands at its name.
Status setPermissions(const FileHandle& file, Permissions permissions, const std::string& path);
// Sets the modification time to now; failures are ignored.
void touch(const FileHandle& file);
// A second handle to the same open file.
Result<FileHandle> duplicate(const FileHandle& file, const std::string& path);
// Takes an advisory lock on the whole file, held until the handle closes, or false when another
// process holds it; never waits.
bool tryLockExclusive(const FileHandle& file);

}  // namespace platform
}  // namespace corvath
