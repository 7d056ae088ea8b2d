#pragma once

// What the tests do differently on each platform they run on: changing the environment the
// tool reads and making fresh directories.

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvath::testenv {

// Sets or removes a variable of this process's environment, as the tool's getenv sees it.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

// Creates a new directory inside `parent` named `prefix` and six random characters.
std::filesystem::path makeUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix);

// Bytes of the heap in use, in all arenas and in chunks of their own; 0 where the C library
// does not tell.
size_t heapInUse();

}  // namespace corvath::testenv
