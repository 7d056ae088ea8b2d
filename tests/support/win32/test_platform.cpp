#include "../test_platform.hpp"

#include <stdlib.h>

#include <random>
#include <stdexcept>
#include <system_error>

namespace corvath::testenv {

// The C runtime's copy of the environment, which getenv reads; _putenv_s also updates the
// process's own. An empty value removes the variable: Windows has no empty variables.
void setEnvironment(const std::string& name, const std::string& value) {
  if (int rc = ::_putenv_s(name.c_str(), value.c_str()); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "_putenv_s " + name);
  }
}

void unsetEnvironment(const std::string& name) { setEnvironment(name, ""); }

std::filesystem::path makeUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    // create_directory is false, not an error, when the name is taken.
    if (std::filesystem::create_directory(parent / name)) return parent / name;
  }
  throw std::runtime_error("no free directory name in " + parent.string());
}

// msvcrt keeps no count of the bytes in use (only a walk over every block would find them).
size_t heapInUse() { return 0; }

}  // namespace corvath::testenv
