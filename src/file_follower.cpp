#include "file_follower.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/file.hpp"
#include "platform/interrupts.hpp"

namespace corvath {

namespace {

constexpr size_t kReadChunk = size_t{256} << 10;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

int64_t nanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct FileFollower::Impl {
  Impl(const FileHandle& f, std::string p, Consumer c, Space s, bool later)
      : file(f), path(std::move(p)), consumer(std::move(c)), space(std::move(s)), held(later) {}

  const FileHandle& file;
  const std::string path;
  Consumer consumer;
  Space space;
  std::mutex mutex;
  std::condition_variable wake;  // the helper: enough bytes written, writer done, or stop
  uint64_t writtenBytes = 0;
  uint64_t wanted = kNever;  // the helper waits until this many bytes are written
  bool writerDone = false;
  bool stopping = false;
  bool held = false;  // until start()
  uint64_t first = 0;  // where reading starts
  std::atomic<bool> failed{false};
  std::atomic<int64_t> waitedNanos{0};   // waits that have ended
  std::atomic<int64_t> waitingSince{0};  // when the wait under way began; 0: none
  std::optional<Status> result;  // set by the helper before it ends
  std::thread helper;

  // Waits, counting the time as waited for the writer, until `ready` holds; `lock` is held.
  template <typename Ready>
  void waitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
    if (ready()) return;
    const int64_t since = nanosNow();
    waitingSince.store(since, std::memory_order_relaxed);
    wake.wait(lock, ready);
    waitingSince.store(0, std::memory_order_relaxed);
    waitedNanos.fetch_add(nanosNow() - since, std::memory_order_relaxed);
  }

  // Waits until `need` bytes are written, the writer is done, or the helper is to stop.
  // Returns whether the writer is done; nullopt means stop.
  std::optional<bool> await(uint64_t need) {
    std::unique_lock lock(mutex);
    wanted = need;
    waitFor(lock, [&] { return stopping || writerDone || writtenBytes >= need; });
    wanted = kNever;
    if (stopping) return std::nullopt;
    return writerDone;
  }

  // Waits until start(); returns the offset to start at, or nullopt where the helper is to stop
  // or the writer is done without saying where to start.
  std::optional<uint64_t> awaitStart() {
    std::unique_lock lock(mutex);
    waitFor(lock, [&] { return stopping || !held || writerDone; });
    if (stopping || held) return std::nullopt;
    return first;
  }

  // Without a helper the writer is done before this runs, so nothing is awaited.
  Status follow(bool waitForWriter) {
    platform::adviseSequential(file);
    std::unique_ptr<uint8_t[]> own;
    if (!space) own = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
    const std::optional<uint64_t> start = waitForWriter ? awaitStart() : held ? std::nullopt : std::optional(first);
    if (!start) return Error("read " + path + ": stopped before the start");
    uint64_t offset = *start;
    bool toEnd = !waitForWriter;  // past what the writer reported: wait for it to finish
    bool done = !waitForWriter;
    for (;;) {
      const std::span<uint8_t> into = space ? space() : std::span<uint8_t>(own.get(), kReadChunk);
      if (waitForWriter) {
        // Whole pieces while the writer is busy keep the reads large and the wake-ups rare.
        std::optional<bool> state = await(toEnd ? kNever : offset + into.size());
        if (!state) return Error("stopped");
        done = *state;
      }
      Result<size_t> n = platform::readAt(file, into, offset, path);
      if (!n) return n.error();
      if (*n == 0) {
        if (done) return {};
        toEnd = true;
        continue;
      }
      if (Status st = consumer({into.data(), *n}); !st) return st;
      offset += *n;
    }
  }
};

FileFollower::FileFollower(const FileHandle& file, std::string path, Consumer consumer, Space space,
                           bool startLater)
    : impl_(std::make_unique<Impl>(file, std::move(path), std::move(consumer), std::move(space), startLater)) {
  try {
    InterruptsBlocked blocked;  // interrupts go to the thread that registers clean-ups
    impl_->helper = std::thread([impl = impl_.get()] {
      Status st = impl->follow(true);
      if (!st) impl->failed = true;
      std::lock_guard lock(impl->mutex);
      impl->result.emplace(std::move(st));
    });
  } catch (const std::system_error&) {
    // No thread to be had: finish() reads the whole file instead.
  }
}

FileFollower::~FileFollower() {
  if (!impl_->helper.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->helper.join();
}

void FileFollower::written(uint64_t total) {
  Impl& s = *impl_;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    s.writtenBytes = total;
    wake = total >= s.wanted;
  }
  if (wake) s.wake.notify_one();
}

void FileFollower::start(uint64_t offset) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    s.first = offset;
    s.held = false;
  }
  s.wake.notify_one();
}

bool FileFollower::failed() const { return impl_->failed.load(std::memory_order_relaxed); }

std::chrono::nanoseconds FileFollower::waited() const {
  // A wait under way counts up to now: a long one would otherwise fall into a later window.
  const int64_t since = impl_->waitingSince.load(std::memory_order_relaxed);
  const int64_t ended = impl_->waitedNanos.load(std::memory_order_relaxed);
  return std::chrono::nanoseconds(ended + (since != 0 ? std::max<int64_t>(nanosNow() - since, 0) : 0));
}

Status FileFollower::finish() {
  Impl& s = *impl_;
  if (!s.helper.joinable()) return s.follow(false);
  {
    std::lock_guard lock(s.mutex);
    s.writerDone = true;
  }
  s.wake.notify_one();
  s.helper.join();
  if (!s.result) return Error("read " + s.path + ": no result");
  return std::move(*s.result);
}

}  // namespace corvath
