#pragma once

#include <windows.h>

namespace corvath::platform {

// Whether the file or folder open as `handle` (with READ_CONTROL access) is owned by this
// process's user and its access list lets nobody else change it: only that user, the system
// account and the administrators (who can take any file anyway) may write, delete or change its
// access rights. False when the access list cannot be read.
bool ownedAndWritableOnlyByUser(HANDLE handle);

}  // namespace corvath::platform
