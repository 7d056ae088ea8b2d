/*
 * Opens a destination directory once, then looks up, reads, removes and replaces entries in it by
 * bare name relative to that handle. The free functions take the DestDir and pass `path` along
 * only to name the file in messages. A replacement is built in a TempFile in the same directory
 * and takes over the name as its last step.
 */
#include "dest_dir.hpp"

#include "paths.hpp"
#include "platform/directory.hpp"
#include "temp_file.hpp"

namespace corvath {

DestDir::DestDir(std::string path, FileHandle handle)
    : path_(std::move(path)), handle_(std::make_shared<const FileHandle>(std::move(handle))) {}

Result<DestDir> DestDir::open(const std::string& path) {
  Result<FileHandle> handle = platform::openDirectory(path, path);
  if (!handle) return handle.error();
  return DestDir(path, std::move(*handle));
}

Result<DestDir> DestDir::openFor(const std::string& destPath, const std::string& reportAs) {
  std::string dir = dirName(destPath);
  Result<FileHandle> handle = platform::openDirectory(dir, reportAs);
  if (!handle) return handle.error();
  return DestDir(std::move(dir), std::move(*handle));
}

Result<FileInfo> statEntry(const DestDir& dir, const std::string& name, const std::string& path) {
  return platform::infoAt(dir.handle(), name, path);
}

Result<FileHandle> openRegularForReading(const DestDir& dir, const std::string& name, const std::string& path) {
  return platform::openRegularForReading(dir.handle(), name, path);
}

void removeIfSame(const DestDir& dir, const std::string& name, const FileIdentity& identity) {
  Result<FileInfo> now = platform::infoAt(dir.handle(), name, name);
  // An entry that cannot be looked up counts as not the same, so nothing is removed.
  if (now && now->identity == identity) (void)platform::removeFile(dir.handle(), name);
}

Status replaceFileContent(const DestDir& dir, const std::string& name, const std::string& path,
                          std::string_view content, Permissions permissions, const std::string& tempPrefix) {
  Result<FileInfo> old = platform::infoAt(dir.handle(), name, path);
  // A failed lookup, such as a missing entry, is no error here: the new file then keeps the
  // permissions it was created with.
  const bool keepBits = old && old->regular();
  Result<TempFile> temp = TempFile::create(dir, tempPrefix, permissions);
  if (!temp) return temp.error();
  if (keepBits) {
    // The mask drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    if (Status kept = temp->setPermissions({old->permissions.bits & 0777}); !kept) return kept;
  }
  if (Status written = platform::writeAll(temp->file(), content, path); !written) return written;
  // Closing comes before the rename, so an error that shows up only at close leaves the old file
  // under the name.
  if (Status closed = temp->close(); !closed) return closed;
  return temp->commitTo(name, path);
}

}  // namespace corvath
