#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "error.hpp"

namespace corvath::platform {

// UTF-8 inside the tool, UTF-16 at the Windows API.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Windows error code, without its trailing period and line end.
std::string systemMessage(DWORD code);
// "<operation> <path>: <system text>"; a name that exists is AlreadyExists, a missing one NotFound.
Error windowsError(const std::string& operation, const std::string& path, DWORD code);

// `path` as the wide form the API takes: `/` turned into `\`, and a path longer than the old
// 260-character limit made absolute and given the `\\?\` (or `\\?\UNC\`) prefix that lifts it.
std::wstring apiPath(const std::string& path);

}  // namespace corvath::platform
