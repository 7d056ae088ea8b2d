/*
 * Runs a consumer over queued spans on one helper thread, with one mutex guarding the queue, both
 * counters and the stop flag. A ticket is the running count of submitted spans; as a single helper
 * takes them first in, first out, a span is done once the consumed count reaches its ticket.
 */
#include "span_worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/interrupts.hpp"

namespace corvath {

struct SpanWorker::Impl {
  explicit Impl(Consume c) : consume(std::move(c)) {}

  Consume consume;
  std::mutex mutex;
  std::condition_variable wake;      // the helper: a span queued, or stop
  std::condition_variable progress;  // the caller: a span consumed
  std::deque<std::span<const uint8_t>> queue;
  uint64_t submitted = 0;
  uint64_t consumed = 0;
  bool stopping = false;
  std::thread helper;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      // Tested before the queue is looked at, which is why stopping drops the spans still waiting.
      if (stopping) return;
      const std::span<const uint8_t> bytes = queue.front();
      // The lock is released while consuming so that submit() can queue more meanwhile.
      lock.unlock();
      consume(bytes);
      lock.lock();
      queue.pop_front();
      ++consumed;
      progress.notify_all();
    }
  }
};

SpanWorker::SpanWorker(Consume consume) : impl_(std::make_unique<Impl>(std::move(consume))) {
  try {
    InterruptsBlocked blocked;  // interrupts go to the thread that registers clean-ups
    // The helper holds a plain pointer to the Impl, which stays valid because the destructor joins
    // before impl_ is freed.
    impl_->helper = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error&) {
    // No thread to be had: submit() consumes on the calling thread instead.
  }
}

SpanWorker::~SpanWorker() {
  if (!impl_->helper.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->helper.join();
}

uint64_t SpanWorker::submit(std::span<const uint8_t> bytes) {
  Impl& s = *impl_;
  if (!s.helper.joinable()) {
    s.consume(bytes);
    // Both counters move together, so a later wait finds its condition met and returns at once.
    s.consumed = ++s.submitted;
    return s.submitted;
  }
  uint64_t ticket = 0;
  {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(bytes);
    ticket = ++s.submitted;
  }
  s.wake.notify_one();
  return ticket;
}

void SpanWorker::waitFor(uint64_t ticket) {
  std::unique_lock lock(impl_->mutex);
  impl_->progress.wait(lock, [&] { return impl_->consumed >= ticket; });
}

void SpanWorker::waitAll() {
  std::unique_lock lock(impl_->mutex);
  impl_->progress.wait(lock, [&] { return impl_->consumed >= impl_->submitted; });
}

}  // namespace corvath
