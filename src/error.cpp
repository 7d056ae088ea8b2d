#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace corvath {

Error Error::fromErrno(const std::string& operation, const std::string& path, int err) {
  std::string text = operation;
  if (!path.empty()) text += " " + path;
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), err == EEXIST ? ErrorKind::AlreadyExists : ErrorKind::Other);
}

}  // namespace corvath
