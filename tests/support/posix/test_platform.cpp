/*
 * Changes environment variables, makes unique directories and measures heap use through the C
 * library, each function working independently of the others.
 */
#include "../test_platform.hpp"

#include <malloc.h>
#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace corvath::testenv {

void setEnvironment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

std::filesystem::path makeUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // uordblks leaves out chunks mapped on their own, which hblkhd adds.
  return info.uordblks + info.hblkhd;
}

}  // namespace corvath::testenv
