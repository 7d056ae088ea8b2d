/*
 * Carries out folder and file operations, mostly with the POSIX calls that take a name relative to
 * an open directory descriptor, so that replacing the folder's path in between does not redirect
 * them. A caller gets a handle from openDirectory or openSubdirectory first and passes it to the
 * others. Where only a regular file will do, the kind is checked on the opened descriptor and not
 * on the name. Failures are mostly turned into errors from errno, which has to be read before
 * another call can change it.
 */
#include "platform/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "stat_info.hpp"

namespace corvath::platform {

namespace {

// A directory held only to name entries in it needs no read permission where O_PATH exists.
#if defined(O_PATH)
constexpr int kHoldDirectory = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kHoldDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

}  // namespace

std::optional<FileKind> kindAtPath(const std::string& path) {
  struct stat st {};
  // A dangling link counts as nothing there, and so does a path that may not be searched.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return infoOf(st).kind;
}

Status makeDirectoryAtPath(const std::string& path, Permissions permissions) {
  // The file-creation mask applies: 0777 under a mask of 022 gives 0755.
  if (::mkdir(path.c_str(), static_cast<mode_t>(permissions.bits)) != 0) return Error::fromErrno("mkdir", path, errno);
  return {};
}

Result<FileHandle> openDirectory(const std::string& path, const std::string& reportAs) {
  // With O_PATH the handle can name entries but not be read; listNames still works on it because
  // it opens "." anew.
  FileHandle dir(::open(path.c_str(), kHoldDirectory));
  if (!dir) return Error::fromErrno("open", reportAs, errno);
  return dir;
}

Result<FileHandle> openSubdirectory(const FileHandle& dir, const std::string& name, const std::string& path) {
  // Non-blocking: a FIFO planted at the name must not hang the run.
  FileHandle sub(::openat(dir.native(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_DIRECTORY makes the open fail for anything that is not a folder.
  if (!sub) return Error::fromErrno("open", path, errno);
  return sub;
}

Result<FileInfo> infoAt(const FileHandle& dir, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::fromErrno("stat", path, errno);
  return infoOf(st);
}

Result<FileHandle> openRegularForReading(const FileHandle& dir, const std::string& name, const std::string& path) {
  FileHandle file(::openat(dir.native(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return Error::fromErrno("open", path, errno);
  // Checked on the open descriptor, so swapping the name after the open cannot change the answer.
  struct stat st {};
  if (::fstat(file.native(), &st) != 0) return Error::fromErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  // Reads of a regular file never block anyway; the flag only kept a FIFO's open from blocking.
  int flags = ::fcntl(file.native(), F_GETFL);
  if (flags >= 0) ::fcntl(file.native(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Status setPermissionsAt(const FileHandle& dir, const std::string& name, Permissions permissions,
                        const std::string& path) {
  FileHandle file(::openat(dir.native(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // O_NOFOLLOW makes the open of a link fail with ELOOP, whose system text about too many links
    // would mislead here.
    if (errno == ELOOP) return Error("chmod " + path + ": not a regular file (a symbolic link)");
    return Error::fromErrno("chmod", path, errno);
  }
  struct stat st {};
  if (::fstat(file.native(), &st) != 0) return Error::fromErrno("chmod", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("chmod " + path + ": not a regular file");
  // Unlike the mode given at creation, these bits are set exactly, whatever the file-creation mask
  // is.
  if (::fchmod(file.native(), static_cast<mode_t>(permissions.bits)) != 0) return Error::fromErrno("chmod", path, errno);
  return {};
}

Result<FileHandle> createExclusive(const FileHandle& dir, const std::string& name, Permissions permissions,
                                   Access access, const std::string& path) {
  const int mode = access == Access::ReadWrite ? O_RDWR : O_WRONLY;
  // O_CREAT with O_EXCL tests and creates in one step, so of two processes racing for a name just
  // one succeeds. Even a dangling link at the name counts as existing.
  FileHandle file(::openat(dir.native(), name.c_str(), mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(permissions.bits)));
  if (!file) return Error::fromErrno("open", path, errno);
  return file;
}

Result<FileHandle> openOrCreate(const FileHandle& dir, const std::string& name, Permissions permissions,
                                const std::string& path) {
  // Without O_EXCL or O_TRUNC an existing file keeps its content, and `permissions` matter only
  // when the file is created here.
  FileHandle file(::openat(dir.native(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           static_cast<mode_t>(permissions.bits)));
  if (!file) return Error::fromErrno("open", path, errno);
  return file;
}

std::optional<FileHandle> createUnnamed(const FileHandle& dir) {
#if defined(O_TMPFILE)
  // Having no name, the file disappears when its last descriptor closes unless it is linked
  // somewhere first. Any failure ends as nullopt, so a caller needs another way to get a file.
  FileHandle unnamed(::openat(dir.native(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed) return unnamed;
#else
  (void)dir;
#endif
  return std::nullopt;
}

Status makeDirectory(const FileHandle& dir, const std::string& name, Permissions permissions, const std::string& path) {
  if (::mkdirat(dir.native(), name.c_str(), static_cast<mode_t>(permissions.bits)) != 0) {
    return Error::fromErrno("mkdir", path, errno);
  }
  return {};
}

Status renameAt(const FileHandle& fromDir, const std::string& from, const FileHandle& toDir, const std::string& to) {
  if (::renameat(fromDir.native(), from.c_str(), toDir.native(), to.c_str()) != 0) {
    // Saved first, because strerror may itself change errno.
    const int err = errno;
    // A folder with entries at `to` gives ENOTEMPTY or EEXIST, depending on the system; a folder
    // renamed onto a file gives ENOTDIR.
    const bool taken = err == ENOTEMPTY || err == EEXIST || err == ENOTDIR;
    return Error(std::strerror(err), taken ? ErrorKind::AlreadyExists : ErrorKind::Other);
  }
  return {};
}

Status removeFile(const FileHandle& dir, const std::string& name) {
  // Flag 0 removes a link itself and not its target.
  if (::unlinkat(dir.native(), name.c_str(), 0) != 0) return Error(std::strerror(errno));
  return {};
}

Status removeEmptyDirectory(const FileHandle& dir, const std::string& name) {
  if (::unlinkat(dir.native(), name.c_str(), AT_REMOVEDIR) != 0) return Error(std::strerror(errno));
  return {};
}

std::vector<std::string> listNames(const FileHandle& dir) {
  std::vector<std::string> names;
  // The listing takes a descriptor of its own, so the held one keeps its position and stays open.
  int copy = ::openat(dir.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (copy < 0) return names;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // On success the stream owns `copy` and closedir closes it; on failure it is still ours to
  // close.
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(copy));
  if (!stream) {
    ::close(copy);
    return names;
  }
  // readdir returns null at the end and on an error alike, so names read before an error are still
  // returned.
  while (const dirent* entry = ::readdir(stream.get())) {
    // Copied at once, since the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

}  // namespace corvath::platform
