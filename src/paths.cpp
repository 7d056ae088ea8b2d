/*
 * Cleans, joins and splits paths as text, and creates directory chains on disk. The text functions
 * first measure the root with pathRootLength and then work only on what follows it, so a root is
 * never split or removed. joinPath and dirName pass their results through cleanPath, which makes
 * them come out in one normal form.
 */
#include "paths.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/directory.hpp"
#include "platform/path_syntax.hpp"

namespace corvath {

using platform::isPathSeparator;

namespace {

// The position of the last separator after the root, or npos.
size_t lastSeparator(std::string_view path) {
  // Separators inside the root do not count, so "/a" gives npos and callers treat it as having no
  // parent but the root.
  const size_t rootLength = platform::pathRootLength(path);
  for (size_t i = path.size(); i > rootLength; --i) {
    if (isPathSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const size_t rootLength = platform::pathRootLength(path);
  const std::string root = platform::cleanRoot(path.substr(0, rootLength));
  // A root without a final separator, such as "C:", is relative to a current folder, so leading
  // ".." elements must survive there.
  const bool rooted = !root.empty() && isPathSeparator(root.back());
  std::vector<std::string_view> parts;
  size_t i = rootLength;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !isPathSeparator(path[end])) ++end;
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Example: in "a/../../b" the first ".." removes "a", the second has nothing to remove and
      // is kept, giving "../b". Under a rooted path it is dropped instead, so "/../b" becomes
      // "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += platform::pathSeparator();
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
  std::string joined(dir);
  // A drive-relative root ("C:") takes the name as it is: "C:x" is x in that drive's current folder.
  const std::string root = platform::cleanRoot(dir.substr(0, platform::pathRootLength(dir)));
  // The separator is left out only when dir is nothing but a root that does not end in one. A
  // doubled separator, as in "a/" joined with "b", is collapsed by cleanPath.
  if (root.size() != dir.size() || root.empty() || isPathSeparator(root.back())) joined += platform::pathSeparator();
  joined += name;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  const size_t rootLength = platform::pathRootLength(path);
  while (path.size() > std::max<size_t>(rootLength, 1) && isPathSeparator(path.back())) path.remove_suffix(1);
  if (path.size() <= rootLength) return platform::cleanRoot(path);
  size_t start = path.size();
  while (start > rootLength && !isPathSeparator(path[start - 1])) --start;
  return std::string(path.substr(start));
}

std::string trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string dirName(std::string_view path) {
  const size_t separator = lastSeparator(path);
  // The separator is passed along and removed by cleaning: "a/b" becomes "a/" and then "a". A
  // trailing separator counts as the last one, so "a/b/" gives "a/b".
  if (separator != std::string_view::npos) return cleanPath(path.substr(0, separator + 1));
  const size_t rootLength = platform::pathRootLength(path);
  return rootLength > 0 ? cleanPath(path.substr(0, rootLength)) : ".";
}

Status makeDirectories(const std::string& path, unsigned mode) {
  if (std::optional<FileKind> kind = platform::kindAtPath(path)) {
    if (*kind == FileKind::Directory) return {};
    return Error::fromErrno("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this element.
  std::string trimmed = path;
  while (trimmed.size() > 1 && isPathSeparator(trimmed.back())) trimmed.pop_back();
  // Searching the trimmed path makes the parent of "a/b/" come out as "a", not "a/b".
  const size_t separator = lastSeparator(trimmed);
  if (separator != std::string::npos && separator > 0) {
    // The recursion ends at the first ancestor that already exists, or when no separator is left
    // after the root. Parents made on the way get the same mode, and stay in place if a later step
    // fails.
    if (Status parent = makeDirectories(trimmed.substr(0, separator), mode); !parent) return parent;
  }
  Status made = platform::makeDirectoryAtPath(path, {mode});
  // Another process may have created it in the meantime.
  if (!made && made.error().holds(ErrorKind::AlreadyExists) && platform::kindAtPath(path) == FileKind::Directory) {
    return {};
  }
  return made;
}

}  // namespace corvath
