/*
 * Draws 32 bits from the system's preferred generator; if that call fails, the process id and tick
 * count are mixed instead, without reporting an error.
 */
#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace corvath::platform {

uint32_t randomNumber() {
  uint32_t value = 0;
  if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return value;
  }
  return static_cast<uint32_t>(::GetCurrentProcessId()) * 2654435761u ^ static_cast<uint32_t>(::GetTickCount64());
}

}  // namespace corvath::platform
