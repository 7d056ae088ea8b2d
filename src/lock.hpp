#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "destination.hpp"
#include "error.hpp"

namespace corvath {

struct LockSettings {
  std::chrono::milliseconds waitLimit{std::chrono::seconds(600)};
  std::chrono::milliseconds staleAge{std::chrono::seconds(900)};
  std::chrono::milliseconds pause{500};
  // A holder renews its lock file's modification time this often, so that a long download is
  // never taken for an abandoned lock.
  std::chrono::milliseconds refreshInterval{std::chrono::seconds(60)};
};

// A held destination lock; the destructor releases it.
class HeldLock {
 public:
  HeldLock(HeldLock&&) noexcept;
  HeldLock& operator=(HeldLock&&) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();

  // Removes the lock file, but only while it is still the file this process created.
  void release();
  const std::string& path() const;

 private:
  struct State;
  explicit HeldLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend Result<HeldLock> lock(const Destination& target, const LockSettings& settings);
};

// Takes the artifact's lock file (`<artifact>.lock`) in its held directory, waiting for other
// processes and reclaiming stale locks.
Result<HeldLock> lock(const Destination& target, const LockSettings& settings = {});

}  // namespace corvath
