#pragma once

#include <sys/types.h>

#include <string>

namespace corvath {

// Files that an interrupted run (SIGINT, SIGTERM, SIGHUP) removes before it ends, so that a
// cancelled build leaves no lock behind to block the next one for a quarter of an hour.
// The handler only unlinks paths; it then ends the process by the same signal.
void installInterruptCleanup();

// A slot for one path; removed on interrupt while registered. Lock files are removed only
// while the path still names the registered inode.
class InterruptCleanupEntry {
 public:
  InterruptCleanupEntry() = default;
  InterruptCleanupEntry(const std::string& path, dev_t device, ino_t inode);
  explicit InterruptCleanupEntry(const std::string& path);
  InterruptCleanupEntry(InterruptCleanupEntry&& other) noexcept;
  InterruptCleanupEntry& operator=(InterruptCleanupEntry&& other) noexcept;
  InterruptCleanupEntry(const InterruptCleanupEntry&) = delete;
  InterruptCleanupEntry& operator=(const InterruptCleanupEntry&) = delete;
  ~InterruptCleanupEntry();

  void reset();

 private:
  int slot_ = -1;
};

}  // namespace corvath
