#include "platform/path_syntax.hpp"

#include <algorithm>

namespace corvath::platform {

namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of "C:" or "C:\" at the start of `path`, or 0.
size_t driveRootLength(std::string_view path) {
  if (path.size() < 2 || !isDriveLetter(path[0]) || path[1] != ':') return 0;
  return path.size() > 2 && isPathSeparator(path[2]) ? 3 : 2;
}

// The length of the first `count` elements of `rest`, each with the separator after it.
size_t elementsLength(std::string_view rest, int count) {
  size_t at = 0;
  for (int element = 0; element < count; ++element) {
    while (at < rest.size() && !isPathSeparator(rest[at])) ++at;
    if (at < rest.size()) ++at;
  }
  return at;
}

}  // namespace

char pathSeparator() { return '\\'; }

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

size_t pathRootLength(std::string_view path) {
  if (path.size() >= 4 && isPathSeparator(path[0]) && isPathSeparator(path[1]) && (path[2] == '?' || path[2] == '.') &&
      isPathSeparator(path[3])) {
    // \\?\C:\..., \\?\UNC\server\share\..., \\.\device\...
    const std::string_view rest = path.substr(4);
    if (const size_t drive = driveRootLength(rest); drive > 0) return 4 + drive;
    if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") && isPathSeparator(rest[3])) {
      return 8 + elementsLength(rest.substr(4), 2);  // the server and the share
    }
    return 4 + elementsLength(rest, 1);  // a volume or device name
  }
  if (path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1])) {
    return 2 + elementsLength(path.substr(2), 2);  // the server and the share
  }
  if (const size_t drive = driveRootLength(path); drive > 0) return drive;
  return !path.empty() && isPathSeparator(path[0]) ? 1 : 0;
}

std::string cleanRoot(std::string_view root) {
  std::string out(root);
  std::replace(out.begin(), out.end(), '/', '\\');
  // A share is absolute: "\\server\share" becomes "\\server\share\".
  if (out.size() > 2 && out.starts_with("\\\\") && !out.ends_with('\\')) out += '\\';
  return out;
}

}  // namespace corvath::platform
