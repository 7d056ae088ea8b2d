#pragma once

// The registered files and folders an interrupted run removes, shared by each platform's
// interrupt handler (which reads the table) and InterruptCleanupEntry (which fills it).

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

#include "platform/file.hpp"

namespace corvath::platform {

struct InterruptSlot {
  static constexpr size_t kNameMax = 256;
  // Set once the slot's fields are filled in; the handler reads only armed slots.
  std::atomic<bool> armed{false};
  std::atomic<bool> taken{false};
  NativeHandle dir = kNoHandle;
  FileIdentity identity;
  char name[kNameMax] = {};
};

// A fixed table: a handler may read it at any moment without locks or allocation.
using InterruptSlots = std::array<InterruptSlot, 8>;
InterruptSlots& interruptSlots();

}  // namespace corvath::platform
