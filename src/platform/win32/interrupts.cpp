#include "platform/interrupts.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "interrupt_child.hpp"
#include "platform/interrupt_slots.hpp"
#include "relative_open.hpp"

namespace corvath {

namespace {

// How long an interrupted run waits for its child (which got the console's interrupt too)
// before it ends it.
constexpr DWORD kChildGraceMs = 5000;
// The status Windows gives a program ended by Ctrl+C.
constexpr UINT kInterruptedStatus = 0xC000013A;

std::atomic<HANDLE> interruptChild{nullptr};

// Held while a child is registered or reaped, and by the console handler while it cleans up: the
// handler's own thread then never sees a half-done registration.
std::recursive_mutex& interruptLock() {
  static std::recursive_mutex lock;
  return lock;
}

void stopChild() {
  HANDLE child = interruptChild.load();
  if (child == nullptr) return;
  if (::WaitForSingleObject(child, kChildGraceMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(child, kInterruptedStatus);
    ::WaitForSingleObject(child, INFINITE);
  }
}

void removeRegistered() {
  // Files first, then folders, which are removed once the files registered in them are gone.
  for (bool folders : {false, true}) {
    for (const platform::InterruptSlot& slot : platform::interruptSlots()) {
      if (!slot.armed.load()) continue;
      Result<FileHandle> entry = platform::openRelative(slot.dir, slot.name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0,
                                                        "remove", slot.name);
      if (!entry) continue;
      Result<FileInfo> about = platform::describe(entry->native(), slot.name);
      if (!about || about->identity != slot.identity || about->directory() != folders) continue;
      platform::deleteByHandle(entry->native());
    }
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    default:
      return FALSE;
  }
  std::lock_guard<std::recursive_mutex> hold(interruptLock());
  stopChild();
  removeRegistered();
  ::ExitProcess(kInterruptedStatus);
}

}  // namespace

void installInterruptCleanup() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void registerInterruptChild(HANDLE process) {
  HANDLE none = nullptr;
  interruptChild.compare_exchange_strong(none, process);
}

void unregisterInterruptChild(HANDLE process) {
  HANDLE registered = process;
  interruptChild.compare_exchange_strong(registered, nullptr);
}

// No per-thread mask here: the console handler runs on a thread of its own and waits for this.
InterruptsBlocked::InterruptsBlocked() : previous_{} { interruptLock().lock(); }

InterruptsBlocked::~InterruptsBlocked() { interruptLock().unlock(); }

}  // namespace corvath
