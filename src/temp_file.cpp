#include "temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "paths.hpp"

namespace corvath {

uint32_t randomNameNumber() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
  }
  return value;
}

namespace {

constexpr int kNameDraws = 10000;

}  // namespace

Result<TempFile> TempFile::create(const DestDir& dir, const std::string& prefix, mode_t mode) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    // An interrupt between the create and the registration of its clean-up would leave the file
    // behind: it waits until the file is registered (the tool's other threads block it).
    InterruptsBlocked blocked;
    std::string name = prefix + std::to_string(randomNameNumber());
    UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) {
        int err = errno;
        ::unlinkat(dir.fd(), name.c_str(), 0);  // just created exclusively: ours
        return Error::fromErrno("stat", joinPath(dir.path(), name), err);
      }
      return TempFile(dir, std::move(name), std::move(fd), FileIdentity::of(st));
    }
    if (errno != EEXIST) return Error::fromErrno("open", joinPath(dir.path(), prefix + "*"), errno);
  }
  return Error::fromErrno("open", joinPath(dir.path(), prefix + "*"), EEXIST);
}

TempFile::TempFile(DestDir dir, std::string name, UniqueFd fd, FileIdentity identity)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(joinPath(dir_.path(), name_)),
      fd_(std::move(fd)),
      identity_(identity),
      onInterrupt_(dir_.fd(), name_, identity_.device, identity_.inode) {}

Result<UniqueFd> createAnonymousFile(const DestDir& dir, const std::string& prefix) {
  UniqueFd unnamed(::openat(dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed) return unnamed;
  // File systems without unnamed files: a named one, unlinked before anything is written. Its
  // clean-up is registered until then, so that an interrupt cannot leave it behind either.
  Result<TempFile> named = TempFile::create(dir, prefix);
  if (!named) return named.error();
  UniqueFd fd(::fcntl(named->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return Error::fromErrno("open", named->path(), errno);
  return fd;  // the TempFile, never committed, removes the name on its way out
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      identity_(other.identity_),
      onInterrupt_(std::move(other.onInterrupt_)),
      committed_(other.committed_) {
  other.committed_ = true;
}

TempFile::~TempFile() {
  fd_.reset();
  onInterrupt_.reset();
  if (!committed_ && !name_.empty()) removeIfSame(dir_, name_, identity_);
}

Status TempFile::setMode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return Error::fromErrno("chmod", path_, errno);
  return {};
}

Status TempFile::close() { return fd_.closeChecked(path_); }

Status TempFile::commitTo(const std::string& targetName, const std::string& targetPath) {
  Result<struct stat> named = statEntry(dir_, name_, path_);
  if (!named) return named.error();
  auto swapped = [&] {
    return Error("install " + targetPath + ": " + path_ + " is no longer the file this run wrote");
  };
  if (!S_ISREG(named->st_mode) || !identity_.matches(*named)) return swapped();
  if (::renameat(dir_.fd(), name_.c_str(), dir_.fd(), targetName.c_str()) != 0) {
    return Error("rename " + path_ + " " + targetPath + ": " + std::strerror(errno));
  }
  onInterrupt_.reset();
  committed_ = true;
  // A swap between the check and the rename would have installed the other file: the attempt
  // fails rather than report it as installed.
  Result<struct stat> installed = statEntry(dir_, targetName, targetPath);
  if (!installed) return installed.error();
  if (!identity_.matches(*installed)) return swapped();
  return {};
}

}  // namespace corvath
