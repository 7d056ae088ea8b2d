#pragma once

#include <cstdint>

namespace corvath::platform {

// A random number for unique file names (from the kernel's random source when it can).
uint32_t randomNumber();

}  // namespace corvath::platform
