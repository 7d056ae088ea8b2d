#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvath::platform {

// How the system writes file paths; the lexical path functions (paths.hpp) follow it.

// The separator written between path elements.
char pathSeparator();
// Whether `c` separates path elements.
bool isPathSeparator(char c);
// The length of the part of `path` that says where it starts ("/"; on Windows also "C:\", "C:",
// "\", "\\server\share\" and the "\\?\" forms); 0 for a relative path.
size_t pathRootLength(std::string_view path);
// That part written the system's own way, with a separator at its end where it is absolute.
std::string cleanRoot(std::string_view root);

}  // namespace corvath::platform
