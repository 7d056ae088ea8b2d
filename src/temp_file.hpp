#pragma once

#include <string>

#include "error.hpp"
#include "interrupt_cleanup.hpp"
#include "unique_fd.hpp"

namespace corvath {

// A uniquely named file created exclusively (mode 0600) as "<prefix><random decimal>" in a
// directory. The path is removed when the object goes away unless it was committed by a rename.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& dir, const std::string& prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  Status close();
  // Renames the file over `target` in one step; afterwards nothing is left to remove.
  Status commitTo(const std::string& target);

 private:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)), onInterrupt_(path_) {}
  std::string path_;
  UniqueFd fd_;
  InterruptCleanupEntry onInterrupt_;
  bool committed_ = false;
};

// An open file in `dir` (mode 0600) that has no name, so that no way out of the process, not
// even SIGKILL, leaves it behind. Where the file system has no unnamed files, a file named
// "<prefix><random decimal>" is created exclusively and unlinked at once.
Result<UniqueFd> createAnonymousFile(const std::string& dir, const std::string& prefix);

}  // namespace corvath
