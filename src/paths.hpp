#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace corvath {

// Lexical path cleaning by the system's rules (platform/path_syntax.hpp: on Windows `\` and `/`
// both separate, and drive letters and shares are roots): repeated separators collapse, "."
// elements drop, ".." elements resolve against the element before them; an empty result is ".".
std::string cleanPath(std::string_view path);
// Joins two paths with one separator and cleans the result; an empty `dir` is ignored.
std::string joinPath(std::string_view dir, std::string_view name);
// The last element ("." for an empty path, "/" for the root).
std::string baseName(std::string_view path);
// `path` without the slashes at its start and at its end (an object key, not a file path).
std::string trimSlashes(std::string_view path);
// Everything but the last element, cleaned ("." when there is none).
std::string dirName(std::string_view path);

// Creates a directory and its missing parents; an existing directory is accepted.
Status makeDirectories(const std::string& path, unsigned mode);

}  // namespace corvath
