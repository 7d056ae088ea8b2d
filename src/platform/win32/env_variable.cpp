/*
 * Reads an environment variable as narrow text, keeping an unset variable (nullopt) apart from an
 * empty one.
 */
#include "platform/env_variable.hpp"

#include <windows.h>

#include "windows_text.hpp"

namespace corvath::platform {

std::optional<std::string> environmentVariable(const char* name) {
  // The process's own block, which the C runtime's putenv updates too.
  const std::wstring wideName = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n excludes the terminator, otherwise it is the size needed including it: a
    // 100-character value first yields 101, then 100 after the resize.
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

}  // namespace corvath::platform
