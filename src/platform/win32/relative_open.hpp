#pragma once

#include <windows.h>

#include <string>

#include "error.hpp"
#include "platform/file.hpp"

namespace corvath::platform {

// Opens `name` relative to the held directory handle `dir` with NtCreateFile
// (OBJECT_ATTRIBUTES.RootDirectory), so no folder renamed or replaced on the way there can
// redirect it, and with FILE_OPEN_REPARSE_POINT, so a symbolic link or junction planted at the
// name is opened itself, never followed; callers that want a file or folder refuse one.
// `disposition` and `options` are NtCreateFile's (FILE_OPEN, FILE_CREATE, ...,
// FILE_NON_DIRECTORY_FILE, ...). A failure reads "<operation> <path>: <system text>".
Result<FileHandle> openRelative(HANDLE dir, const std::string& name, ACCESS_MASK access,
                                ULONG disposition, ULONG options, const std::string& operation,
                                const std::string& path);

// What the open handle is: kind (a reparse point is FileKind::Other), identity, size, time.
Result<FileInfo> describe(HANDLE handle, const std::string& path);

// Removes the file or folder open as `handle` (opened with DELETE access): at once where the
// system has POSIX semantics, otherwise when the last handle to it closes.
BOOL deleteByHandle(HANDLE handle);

}  // namespace corvath::platform
