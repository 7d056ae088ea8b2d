#include "paths.hpp"

#include <cerrno>
#include <vector>

#include "platform/directory.hpp"

namespace corvath {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

Status makeDirectories(const std::string& path, unsigned mode) {
  if (std::optional<FileKind> kind = platform::kindAtPath(path)) {
    if (*kind == FileKind::Directory) return {};
    return Error::fromErrno("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this element.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = makeDirectories(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  Status made = platform::makeDirectoryAtPath(path, {mode});
  // Another process may have created it in the meantime.
  if (!made && made.error().holds(ErrorKind::AlreadyExists) && platform::kindAtPath(path) == FileKind::Directory) {
    return {};
  }
  return made;
}

}  // namespace corvath
