#include "platform/terminal.hpp"

#include <windows.h>

#include <algorithm>

#include "windows_text.hpp"

namespace corvath::platform {

Status writeAll(StandardStream stream, std::string_view text, const std::string& operation) {
  HANDLE out = ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return windowsError(operation, "", ERROR_INVALID_HANDLE);
  while (!text.empty()) {
    DWORD n = 0;
    const DWORD size = static_cast<DWORD>(std::min<size_t>(text.size(), size_t{1} << 30));
    if (!::WriteFile(out, text.data(), size, &n, nullptr)) return windowsError(operation, "", ::GetLastError());
    if (n == 0) return windowsError(operation, "", ERROR_WRITE_FAULT);
    text.remove_prefix(n);
  }
  return {};
}

void holdClosedStandardStreams() {
  constexpr DWORD kStreams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD which : kStreams) {
    HANDLE current = ::GetStdHandle(which);
    if (current != nullptr && current != INVALID_HANDLE_VALUE) continue;
    // The null device, read-only: writes meant for the missing stream fail.
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    if (nul != INVALID_HANDLE_VALUE) ::SetStdHandle(which, nul);
  }
}

// Writes to a pipe whose reader has gone fail with ERROR_NO_DATA; no signal ends the process.
void ignoreBrokenPipe() {}

bool standardErrorIsTerminal() {
  // A console that takes the status line's escape sequences: virtual-terminal processing on.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == nullptr || err == INVALID_HANDLE_VALUE || !::GetConsoleMode(err, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace corvath::platform
