#include "lock.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/interrupts.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "platform/directory.hpp"
#include "status_line.hpp"

namespace corvath {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool isStale(const FileInfo& info, std::chrono::milliseconds staleAge) {
  return ageOf(info) > staleAge;
}

// Removes a stale lock as removing a path does: a file, or an empty directory that stands in its
// place. A directory that is not empty stays, and the wait ends at its deadline.
bool removeStaleLock(const DestDir& dir, const std::string& name) {
  if (platform::removeFile(dir.handle(), name)) return true;
  return platform::removeEmptyDirectory(dir.handle(), name).ok();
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
      Result<FileHandle> file = platform::openOrCreate(dir.handle(), name, {0644}, name);
      if (!file) return std::nullopt;
      Result<FileInfo> held = platform::info(*file, name);
      if (!held || !held->regular()) return std::nullopt;
      if (!platform::tryLockExclusive(*file)) return std::nullopt;  // another reclaimer
      // The file may have been unlinked by the previous holder between our open and lock; only
      // a lock on the file that the name refers to now counts.
      Result<FileInfo> named = platform::infoAt(dir.handle(), name, name);
      if (named && named->identity == held->identity) {
        return ReclaimGuard(dir, std::move(name), std::move(*file), held->identity);
      }
    }
    return std::nullopt;
  }
  ReclaimGuard(ReclaimGuard&& other) noexcept
      : dir_(other.dir_),
        name_(std::exchange(other.name_, {})),
        file_(std::move(other.file_)),
        identity_(other.identity_) {}
  ReclaimGuard& operator=(ReclaimGuard&&) = delete;
  ~ReclaimGuard() {
    // Unlinked while still locked, so that a process that opened this file cannot take it later.
    if (!name_.empty()) removeIfSame(dir_, name_, identity_);
  }

 private:
  ReclaimGuard(DestDir dir, std::string name, FileHandle file, FileIdentity identity)
      : dir_(std::move(dir)), name_(std::move(name)), file_(std::move(file)), identity_(identity) {}
  DestDir dir_;
  std::string name_;
  FileHandle file_;
  FileIdentity identity_;
};

}  // namespace

struct HeldLock::State {
  explicit State(DestDir d) : dir(std::move(d)) {}
  DestDir dir;
  std::string name;
  std::string path;
  FileHandle file;  // kept open to renew the modification time of exactly this file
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
        platform::touch(file);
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
  removeIfSame(state_->dir, state_->name, state_->identity);
  state_.reset();
}

Result<HeldLock> lock(const Destination& target, const LockSettings& settings) {
  const DestDir& dir = target.dir;
  const std::string& path = target.lockPath;
  const std::string& name = target.lockName;
  const auto start = SteadyClock::now();
  const auto deadline = start + settings.waitLimit;
  StatusLine& status = StatusLine::instance();
  struct ClearStatus {
    StatusLine& line;
    ~ClearStatus() { line.clear(); }
  } clearStatus{status};

  FileIdentity reported;  // a stale lock that cannot be removed is reported once
  for (;;) {
    // An interrupt between the create and the registration of its clean-up would leave the lock
    // behind for the next runs to wait out: it waits until the lock is registered.
    std::optional<InterruptsBlocked> creating;
    creating.emplace();
    Result<FileHandle> created = platform::createExclusive(dir.handle(), name, {0644}, platform::Access::Write, path);
    if (created) {
      auto state = std::make_unique<HeldLock::State>(dir);
      state->name = name;
      state->path = path;
      state->file = std::move(*created);
      if (Result<FileInfo> info = platform::info(state->file, path)) {
        state->identity = info->identity;
        state->onInterrupt = InterruptCleanupEntry(dir.handle(), name, info->identity);
      }
      creating.reset();
      state->startRefreshing(settings.refreshInterval);
      return HeldLock(std::move(state));
    }
    creating.reset();
    if (!created.error().holds(ErrorKind::AlreadyExists)) return created.error();

    Result<FileInfo> existing = platform::infoAt(dir.handle(), name, path);
    if (existing && isStale(*existing, settings.staleAge)) {
      if (auto guard = ReclaimGuard::tryTake(dir, name)) {
        // Judge again under the guard: another process may have reclaimed it already.
        Result<FileInfo> again = platform::infoAt(dir.handle(), name, path);
        if (again && isStale(*again, settings.staleAge)) {
          if (again->identity.inode != reported.inode) logLine("reclaiming stale lock " + path);
          reported = again->identity;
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
