// The destination lock with shrunk waiting limit, staleness age and pause, between threads and
// between forked processes.

#include "lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/test_env.hpp"
#include "../support/test_bytes.hpp"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the lock of the artifact at `dest` as a run does: its directory held first.
Result<HeldLock> lockAt(const std::string& dest, const LockSettings& settings) {
  Result<Destination> target = Destination::open(dest);
  if (!target) return target.error();
  return corvath::lock(*target, settings);
}

LockSettings quick() {
  LockSettings s;
  s.waitLimit = 3s;
  s.staleAge = 2s;
  s.pause = 50ms;
  s.refreshInterval = 100ms;
  return s;
}

// Moves a file's modification time `offset` away from now (negative: into the past).
void shiftMtime(const std::string& path, std::chrono::seconds offset) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += static_cast<time_t>(offset.count());
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Standard error as a terminal would show it: a waiting line drawn on a terminal ends with its
// erase sequence, so only what follows the last erase on each line remains.
std::string visible(const std::string& captured) {
  std::string out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    bool complete = end != std::string::npos;
    std::string line = captured.substr(start, complete ? end - start : std::string::npos);
    if (size_t erase = line.rfind("\r\033[K"); erase != std::string::npos) line.erase(0, erase + 4);
    if (complete) out += line + "\n";
    else out += line;
    start = complete ? end + 1 : captured.size();
  }
  return out;
}

std::string stopCapture() { return visible(::testing::internal::GetCapturedStderr()); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class LockTest : public ::testing::Test {
 protected:
  testenv::TempDir dir_;
  std::string dest_ = dir_.file("corvath-linux-386.so");
  std::string lockPath_ = dest_ + ".lock";

  // Takes the lock over a stale one: at once, with the one reclaim line.
  Result<HeldLock> lockReclaimingAtOnce(const LockSettings& settings) {
    ::testing::internal::CaptureStderr();
    auto start = Clock::now();
    auto held = lockAt(dest_, settings);
    double took = secondsSince(start);
    std::string log = stopCapture();
    EXPECT_TRUE(held.ok()) << held.error().message();
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(log, "[corvath-download] reclaiming stale lock " + lockPath_ + "\n");
    return held;
  }
};

TEST_F(LockTest, CreatesAnEmptyLockFileAndRemovesItOnRelease) {
  ::testing::internal::CaptureStderr();
  {
    auto held = lockAt(dest_, quick());
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_EQ(held->path(), lockPath_);
    struct stat st = statOf(lockPath_);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(stopCapture(), "");
  EXPECT_FALSE(exists(lockPath_));
  EXPECT_FALSE(exists(dest_));

  // Released: the next taker gets it at once.
  auto start = Clock::now();
  auto again = lockAt(dest_, quick());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_LT(secondsSince(start), 0.5);
}

TEST_F(LockTest, WaitsForAThreadHolderAndTakesTheLockSoonAfterRelease) {
  auto first = lockAt(dest_, quick());
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::optional<HeldLock> holder(std::move(*first));

  Clock::time_point releasedAt;
  std::thread releaser([&] {
    std::this_thread::sleep_for(500ms);
    releasedAt = Clock::now();
    holder->release();
  });
  ::testing::internal::CaptureStderr();
  auto start = Clock::now();
  auto second = lockAt(dest_, quick());
  auto acquiredAt = Clock::now();
  std::string log = stopCapture();
  releaser.join();

  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_GT(std::chrono::duration<double>(acquiredAt - start).count(), 0.45);
  // Within one pause (50 ms) of the release, with slack for a loaded machine.
  EXPECT_LT(std::chrono::duration<double>(acquiredAt - releasedAt).count(), 0.4);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(exists(lockPath_));
}

TEST_F(LockTest, WaitsForAnotherProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    int status = 1;
    {
      auto held = lockAt(dest_, quick());
      if (held.ok()) {
        status = 0;
        (void)!::write(ready[1], "x", 1);
        ::usleep(600 * 1000);
      }
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto start = Clock::now();
  auto held = lockAt(dest_, quick());
  double waited = secondsSince(start);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_GT(waited, 0.4);
  EXPECT_LT(waited, 1.5);
}

TEST_F(LockTest, ReclaimsAStaleLockAtOnce) {
  // A stale lock file, or an empty directory in its place (removed as removing a path would).
  for (bool emptyDirectory : {false, true}) {
    SCOPED_TRACE(emptyDirectory ? "empty directory" : "file");
    if (emptyDirectory) {
      ASSERT_EQ(::mkdir(lockPath_.c_str(), 0755), 0);
    } else {
      createFile(lockPath_);
    }
    shiftMtime(lockPath_, -901s);
    LockSettings settings = quick();
    settings.staleAge = 900s;
    settings.pause = 2s;  // any pause before the retry would show

    auto held = lockReclaimingAtOnce(settings);
    ASSERT_TRUE(held.ok());
    struct stat st = statOf(lockPath_);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // A fresh file of this process, not the old one kept.
    EXPECT_LT(std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(st.st_mtim.tv_sec), 5s);
    held->release();
    EXPECT_FALSE(exists(lockPath_));
  }
}

TEST_F(LockTest, TimesOutWhileAnotherHolderKeepsTheLock) {
  createFile(lockPath_);
  LockSettings settings = quick();
  settings.waitLimit = 300ms;

  ::testing::internal::CaptureStderr();
  auto start = Clock::now();
  auto held = lockAt(dest_, settings);
  double took = secondsSince(start);
  std::string log = stopCapture();

  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), "timed out waiting for lock " + lockPath_);
  EXPECT_GT(took, 0.29);
  EXPECT_LT(took, 1.5);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(exists(lockPath_));
}

TEST_F(LockTest, ALockFromTheFutureIsNotStale) {
  createFile(lockPath_);
  shiftMtime(lockPath_, 3600s);
  LockSettings settings = quick();
  settings.waitLimit = 300ms;
  settings.staleAge = 1s;

  ::testing::internal::CaptureStderr();
  auto held = lockAt(dest_, settings);
  std::string log = stopCapture();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), "timed out waiting for lock " + lockPath_);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(exists(lockPath_));
}

TEST_F(LockTest, MissingDirectoryFailsAtOnce) {
  std::string dest = dir_.file("absent/corvath-linux-386.so");
  LockSettings settings = quick();
  settings.pause = 2s;  // a single pause would show
  auto start = Clock::now();
  auto held = lockAt(dest, settings);
  ASSERT_FALSE(held.ok());
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_NE(held.error().message().find(dest + ".lock"), std::string::npos) << held.error().message();
  EXPECT_NE(held.error().message().find("No such file or directory"), std::string::npos)
      << held.error().message();
  EXPECT_FALSE(exists(dir_.file("absent")));
}

TEST_F(LockTest, UnremovableStaleLockEndsAtTheDeadline) {
  ASSERT_EQ(::mkdir(lockPath_.c_str(), 0755), 0);
  createFile(lockPath_ + "/inside");
  shiftMtime(lockPath_, -3600s);
  LockSettings settings = quick();
  settings.waitLimit = 400ms;

  ::testing::internal::CaptureStderr();
  auto start = Clock::now();
  auto held = lockAt(dest_, settings);
  double took = secondsSince(start);
  std::string log = stopCapture();

  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), "timed out waiting for lock " + lockPath_);
  EXPECT_GT(took, 0.39);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(exists(lockPath_ + "/inside"));
  EXPECT_FALSE(exists(lockPath_ + ".reclaim"));
  // Tried again and again, but not a line per try.
  EXPECT_EQ(log, "[corvath-download] reclaiming stale lock " + lockPath_ + "\n");
}

TEST_F(LockTest, ReleaseLeavesALockFileThatReplacedItsOwn) {
  auto held = lockAt(dest_, quick());
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_EQ(::unlink(lockPath_.c_str()), 0);
  createFile(lockPath_);
  ino_t replacement = statOf(lockPath_).st_ino;

  held->release();
  ASSERT_TRUE(exists(lockPath_));
  EXPECT_EQ(statOf(lockPath_).st_ino, replacement);
}

TEST_F(LockTest, HolderRenewsItsLockFile) {
  auto held = lockAt(dest_, quick());
  ASSERT_TRUE(held.ok()) << held.error().message();
  shiftMtime(lockPath_, -600s);
  auto before = statOf(lockPath_).st_mtim.tv_sec;
  std::this_thread::sleep_for(350ms);
  auto after = statOf(lockPath_).st_mtim.tv_sec;
  EXPECT_GT(after, before + 590);

  // After release nothing touches the path any more.
  held->release();
  createFile(lockPath_);
  shiftMtime(lockPath_, -600s);
  auto foreign = statOf(lockPath_).st_mtim.tv_sec;
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(statOf(lockPath_).st_mtim.tv_sec, foreign);
}

// A long holder is never taken for stale by a waiter, because it renews its file.
TEST_F(LockTest, HolderOutlastingTheStaleAgeKeepsItsLock) {
  LockSettings settings = quick();
  settings.staleAge = 300ms;
  settings.waitLimit = 1s;
  auto held = lockAt(dest_, settings);
  ASSERT_TRUE(held.ok()) << held.error().message();

  ::testing::internal::CaptureStderr();
  auto waiter = lockAt(dest_, settings);
  std::string log = stopCapture();
  ASSERT_FALSE(waiter.ok());
  EXPECT_EQ(waiter.error().message(), "timed out waiting for lock " + lockPath_);
  EXPECT_EQ(log, "");
}

// A guard file left behind by a reclaimer that was killed must not hold up the next reclaim.
TEST_F(LockTest, LeftoverReclaimGuardDoesNotBlockReclaiming) {
  createFile(lockPath_);
  shiftMtime(lockPath_, -3600s);
  createFile(lockPath_ + ".reclaim");
  LockSettings settings = quick();
  settings.pause = 2s;  // a single pause would show

  auto held = lockReclaimingAtOnce(settings);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(exists(lockPath_ + ".reclaim"));
}

// Another user of a shared directory plants a link at the reclaim guard's name. It is never
// followed: nothing is created or opened through it, and the stale lock counts as one that
// cannot be removed.
TEST_F(LockTest, PlantedReclaimGuardIsNeverFollowed) {
  const std::string canary = dir_.write("canary", "secret");
  ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
  const std::string absent = dir_.file("created-through-link");
  for (const std::string& target : {canary, absent}) {
    SCOPED_TRACE(target);
    createFile(lockPath_);
    shiftMtime(lockPath_, -3600s);
    ASSERT_EQ(::symlink(target.c_str(), (lockPath_ + ".reclaim").c_str()), 0);
    LockSettings settings = quick();
    settings.waitLimit = 300ms;

    ::testing::internal::CaptureStderr();
    auto held = lockAt(dest_, settings);
    stopCapture();

    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message(), "timed out waiting for lock " + lockPath_);
    struct stat link {};
    ASSERT_EQ(::lstat((lockPath_ + ".reclaim").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_FALSE(exists(absent));
    EXPECT_EQ(statOf(canary).st_mode & 07777, 0600u);
    std::ifstream in(canary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
    ASSERT_EQ(::unlink((lockPath_ + ".reclaim").c_str()), 0);
    ASSERT_EQ(::unlink(lockPath_.c_str()), 0);
  }
}

// The directory is renamed while the lock is held: the release still removes the lock file,
// wherever the directory went.
TEST_F(LockTest, ReleaseFindsTheLockInARenamedDirectory) {
  const std::string dir = dir_.file("dest");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto held = lockAt(dir + "/lib.so", quick());
  ASSERT_TRUE(held.ok()) << held.error().message();
  const std::string moved = dir_.file("moved");
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(exists(moved + "/lib.so.lock"));
  held->release();
  EXPECT_FALSE(exists(moved + "/lib.so.lock"));
}

// Processes that all meet one stale lock at the same moment: at most one may hold it at a time.
// Each holder proves it is alone by creating a marker file exclusively, and only one of them may
// have found the lock stale (a second would have removed a fresh lock). Every other round also
// starts with a guard file left behind by a killed reclaimer.
TEST_F(LockTest, SimultaneousReclaimsNeverGiveTwoHolders) {
  constexpr int kRounds = 40;
  constexpr int kProcesses = 8;
  const std::string marker = dir_.file("holder");
  LockSettings settings;
  settings.waitLimit = 20s;
  settings.staleAge = 1s;
  settings.pause = 2ms;
  settings.refreshInterval = 100ms;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    createFile(lockPath_);
    shiftMtime(lockPath_, -3600s);
    if (round % 2 == 1) {
      createFile(lockPath_ + ".reclaim");
      shiftMtime(lockPath_ + ".reclaim", -3600s);
    }
    const std::string errPath = dir_.file("stderr-" + std::to_string(round));

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(14);
        char byte;
        if (::read(go[0], &byte, 1) != 0) ::_exit(10);  // released by the parent's close
        int code = 0;
        {
          auto held = lockAt(dest_, settings);
          if (!held.ok()) ::_exit(11);
          int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (fd < 0) {
            code = 12;  // someone else holds the lock as well
          } else {
            ::close(fd);
            ::usleep(3000);
            if (::unlink(marker.c_str()) != 0) code = 13;
          }
        }
        ::_exit(code);
      }
      if (pid < 0) break;
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // every child wakes at once

    int doubleHolds = 0;
    int otherFailures = 0;
    for (pid_t pid : children) {
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        ++otherFailures;
      } else if (WEXITSTATUS(status) == 12) {
        ++doubleHolds;
      } else if (WEXITSTATUS(status) != 0) {
        ++otherFailures;
      }
    }
    ASSERT_EQ(children.size(), static_cast<size_t>(kProcesses));
    ASSERT_EQ(doubleHolds, 0);
    ASSERT_EQ(otherFailures, 0);
    ASSERT_FALSE(exists(lockPath_));
    ASSERT_FALSE(exists(marker));
    ASSERT_FALSE(exists(lockPath_ + ".reclaim"));
    std::ifstream errFile(errPath);
    std::string errText((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
    ASSERT_EQ(errText, "[corvath-download] reclaiming stale lock " + lockPath_ + "\n");
  }
}

}  // namespace
}  // namespace corvath
