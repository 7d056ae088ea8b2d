#include "platform/directory.hpp"

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <vector>

#include "platform/random.hpp"
#include "relative_open.hpp"
#include "windows_text.hpp"

namespace corvath::platform {

namespace {

// FileRenameInfoEx, which MinGW's headers leave undeclared, and its flags.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

constexpr ACCESS_MASK kReadInfo = FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kHoldFolder = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// A held folder may also read its access list (whether it is private to the user) where the
// user may; where not, it is held without.
constexpr ACCESS_MASK kHoldFolderReadingAccessList = kHoldFolder | READ_CONTROL;
constexpr ACCESS_MASK kReadFile = GENERIC_READ;
constexpr ACCESS_MASK kReadWriteFile = GENERIC_READ | GENERIC_WRITE | DELETE;

bool isKind(HANDLE handle, FileKind kind) {
  Result<FileInfo> about = describe(handle, {});
  return about && about->kind == kind;
}

Result<FileHandle> openRegular(const FileHandle& dir, const std::string& name, ACCESS_MASK access,
                               ULONG disposition, const std::string& operation, const std::string& path) {
  Result<FileHandle> file = openRelative(dir.native(), name, access, disposition, FILE_NON_DIRECTORY_FILE, operation, path);
  if (!file) return file;
  if (!isKind(file->native(), FileKind::Regular)) return Error(operation + " " + path + ": not a regular file");
  return file;
}

// Renames through FILE_RENAME_INFO: the target named relative to `toDir`.
BOOL renameByHandle(HANDLE from, FILE_INFO_BY_HANDLE_CLASS infoClass, DWORD flags, const FileHandle& toDir,
                    const std::wstring& to) {
  const size_t size = offsetof(FILE_RENAME_INFO, FileName) + (to.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> buffer(size);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  if (infoClass == kFileRenameInfoEx) {
    rename->Flags = flags;
  } else {
    rename->ReplaceIfExists = TRUE;
  }
  rename->RootDirectory = toDir.native();
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), rename->FileName);
  return ::SetFileInformationByHandle(from, infoClass, rename, static_cast<DWORD>(size));
}

// The system's reason alone, as rename and removal errors carry it: the failed open of `name`
// without its "<operation> <name>: ".
Error reasonOnly(const Error& failed, const std::string& operation, const std::string& name) {
  return Error(failed.message().substr(operation.size() + name.size() + 3), failed.kind());
}

// The path the system has for an open file or folder, in its `\\?\` form.
std::optional<std::wstring> finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);
  }
}

}  // namespace

std::optional<FileKind> kindAtPath(const std::string& path) {
  HANDLE handle = ::CreateFileW(apiPath(path).c_str(), kReadInfo, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  FileHandle held(handle);
  Result<FileInfo> about = describe(handle, path);
  if (!about) return std::nullopt;
  return about->kind;
}

Status makeDirectoryAtPath(const std::string& path, Permissions) {
  if (!::CreateDirectoryW(apiPath(path).c_str(), nullptr)) return windowsError("mkdir", path, ::GetLastError());
  return {};
}

Result<FileHandle> openDirectory(const std::string& path, const std::string& reportAs) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (ACCESS_MASK access : {kHoldFolderReadingAccessList, kHoldFolder}) {
    handle = ::CreateFileW(apiPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  if (handle == INVALID_HANDLE_VALUE) return windowsError("open", reportAs, ::GetLastError());
  FileHandle dir(handle);
  if (!isKind(handle, FileKind::Directory)) return windowsError("open", reportAs, ERROR_DIRECTORY);
  return dir;
}

Result<FileHandle> openSubdirectory(const FileHandle& dir, const std::string& name, const std::string& path) {
  Result<FileHandle> sub =
      openRelative(dir.native(), name, kHoldFolderReadingAccessList, FILE_OPEN, FILE_DIRECTORY_FILE, "open", path);
  if (!sub && sub.error().message().ends_with(systemMessage(ERROR_ACCESS_DENIED))) {
    sub = openRelative(dir.native(), name, kHoldFolder, FILE_OPEN, FILE_DIRECTORY_FILE, "open", path);
  }
  if (sub && !isKind(sub->native(), FileKind::Directory)) return windowsError("open", path, ERROR_DIRECTORY);
  return sub;
}

Result<FileInfo> infoAt(const FileHandle& dir, const std::string& name, const std::string& path) {
  Result<FileHandle> entry = openRelative(dir.native(), name, kReadInfo, FILE_OPEN, 0, "stat", path);
  if (!entry) return entry.error();
  return describe(entry->native(), path);
}

Result<FileHandle> openRegularForReading(const FileHandle& dir, const std::string& name, const std::string& path) {
  return openRegular(dir, name, kReadFile, FILE_OPEN, "open", path);
}

Status setPermissionsAt(const FileHandle& dir, const std::string& name, Permissions, const std::string& path) {
  // No permission bits to set: the file keeps its folder's inherited access rights. What stands
  // at the name is still checked.
  Result<FileHandle> file = openRelative(dir.native(), name, kReadInfo, FILE_OPEN, FILE_NON_DIRECTORY_FILE, "chmod", path);
  if (!file) return file.error();
  if (!isKind(file->native(), FileKind::Regular)) return Error("chmod " + path + ": not a regular file");
  return {};
}

Result<FileHandle> createExclusive(const FileHandle& dir, const std::string& name, Permissions, Access access,
                                   const std::string& path) {
  const ACCESS_MASK wanted = access == Access::ReadWrite ? kReadWriteFile : GENERIC_WRITE | DELETE;
  return openRelative(dir.native(), name, wanted, FILE_CREATE, FILE_NON_DIRECTORY_FILE, "open", path);
}

Result<FileHandle> openOrCreate(const FileHandle& dir, const std::string& name, Permissions, const std::string& path) {
  return openRegular(dir, name, kReadWriteFile, FILE_OPEN_IF, "open", path);
}

std::optional<FileHandle> createUnnamed(const FileHandle& dir) {
  // Windows has no file without a name: this one has a name no other run picks and goes with its
  // last handle, also when the process ends without cleaning up.
  for (int tries = 0; tries < 8; ++tries) {
    const std::string name = ".corvath-unnamed-" + std::to_string(randomNumber()) + ".tmp";
    Result<FileHandle> file = openRelative(dir.native(), name, kReadWriteFile, FILE_CREATE,
                                           FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, "open", name);
    if (file) return std::move(*file);
    if (!file.error().holds(ErrorKind::AlreadyExists)) break;
  }
  return std::nullopt;
}

Status makeDirectory(const FileHandle& dir, const std::string& name, Permissions, const std::string& path) {
  Result<FileHandle> made = openRelative(dir.native(), name, kHoldFolder, FILE_CREATE, FILE_DIRECTORY_FILE, "mkdir", path);
  if (!made) return made.error();
  return {};
}

Status renameAt(const FileHandle& fromDir, const std::string& from, const FileHandle& toDir, const std::string& to) {
  Result<FileHandle> source = openRelative(fromDir.native(), from, DELETE | kReadInfo, FILE_OPEN, 0, "rename", from);
  if (!source) return reasonOnly(source.error(), "rename", from);
  const std::wstring target = widen(to);
  // One step, with POSIX semantics (a target that is open elsewhere is replaced too) where the
  // system has them; otherwise the older replacing rename, still named through the handles.
  if (renameByHandle(source->native(), kFileRenameInfoEx, kRenameReplaceIfExists | kRenamePosixSemantics, toDir,
                     target)) {
    return {};
  }
  DWORD err = ::GetLastError();
  if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED) {
    // The replacing move of the names the two handles have now: the source is the entry opened
    // above (a link there is moved, not followed), the target a name in the held folder.
    const std::optional<std::wstring> fromPath = finalPath(source->native());
    const std::optional<std::wstring> toFolder = finalPath(toDir.native());
    if (fromPath && toFolder) {
      source->reset();
      if (::MoveFileExW(fromPath->c_str(), (*toFolder + L"\\" + target).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return {};
      }
    }
    err = ::GetLastError();
  }
  const bool taken = err == ERROR_DIR_NOT_EMPTY || err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
  return Error(systemMessage(err), taken ? ErrorKind::AlreadyExists : ErrorKind::Other);
}

Status removeFile(const FileHandle& dir, const std::string& name) {
  Result<FileHandle> file = openRelative(dir.native(), name, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, "remove", name);
  if (!file) return reasonOnly(file.error(), "remove", name);
  if (!deleteByHandle(file->native())) return Error(systemMessage(::GetLastError()));
  return {};
}

Status removeEmptyDirectory(const FileHandle& dir, const std::string& name) {
  Result<FileHandle> folder = openRelative(dir.native(), name, DELETE, FILE_OPEN, FILE_DIRECTORY_FILE, "remove", name);
  if (!folder) return reasonOnly(folder.error(), "remove", name);
  if (!deleteByHandle(folder->native())) return Error(systemMessage(::GetLastError()));
  return {};
}

std::vector<std::string> listNames(const FileHandle& dir) {
  std::vector<std::string> names;
  // The listing takes a handle of its own, so the held one keeps its place in the folder.
  Result<FileHandle> copy = openRelative(dir.native(), "", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, "list", "");
  if (!copy) return names;
  alignas(8) std::byte buffer[64 * 1024];
  while (::GetFileInformationByHandleEx(copy->native(), FileIdBothDirectoryInfo, buffer, sizeof buffer)) {
    for (size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      std::string name = narrow(std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t)));
      if (name != "." && name != "..") names.push_back(std::move(name));
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
  return names;
}

}  // namespace corvath::platform
