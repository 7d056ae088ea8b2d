/*
 * Reads, writes, copies and locks files through their open descriptors. Interrupted reads and
 * writes are retried and short writes continued, so writeAll and writeAllAt report success only
 * once every byte is handed over. A read may give fewer bytes than asked for, so reading a whole
 * file means calling until it returns 0. The calls that take an offset leave the shared file
 * position alone, and copyWholeFile is built on that.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "stat_info.hpp"

namespace corvath::platform {

Result<FileHandle> openForReading(const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Error::fromErrno("open", path, errno);
  return file;
}

Result<FileInfo> info(const FileHandle& file, const std::string& path) {
  struct stat st {};
  if (::fstat(file.native(), &st) != 0) return Error::fromErrno("stat", path, errno);
  return infoOf(st);
}

Result<size_t> read(const FileHandle& file, std::span<uint8_t> into, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(file.native(), into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR means nothing was read yet, so trying again loses no data.
    if (errno != EINTR) return Error::fromErrno("read", path, errno);
  }
}

Result<size_t> readAt(const FileHandle& file, std::span<uint8_t> into, uint64_t offset, const std::string& path) {
  for (;;) {
    ssize_t n = ::pread(file.native(), into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::fromErrno("read", path, errno);
  }
}

Status writeAll(const FileHandle& file, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.native(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes 0 bytes sets no errno and could repeat forever, so it is reported as EIO.
    if (n <= 0) return Error::fromErrno("write", path, n < 0 ? errno : EIO);
    // If 6 of 10 bytes were taken, the next round offers the last 4.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeAllAt(const FileHandle& file, std::span<const uint8_t> bytes, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Both the data and the file offset move on by `done`: after 6 bytes at offset 100, the rest
    // goes to 106.
    ssize_t n = ::pwrite(file.native(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::fromErrno("write", path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<uint64_t> copyWholeFile(const FileHandle& in, const FileHandle& out, const std::string& outPath) {
  // What one copy_file_range call is asked for: the kernel copies it without a buffer of ours.
  constexpr size_t kKernelChunk = size_t{8} << 20;
  // The buffer of a copy the kernel cannot make (between file systems): as large as a download's.
  constexpr size_t kBufferSize = size_t{512} << 10;
  off_t inOffset = 0;
  off_t outOffset = 0;
  // Also records the mode: while it is null the kernel copies, and once allocated it serves the
  // rest of the copy.
  std::unique_ptr<char[]> buffer;
  for (;;) {
    ssize_t n = 0;
    if (!buffer) {
#if defined(__linux__)
      // The kernel advances both offsets itself, by the number of bytes it copied.
      n = ::copy_file_range(in.native(), &inOffset, out.native(), &outOffset, kKernelChunk, 0);
      // These errors lead to the buffered copy, which resumes at the offsets reached so far;
      // others, such as a full disk, end the copy.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
        continue;
      }
#else
      (void)kKernelChunk;
      buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
      continue;
#endif
    } else {
      n = ::pread(in.native(), buffer.get(), kBufferSize, inOffset);
      if (n > 0) {
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buffer.get()), static_cast<size_t>(n));
        if (Status written = writeAllAt(out, bytes, static_cast<uint64_t>(outOffset), outPath); !written) {
          return written.error();
        }
        // Moved only after the whole piece is written, so both offsets stay equal.
        inOffset += n;
        outOffset += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("copy into", outPath, errno);
    }
    // The offset started at 0, so at the end it is the byte count; an empty file gives 0.
    if (n == 0) return static_cast<uint64_t>(inOffset);
  }
}

void adviseSequential(const FileHandle& file) {
#if defined(POSIX_FADV_SEQUENTIAL)
  (void)::posix_fadvise(file.native(), 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)file;
#endif
}

Status setPermissions(const FileHandle& file, Permissions permissions, const std::string& path) {
  if (::fchmod(file.native(), static_cast<mode_t>(permissions.bits)) != 0) return Error::fromErrno("chmod", path, errno);
  return {};
}

// A null time list sets the access time to now as well.
void touch(const FileHandle& file) { ::futimens(file.native(), nullptr); }

Result<FileHandle> duplicate(const FileHandle& file, const std::string& path) {
  // The copy shares the file position with the original.
  FileHandle copy(::fcntl(file.native(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return Error::fromErrno("open", path, errno);
  return copy;
}

// The lock belongs to the open file, so handles from duplicate share it until the last one closes.
// Other failures also give false.
bool tryLockExclusive(const FileHandle& file) { return ::flock(file.native(), LOCK_EX | LOCK_NB) == 0; }

}  // namespace corvath::platform
