/*
 * Builds an error from an errno value, with a readable text and a kind that callers can test.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace corvath {

Error Error::fromErrno(const std::string& operation, const std::string& path, int err) {
  std::string text = operation;
  if (!path.empty()) text += " " + path;
  text += ": ";
  text += std::strerror(err);
  // EACCES, for instance, becomes Other.
  const ErrorKind kind = err == EEXIST ? ErrorKind::AlreadyExists : err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other;
  return Error(std::move(text), kind);
}

}  // namespace corvath
