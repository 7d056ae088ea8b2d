#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/file.hpp"

namespace corvath {

// The destination directory, held open by a handle. Everything the tool does to files in it
// goes through that handle and the entry's bare name, and never follows a symbolic link at
// that name: in a directory that other users can write, a link planted at a name the tool uses
// is replaced or refused, never written, opened or chmod-ed through. Working relative to the
// handle also keeps clean-up in the right place when the directory is renamed during a run.
// A symbolic link naming the directory itself is followed once, when it is opened.
//
// Copies share one handle, which stays open until the last copy goes away.
class DestDir {
 public:
  // Opens the directory at `path` (only search permission is needed, as for creating in it).
  static Result<DestDir> open(const std::string& path);
  // Opens the directory that holds `destPath`. A failure reads as a failed open of `reportAs`,
  // the file that the caller was about to create there.
  static Result<DestDir> openFor(const std::string& destPath, const std::string& reportAs);

  const FileHandle& handle() const { return *handle_; }
  const std::string& path() const { return path_; }

 private:
  DestDir(std::string path, FileHandle handle);
  std::string path_;
  std::shared_ptr<const FileHandle> handle_;
};

// The entry's own information; a link is described, not followed.
Result<FileInfo> statEntry(const DestDir& dir, const std::string& name, const std::string& path);

// Opens the regular file `name` for reading; a link, a FIFO, a device or a directory there is
// refused (and a FIFO never blocks the open). `path` names the file in messages.
Result<FileHandle> openRegularForReading(const DestDir& dir, const std::string& name, const std::string& path);

// Removes `name` only while it still is the file `identity` names; a file put there by someone
// else stays. Failures are ignored: this is clean-up.
void removeIfSame(const DestDir& dir, const std::string& name, const FileIdentity& identity);

// Replaces the file `name` with one holding exactly `content`: a new file ("<tempPrefix><random
// decimal>") is written beside it and renamed over the name, so a link or anything else there is
// replaced, never written through. A regular file there passes its permission bits on; otherwise
// the new file gets `permissions` narrowed by the file-creation mask. `path` names the file in
// messages.
Status replaceFileContent(const DestDir& dir, const std::string& name, const std::string& path,
                          std::string_view content, Permissions permissions, const std::string& tempPrefix);

}  // namespace corvath
