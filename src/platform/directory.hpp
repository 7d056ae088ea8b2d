#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/file.hpp"

namespace corvath::platform {

// Files and folders named relative to a held directory handle, never through a symbolic link
// planted at the name. `path` arguments name the entry in messages only.

// What stands at `path`, a symbolic link followed; nullopt when nothing can be found there.
std::optional<FileKind> kindAtPath(const std::string& path);
// Creates the folder at `path`; ErrorKind::AlreadyExists when something is there.
Status makeDirectoryAtPath(const std::string& path, Permissions permissions);

// Opens the directory at `path` (only search permission is needed, as for creating in it); a
// symbolic link naming it is followed. A failure reads as a failed open of `reportAs`.
Result<FileHandle> openDirectory(const std::string& path, const std::string& reportAs);
// Opens the folder `name` in `dir` for listing and working in; a link there is refused.
Result<FileHandle> openSubdirectory(const FileHandle& dir, const std::string& name, const std::string& path);

Result<FileInfo> infoAt(const FileHandle& dir, const std::string& name, const std::string& path);

// Opens the regular file `name` for reading; a link, a FIFO, a device or a directory there is
// refused (and a FIFO never blocks the open).
Result<FileHandle> openRegularForReading(const FileHandle& dir, const std::string& name, const std::string& path);

// Sets the permission bits of the regular file `name` through a handle of that very file; a link
// or anything else at the name is refused ("chmod <path>: not a regular file ...").
Status setPermissionsAt(const FileHandle& dir, const std::string& name, Permissions permissions,
                        const std::string& path);

enum class Access { Write, ReadWrite };
// Creates the file `name`, which must not exist yet (ErrorKind::AlreadyExists when it does).
Result<FileHandle> createExclusive(const FileHandle& dir, const std::string& name, Permissions permissions,
                                   Access access, const std::string& path);
// Opens the file `name`, creating it when it is missing; a link or a FIFO there is refused.
Result<FileHandle> openOrCreate(const FileHandle& dir, const std::string& name, Permissions permissions,
                                const std::string& path);
// An open file in `dir` with no name, or nullopt where the file system has none.
std::optional<FileHandle> createUnnamed(const FileHandle& dir);

// Creates the folder `name`; ErrorKind::AlreadyExists when something is there, NotFound when
// `dir` itself has gone.
Status makeDirectory(const FileHandle& dir, const std::string& name, Permissions permissions,
                     const std::string& path);
// Renames in one step, replacing what stands at `to`. The error carries only the system's
// reason; ErrorKind::AlreadyExists when `to` is taken by something that cannot be replaced (a
// folder that is not empty, or one thing for another kind).
Status renameAt(const FileHandle& fromDir, const std::string& from, const FileHandle& toDir, const std::string& to);
// Removes the file (not a folder) `name`; failures are reported, callers mostly ignore them.
Status removeFile(const FileHandle& dir, const std::string& name);
// Removes the empty folder `name`.
Status removeEmptyDirectory(const FileHandle& dir, const std::string& name);
// The names in the folder, "." and ".." left out; empty when it cannot be listed.
std::vector<std::string> listNames(const FileHandle& dir);

}  // namespace corvath::platform
