#include "platform/interrupts.hpp"

#include "interrupt_child.hpp"
#include "platform/interrupt_slots.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvath {

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<pid_t> interruptChild{0};
// How long an interrupted run waits for its child before it kills it.
constexpr long kChildGraceMs = 5000;

// Passes the signal on to the running child and reaps it, killing it when it outlasts the grace
// period. Only async-signal-safe calls.
void stopChild(int sig) {
  const pid_t pid = interruptChild.load();
  if (pid <= 0) return;
  ::kill(pid, sig);
  constexpr long kStepMs = 10;
  const timespec step{0, kStepMs * 1000 * 1000};
  int status = 0;
  for (long waited = 0;; waited += kStepMs) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (waited >= kChildGraceMs) break;
    ::nanosleep(&step, nullptr);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void onInterrupt(int sig) {
  stopChild(sig);
  // Files first, then folders, which are removed once the files registered in them are gone.
  for (bool folders : {false, true}) {
    for (const platform::InterruptSlot& slot : platform::interruptSlots()) {
      if (!slot.armed.load()) continue;
      struct stat st {};
      if (::fstatat(slot.dir, slot.name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          st.st_dev != static_cast<dev_t>(slot.identity.device) ||
          st.st_ino != static_cast<ino_t>(slot.identity.inode) || S_ISDIR(st.st_mode) != folders) {
        continue;
      }
      ::unlinkat(slot.dir, slot.name, folders ? AT_REMOVEDIR : 0);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterrupts) sigaddset(&set, sig);
  return set;
}

}  // namespace

void installInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  // One interrupt at a time: a second one waits until the first has stopped the child.
  action.sa_mask = interruptSet();
  for (int sig : kInterrupts) {
    struct sigaction previous {};
    // A signal ignored by whoever started us stays ignored.
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

void registerInterruptChild(pid_t pid) {
  pid_t none = 0;
  interruptChild.compare_exchange_strong(none, pid);
}

void unregisterInterruptChild(pid_t pid) {
  pid_t registered = pid;
  interruptChild.compare_exchange_strong(registered, 0);
}

InterruptsBlocked::InterruptsBlocked() {
  static_assert(sizeof(sigset_t) <= sizeof previous_ && alignof(sigset_t) <= 16);
  sigset_t set = interruptSet();
  ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(previous_));
}

InterruptsBlocked::~InterruptsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous_), nullptr);
}

}  // namespace corvath
