/*
 * Converts between UTF-8 strings and the UTF-16 of Windows calls, and builds error texts and API
 * paths on top of that. windowsError gets its wording from systemMessage, which relies on narrow,
 * while apiPath starts from widen.
 */
#include "windows_text.hpp"

#include <algorithm>

namespace corvath::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call measures and the second fills. As the length is passed in, n counts no
  // terminating zero.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, which
  // LocalFree must release.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : "error " + std::to_string(code);
  if (buffer != nullptr) ::LocalFree(buffer);
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

Error windowsError(const std::string& operation, const std::string& path, DWORD code) {
  std::string text = operation;
  if (!path.empty()) text += " " + path;
  text += ": " + systemMessage(code);
  const bool exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(std::move(text), exists ? ErrorKind::AlreadyExists : missing ? ErrorKind::NotFound : ErrorKind::Other);
}

std::wstring apiPath(const std::string& path) {
  std::wstring wide = widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  // With MAX_PATH at 260, paths under 248 characters pass unchanged, relative ones included.
  if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\")) return wide;
  // The `\\?\` form takes the path as it is: it must be absolute, with no "." or ".." left.
  std::wstring full(wide.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return wide;
    // On success n excludes the terminating zero; when the buffer is too small it is the size
    // needed, so the loop grows it and retries.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  // The two leading backslashes are replaced: \\server\share\f becomes \\?\UNC\server\share\f.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace corvath::platform
