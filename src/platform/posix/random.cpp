/*
 * Returns 32 random bits from the kernel, through getrandom on Linux and arc4random_buf elsewhere;
 * if getrandom does not deliver them all, process id and clock time are mixed instead.
 */
#include "platform/random.hpp"

#include <unistd.h>

#include <ctime>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace corvath::platform {

uint32_t randomNumber() {
  uint32_t value = 0;
#if defined(__linux__)
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
#else
  ::arc4random_buf(&value, sizeof value);
  return value;
#endif
  return static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
}

}  // namespace corvath::platform
