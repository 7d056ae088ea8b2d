#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "error.hpp"

namespace corvath {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the current descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes now and reports a failure, e.g. a delayed write error. The descriptor is released
  // either way: retrying close() after EINTR could close a descriptor reused by another thread.
  Status closeChecked(const std::string& path = {}) {
    const int old = std::exchange(fd_, -1);
    if (old < 0) return {};
    if (::close(old) != 0 && errno != EINTR) return Error::fromErrno("close", path, errno);
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace corvath
