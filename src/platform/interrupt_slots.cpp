/*
 * Keeps one process-wide table of cleanup slots and the move-only entries that own them. An entry
 * claims a slot when constructed, hands its index on when moved and frees it on reset or
 * destruction. A signal handler may read the table in between, so the two atomic flags and the
 * order they change in matter.
 */
#include "platform/interrupt_slots.hpp"

#include <cstring>
#include <utility>

#include "platform/interrupts.hpp"

namespace corvath {

namespace {

platform::InterruptSlots slotTable;

// The index of a free slot now holding `name` in `dir`, or -1 when all are taken or the name
// does not fit.
int claim(platform::NativeHandle dir, const std::string& name, FileIdentity identity) {
  // A 255-byte name fits with its terminator; a 256-byte one does not.
  if (name.size() >= platform::InterruptSlot::kNameMax) return -1;
  platform::InterruptSlots& slots = platform::interruptSlots();
  for (size_t i = 0; i < slots.size(); ++i) {
    bool expected = false;
    // Of two threads trying slot 0, one wins and the other moves on.
    if (!slots[i].taken.compare_exchange_strong(expected, true)) continue;
    platform::InterruptSlot& slot = slots[i];
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.dir = dir;
    slot.identity = identity;
    // Set last, so the handler finds the fields complete.
    slot.armed.store(true);
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

platform::InterruptSlots& platform::interruptSlots() { return slotTable; }

InterruptCleanupEntry::InterruptCleanupEntry(const FileHandle& dir, const std::string& name, FileIdentity identity)
    : slot_(claim(dir.native(), name, identity)) {}

InterruptCleanupEntry::InterruptCleanupEntry(InterruptCleanupEntry&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

InterruptCleanupEntry& InterruptCleanupEntry::operator=(InterruptCleanupEntry&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

InterruptCleanupEntry::~InterruptCleanupEntry() { reset(); }

void InterruptCleanupEntry::reset() {
  if (slot_ < 0) return;
  platform::InterruptSlot& slot = platform::interruptSlots()[static_cast<size_t>(slot_)];
  // Disarmed before it is freed, so the next claimant fills an unarmed slot.
  slot.armed.store(false);
  slot.taken.store(false);
  slot_ = -1;
}

}  // namespace corvath
