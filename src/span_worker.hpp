#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace corvath {

// Hands spans of bytes to `consume` on a helper thread, in the order they are submitted, so that
// the work on them overlaps the caller's own. Without a helper thread (one could not be started)
// submit() consumes on the calling thread.
class SpanWorker {
 public:
  using Consume = std::function<void(std::span<const uint8_t>)>;

  explicit SpanWorker(Consume consume);
  // Stops the helper after the span it is handling; spans still queued are dropped.
  ~SpanWorker();
  SpanWorker(const SpanWorker&) = delete;
  SpanWorker& operator=(const SpanWorker&) = delete;

  // Queues `bytes`, which must stay valid and unchanged until waitFor() with the returned
  // ticket, or waitAll(), has returned.
  uint64_t submit(std::span<const uint8_t> bytes);
  // Returns once the span of `ticket` and every span before it are consumed. What the consumer
  // did with them is then visible to the caller.
  void waitFor(uint64_t ticket);
  void waitAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvath
