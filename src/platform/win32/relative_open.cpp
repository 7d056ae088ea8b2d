/*
 * Opens, describes and deletes files through handles, so that what was checked is also what is
 * acted on. openRelative yields an owned handle, describe reads kind, identity, size and time from
 * a handle, and deleteByHandle removes the object behind it. A caller can therefore compare
 * identities between opening and deleting without going back to the name.
 */
#include "relative_open.hpp"

#include <winternl.h>

#include "file_security.hpp"
#include "windows_text.hpp"

namespace corvath::platform {

namespace {

// FILE_INFO_BY_HANDLE_CLASS values that MinGW's headers leave undeclared.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;

}  // namespace

Result<FileHandle> openRelative(HANDLE dir, const std::string& name, ACCESS_MASK access,
                                ULONG disposition, ULONG options, const std::string& operation,
                                const std::string& path) {
  // UNICODE_STRING only points into this string, so it must live until NtCreateFile returns.
  std::wstring wide = widen(name);
  UNICODE_STRING unicodeName{};
  unicodeName.Buffer = wide.data();
  // The length is in bytes, not characters: "a.txt" gives 10.
  unicodeName.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  unicodeName.MaximumLength = unicodeName.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // SYNCHRONIZE is added because FILE_SYNCHRONOUS_IO_NONALERT requires it; without it the open
  // fails.
  const NTSTATUS status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // The status becomes a Win32 code so that windowsError can tell existing and missing names from
  // other failures.
  if (!NT_SUCCESS(status)) return windowsError(operation, path, ::RtlNtStatusToDosError(status));
  return FileHandle(handle);
}

Result<FileInfo> describe(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle, &data)) return windowsError("stat", path, ::GetLastError());
  FileInfo out;
  const bool reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The reparse test comes first: a junction also carries the directory attribute and would
  // otherwise pass as a folder.
  out.kind = reparse ? FileKind::Other : folder ? FileKind::Directory : FileKind::Regular;
  // The halves are widened before the shift: high 1 and low 2 give 4294967298.
  out.identity = {data.dwVolumeSerialNumber, (uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
  out.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  // No permission bits here: files take the folder's inherited access rights.
  const bool readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  out.permissions = {folder ? 0755u : readOnly ? 0444u : 0644u};
  // FILETIME counts 100 ns steps since 1601; the system clock's epoch is 1970.
  constexpr uint64_t kEpochDifference = 116444736000000000ull;
  const uint64_t ticks = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  // The subtraction is signed, so times before 1970 come out negative; 10000000 ticks past the
  // epoch are one second.
  const auto since1970 = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(
      static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochDifference));
  out.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
  // Read from the access list where the handle may read it (READ_CONTROL); otherwise not private.
  out.privateToUser = ownedAndWritableOnlyByUser(handle);
  return out;
}

BOOL deleteByHandle(HANDLE handle) {
  struct {
    DWORD flags;
  } posix{kDispositionDelete | kDispositionPosixSemantics};
  // If this class is refused, the older disposition below is tried, and its result is the one
  // returned.
  if (::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &posix, sizeof posix)) return TRUE;
  FILE_DISPOSITION_INFO later{TRUE};
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &later, sizeof later);
}

}  // namespace corvath::platform
