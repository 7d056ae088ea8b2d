#pragma once

#include <cstdint>
#include <string>

#include "dest_dir.hpp"
#include "error.hpp"
#include "platform/file.hpp"
#include "platform/interrupts.hpp"

namespace corvath {

// A uniquely named file created exclusively as "<prefix><random decimal>" in a directory. It is
// removed when the object goes away unless it was committed by a rename, and only while its name
// still refers to the file created here.
class TempFile {
 public:
  // `permissions` are narrowed by the file-creation mask.
  static Result<TempFile> create(const DestDir& dir, const std::string& prefix, Permissions permissions = {0600});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The file's path as messages show it.
  const std::string& path() const { return path_; }
  const FileHandle& file() const { return file_; }
  const DestDir& dir() const { return dir_; }
  // Sets the permission bits on the open file, whatever now stands at its name.
  Status setPermissions(Permissions permissions);
  Status close();
  // Renames the file over `targetName` in the same directory in one step, once its own name
  // still refers to the regular file created here: someone who can write the directory may
  // have swapped it for a link or another file, which is then neither installed nor removed.
  // `targetPath` names the target in messages. Afterwards nothing is left to remove.
  Status commitTo(const std::string& targetName, const std::string& targetPath);

 private:
  TempFile(DestDir dir, std::string name, FileHandle file, FileIdentity identity);
  DestDir dir_;
  std::string name_;
  std::string path_;
  FileHandle file_;
  FileIdentity identity_;
  InterruptCleanupEntry onInterrupt_;
  bool committed_ = false;
};

// An open file in `dir` (mode 0600) that has no name, so that no way out of the process, not
// even SIGKILL, leaves it behind. Where the file system has no unnamed files, a file named
// "<prefix><random decimal>" is created exclusively and unlinked at once.
Result<FileHandle> createAnonymousFile(const DestDir& dir, const std::string& prefix);

}  // namespace corvath
