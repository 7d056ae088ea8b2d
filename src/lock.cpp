#include "lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "interrupt_cleanup.hpp"
#include "log.hpp"
#include "status_line.hpp"
#include "unique_fd.hpp"

namespace corvath {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::nanoseconds ageOf(const struct stat& st) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now) - mtime;
}

bool isStale(const struct stat& st, std::chrono::milliseconds staleAge) { return ageOf(st) > staleAge; }

// Removes a stale lock as removing a path does: a file, or an empty directory that stands in its
// place. A directory that is not empty stays, and the wait ends at its deadline.
bool removeStaleLock(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  return errno == EISDIR && ::rmdir(path.c_str()) == 0;
}

// Serialises the removal of a stale lock between processes, so that two processes reclaiming at
// the same moment cannot each remove the lock file that the other has just created. The guard is
// an flock on `<lock>.reclaim`: the kernel drops it when its holder dies, so a guard file left by
// a killed process never blocks anyone, and no age test (which two processes could both pass) is
// needed to get past it.
class ReclaimGuard {
 public:
  static std::optional<ReclaimGuard> tryTake(const std::string& lockPath) {
    std::string path = lockPath + ".reclaim";
    for (int tries = 0; tries < 3; ++tries) {
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (!fd) return std::nullopt;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // another reclaimer
      // The file may have been unlinked by the previous holder between our open and flock; only
      // a lock on the file that the path names now counts.
      struct stat held {}, named {};
      if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        return ReclaimGuard(std::move(path), std::move(fd));
      }
    }
    return std::nullopt;
  }
  ReclaimGuard(ReclaimGuard&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  ReclaimGuard& operator=(ReclaimGuard&&) = delete;
  ~ReclaimGuard() {
    // Unlinked while still locked, so that a process that opened this file cannot take it later.
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  ReclaimGuard(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace

struct HeldLock::State {
  std::string path;
  UniqueFd fd;  // kept open to renew the modification time of exactly this file
  dev_t device = 0;
  ino_t inode = 0;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread refresher;
  InterruptCleanupEntry onInterrupt;  // a cancelled run leaves no lock behind

  void startRefreshing(std::chrono::milliseconds interval) {
    refresher = std::thread([this, interval] {
      std::unique_lock<std::mutex> guard(mutex);
      while (!wake.wait_for(guard, interval, [this] { return stopping; })) {
        ::futimens(fd.get(), nullptr);
      }
    });
  }

  void stopRefreshing() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (refresher.joinable()) refresher.join();
  }
};

HeldLock::HeldLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
HeldLock::HeldLock(HeldLock&&) noexcept = default;
HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
HeldLock::~HeldLock() { release(); }

const std::string& HeldLock::path() const { return state_->path; }

void HeldLock::release() {
  if (!state_) return;
  state_->stopRefreshing();
  state_->onInterrupt.reset();
  struct stat st {};
  if (::stat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->device && st.st_ino == state_->inode) {
    ::unlink(state_->path.c_str());
  }
  state_.reset();
}

Result<HeldLock> lock(const std::string& dest, const LockSettings& settings) {
  std::string path = dest + ".lock";
  const auto start = SteadyClock::now();
  const auto deadline = start + settings.waitLimit;
  StatusLine& status = StatusLine::instance();
  struct ClearStatus {
    StatusLine& line;
    ~ClearStatus() { line.clear(); }
  } clearStatus{status};

  ino_t reportedInode = 0;  // a stale lock that cannot be removed is reported once
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      auto state = std::make_unique<HeldLock::State>();
      state->path = path;
      state->fd.reset(fd);
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        state->device = st.st_dev;
        state->inode = st.st_ino;
        state->onInterrupt = InterruptCleanupEntry(path, st.st_dev, st.st_ino);
      }
      state->startRefreshing(settings.refreshInterval);
      return HeldLock(std::move(state));
    }
    int err = errno;
    if (err != EEXIST) return Error::fromErrno("open", path, err);

    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && isStale(st, settings.staleAge)) {
      if (auto guard = ReclaimGuard::tryTake(path)) {
        // Judge again under the guard: another process may have reclaimed it already.
        struct stat again {};
        if (::stat(path.c_str(), &again) == 0 && isStale(again, settings.staleAge)) {
          if (again.st_ino != reportedInode) logLine("reclaiming stale lock " + path);
          reportedInode = again.st_ino;
          if (removeStaleLock(path)) continue;
        } else {
          continue;
        }
      }
    }

    auto now = SteadyClock::now();
    if (now > deadline) return Error("timed out waiting for lock " + path);
    if (status.enabled()) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      status.show("waiting for another process's lock " + path + " (" + std::to_string(waited) + "s)", true);
    }
    std::this_thread::sleep_for(settings.pause);
  }
}

}  // namespace corvath
