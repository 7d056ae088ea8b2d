#include "temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "paths.hpp"

namespace corvath {

namespace {

uint32_t randomNumber() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
  }
  return value;
}

constexpr int kNameDraws = 10000;

struct CreatedFile {
  std::string path;
  UniqueFd fd;
};

Result<CreatedFile> createExclusive(const std::string& dir, const std::string& prefix) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    std::string path = joinPath(dir, prefix + std::to_string(randomNumber()));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return CreatedFile{path, UniqueFd(fd)};
    if (errno != EEXIST) return Error::fromErrno("open", joinPath(dir, prefix + "*"), errno);
  }
  return Error::fromErrno("open", joinPath(dir, prefix + "*"), EEXIST);
}

}  // namespace

Result<TempFile> TempFile::create(const std::string& dir, const std::string& prefix) {
  Result<CreatedFile> created = createExclusive(dir, prefix);
  if (!created) return created.error();
  return TempFile(std::move(created->path), std::move(created->fd));
}

Result<UniqueFd> createAnonymousFile(const std::string& dir, const std::string& prefix) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // File systems without unnamed files: a named one, unlinked before anything is written.
  Result<CreatedFile> created = createExclusive(dir, prefix);
  if (!created) return created.error();
  if (::unlink(created->path.c_str()) != 0) {
    int err = errno;
    created->fd.reset();
    ::unlink(created->path.c_str());
    return Error::fromErrno("unlink", created->path, err);
  }
  return std::move(created->fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      onInterrupt_(std::move(other.onInterrupt_)),
      committed_(other.committed_) {
  other.committed_ = true;
}

TempFile::~TempFile() {
  fd_.reset();
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::close() { return fd_.closeChecked(path_); }

Status TempFile::commitTo(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Error("rename " + path_ + " " + target + ": " + std::strerror(errno));
  }
  onInterrupt_.reset();
  committed_ = true;
  return {};
}

}  // namespace corvath
