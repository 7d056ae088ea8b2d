/*
 * Keeps a fixed table of paths that a signal handler unlinks before the process dies of that same
 * signal. An entry claims a slot, and its reset or destructor gives it back. The `armed` flag
 * tells the handler which slots to read, while `taken` keeps two claims off one slot.
 */
#include "interrupt_cleanup.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

namespace corvath {

namespace {

constexpr size_t kSlots = 8;
// Counts the terminating NUL, so the longest path that fits has 4095 bytes.
constexpr size_t kPathMax = 4096;

struct Slot {
  std::atomic<bool> armed{false};
  std::atomic<bool> taken{false};
  bool checkInode = false;
  dev_t device = 0;
  ino_t inode = 0;
  char path[kPathMax] = {};
};

// Static storage lets the handler walk the slots without allocating or locking, neither of which
// is allowed in a signal handler.
std::array<Slot, kSlots> slots;

void onInterrupt(int sig) {
  for (Slot& slot : slots) {
    if (!slot.armed.load()) continue;
    struct stat st {};
    if (slot.checkInode && (::stat(slot.path, &st) != 0 || st.st_dev != slot.device || st.st_ino != slot.inode)) {
      continue;
    }
    ::unlink(slot.path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Gives -1 when the path is too long or all eight slots are taken; the entry then holds nothing
// and an interrupt leaves its file in place.
int claim(const std::string& path, bool checkInode, dev_t device, ino_t inode) {
  if (path.size() >= kPathMax) return -1;
  for (size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!slots[i].taken.compare_exchange_strong(expected, true)) continue;
    Slot& slot = slots[i];
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.checkInode = checkInode;
    slot.device = device;
    slot.inode = inode;
    // Armed last, so the handler never reads a half-filled slot.
    slot.armed.store(true);
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void installInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // A signal ignored by whoever started us stays ignored.
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

InterruptCleanupEntry::InterruptCleanupEntry(const std::string& path, dev_t device, ino_t inode)
    : slot_(claim(path, true, device, inode)) {}

InterruptCleanupEntry::InterruptCleanupEntry(const std::string& path) : slot_(claim(path, false, 0, 0)) {}

InterruptCleanupEntry::InterruptCleanupEntry(InterruptCleanupEntry&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

InterruptCleanupEntry& InterruptCleanupEntry::operator=(InterruptCleanupEntry&& other) noexcept {
  if (this != &other) {
    // Without this, the old slot would stay armed and taken with no owner.
    reset();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

InterruptCleanupEntry::~InterruptCleanupEntry() { reset(); }

void InterruptCleanupEntry::reset() {
  if (slot_ < 0) return;
  Slot& slot = slots[static_cast<size_t>(slot_)];
  // Disarmed before it is freed, since a new claim may overwrite the path at once.
  slot.armed.store(false);
  slot.taken.store(false);
  slot_ = -1;
}

}  // namespace corvath
