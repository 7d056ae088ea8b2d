/*
 * Translates a POSIX stat result into the platform-neutral FileInfo, covering kind, identity,
 * size, permissions and modification time.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"

namespace corvath::platform {

// The modification time; st_mtim is POSIX 2008, macOS names it st_mtimespec.
inline std::chrono::system_clock::time_point modifiedTime(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

inline FileInfo infoOf(const struct stat& st) {
  FileInfo out;
  out.kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Other;
  out.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  out.size = static_cast<uint64_t>(st.st_size);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100644
  // becomes 0644.
  out.permissions = {static_cast<unsigned>(st.st_mode & 07777)};
  out.modified = modifiedTime(st);
  // Only write access by others counts here: a file owned by the effective user qualifies with
  // 0644 but not with 0664.
  out.privateToUser = st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return out;
}

}  // namespace corvath::platform
