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
#include "paths.hpp"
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
bool removeStaleLock(const DestDir& dir, const std::string& name) {
  if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) return true;
  return errno == EISDIR && ::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) == 0;
}

// Serialises the removal of a stale lock between processes, so that two processes reclaiming at
// the same moment cannot each remove the lock file that the other has just created. The guard is
// an flock on `<lock>.reclaim`: the kernel drops it when its holder dies, so a guard file left by
// a killed process never blocks anyone, and no age test (which two processes could both pass) is
// needed to get past it. Only a regular file serves as the guard: anything else at its name (a
// link someone planted, say) is never followed, and the stale lock then counts as one that
// cannot be removed.
class ReclaimGuard {
 public:
  static std::optional<ReclaimGuard> tryTake(const DestDir& dir, const std::string& lockName) {
    std::string name = lockName + ".reclaim";
    for (int tries = 0; tries < 3; ++tries) {
      UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
      if (!fd) return std::nullopt;
      struct stat held {};
      if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return std::nullopt;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // another reclaimer
      // The file may have been unlinked by the previous holder between our open and flock; only
      // a lock on the file that the name refers to now counts.
      struct stat named {};
      if (::fstatat(dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          FileIdentity::of(held).matches(named)) {
        return ReclaimGuard(dir, std::move(name), std::move(fd), FileIdentity::of(held));
      }
    }
    return std::nullopt;
  }
  ReclaimGuard(ReclaimGuard&& other) noexcept
      : dir_(other.dir_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)), identity_(other.identity_) {}
  ReclaimGuard& operator=(ReclaimGuard&&) = delete;
  ~ReclaimGuard() {
    // Unlinked while still locked, so that a process that opened this file cannot take it later.
    if (!name_.empty()) removeIfSame(dir_, name_, identity_);
  }

 private:
  ReclaimGuard(DestDir dir, std::string name, UniqueFd fd, FileIdentity identity)
      : dir_(std::move(dir)), name_(std::move(name)), fd_(std::move(fd)), identity_(identity) {}
  DestDir dir_;
  std::string name_;
  UniqueFd fd_;
  FileIdentity identity_;
};

}  // namespace

struct HeldLock::State {
  explicit State(DestDir d) : dir(std::move(d)) {}
  DestDir dir;
  std::string name;
  std::string path;
  UniqueFd fd;  // kept open to renew the modification time of exactly this file
  FileIdentity identity;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread refresher;
  InterruptCleanupEntry onInterrupt;  // a cancelled run leaves no lock behind

  void startRefreshing(std::chrono::milliseconds interval) {
    // The thread never takes an interrupt, so one always reaches the thread that registers
    // clean-ups (see TempFile::create).
    InterruptsBlocked blocked;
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
const DestDir& HeldLock::dir() const { return state_->dir; }

void HeldLock::release() {
  if (!state_) return;
  state_->stopRefreshing();
  state_->onInterrupt.reset();
  removeIfSame(state_->dir, state_->name, state_->identity);
  state_.reset();
}

Result<HeldLock> lock(const std::string& dest, const LockSettings& settings) {
  Result<DestDir> dir = DestDir::openFor(dest, dest + ".lock");
  if (!dir) return dir.error();
  return corvath::lock(*dir, dest, settings);
}

Result<HeldLock> lock(const DestDir& dir, const std::string& dest, const LockSettings& settings) {
  std::string path = dest + ".lock";
  std::string name = baseName(dest) + ".lock";
  const auto start = SteadyClock::now();
  const auto deadline = start + settings.waitLimit;
  StatusLine& status = StatusLine::instance();
  struct ClearStatus {
    StatusLine& line;
    ~ClearStatus() { line.clear(); }
  } clearStatus{status};

  ino_t reportedInode = 0;  // a stale lock that cannot be removed is reported once
  for (;;) {
    int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      auto state = std::make_unique<HeldLock::State>(dir);
      state->name = name;
      state->path = path;
      state->fd.reset(fd);
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        state->identity = FileIdentity::of(st);
        state->onInterrupt = InterruptCleanupEntry(dir.fd(), name, st.st_dev, st.st_ino);
      }
      state->startRefreshing(settings.refreshInterval);
      return HeldLock(std::move(state));
    }
    int err = errno;
    if (err != EEXIST) return Error::fromErrno("open", path, err);

    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isStale(st, settings.staleAge)) {
      if (auto guard = ReclaimGuard::tryTake(dir, name)) {
        // Judge again under the guard: another process may have reclaimed it already.
        struct stat again {};
        if (::fstatat(dir.fd(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            isStale(again, settings.staleAge)) {
          if (again.st_ino != reportedInode) logLine("reclaiming stale lock " + path);
          reportedInode = again.st_ino;
          if (removeStaleLock(dir, name)) continue;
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
