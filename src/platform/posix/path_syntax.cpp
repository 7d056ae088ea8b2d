/*
 * Applies the POSIX rules: only a slash separates, and "//a" has root length 1, like "/a".
 */
#include "platform/path_syntax.hpp"

namespace corvath::platform {

char pathSeparator() { return '/'; }

bool isPathSeparator(char c) { return c == '/'; }

size_t pathRootLength(std::string_view path) { return path.starts_with('/') ? 1 : 0; }

std::string cleanRoot(std::string_view root) { return std::string(root); }

}  // namespace corvath::platform
