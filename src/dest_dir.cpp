#include "dest_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "paths.hpp"
#include "temp_file.hpp"

namespace corvath {

DestDir::DestDir(std::string path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::make_shared<const UniqueFd>(std::move(fd))) {}

Result<DestDir> DestDir::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::fromErrno("open", path, errno);
  return DestDir(path, std::move(fd));
}

Result<DestDir> DestDir::openFor(const std::string& destPath, const std::string& reportAs) {
  std::string dir = dirName(destPath);
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::fromErrno("open", reportAs, errno);
  return DestDir(std::move(dir), std::move(fd));
}

Result<struct stat> statEntry(const DestDir& dir, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::fromErrno("stat", path, errno);
  return st;
}

Result<UniqueFd> openRegularForReading(const DestDir& dir, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error::fromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  // Reads of a regular file never block anyway; the flag only kept a FIFO's open from blocking.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void removeIfSame(const DestDir& dir, const std::string& name, const FileIdentity& identity) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identity.matches(st)) {
    ::unlinkat(dir.fd(), name.c_str(), 0);
  }
}

Status replaceFileContent(const DestDir& dir, const std::string& name, const std::string& path,
                          std::string_view content, mode_t mode, const std::string& tempPrefix) {
  struct stat old {};
  const bool keepBits =
      ::fstatat(dir.fd(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  Result<TempFile> temp = TempFile::create(dir, tempPrefix, mode);
  if (!temp) return temp.error();
  if (keepBits) {
    if (Status kept = temp->setMode(old.st_mode & 0777); !kept) return kept;
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(temp->fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::fromErrno("write", path, n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (Status closed = temp->close(); !closed) return closed;
  return temp->commitTo(name, path);
}

}  // namespace corvath
