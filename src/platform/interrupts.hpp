#pragma once

#include <string>

#include "platform/file.hpp"

namespace corvath {

// Files that an interrupted run (SIGINT, SIGTERM, SIGHUP) removes before it ends, so that a
// cancelled build leaves no lock behind to block the next one for a quarter of an hour. A child
// process that is running then gets the same signal first and is waited for (killed when it
// outlasts its grace period), so that it does not go on writing into the destination after the
// run has ended. The handler then ends the process by the same signal.
//
// SIGXFSZ is ignored: a file-size limit makes the write fail with "File too large", so the
// attempt fails and is cleaned up like any other, instead of the process being killed mid-write.
void installInterruptCleanup();

// A slot for one file or empty folder, named by a directory handle (which must stay open
// while the slot is registered) and a name in it; removed on interrupt while registered and while
// the name still refers to the registered file. Folders go after the files, so a folder whose
// files are all registered goes with them.
class InterruptCleanupEntry {
 public:
  InterruptCleanupEntry() = default;
  InterruptCleanupEntry(const FileHandle& dir, const std::string& name, FileIdentity identity);
  InterruptCleanupEntry(InterruptCleanupEntry&& other) noexcept;
  InterruptCleanupEntry& operator=(InterruptCleanupEntry&& other) noexcept;
  InterruptCleanupEntry(const InterruptCleanupEntry&) = delete;
  InterruptCleanupEntry& operator=(const InterruptCleanupEntry&) = delete;
  ~InterruptCleanupEntry();

  void reset();

 private:
  int slot_ = -1;
};

// Holds off interrupts (SIGINT, SIGTERM and SIGHUP) for the calling thread while it lives.
class InterruptsBlocked {
 public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  // The thread's previous signal mask, kept in the platform's own form.
  alignas(16) unsigned char previous_[128];
};

}  // namespace corvath
