/*
 * Finds programs on a search path, starts them with posix_spawn and turns the way they end into a
 * Status. Starting a child prepares file actions for its standard streams and attributes for its
 * signals, then spawns it and registers its process id for interrupts in one blocked section. The
 * id held by a ChildProcess stands for a child still to be reaped: waiting, destruction and move
 * assignment share one reaping step, which unregisters the child before giving up its id. After
 * that the object holds -1, and a further wait returns an error.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string_view>

#include "interrupt_child.hpp"
#include "platform/interrupts.hpp"
#include "log.hpp"

extern char** environ;

namespace corvath {

namespace {

// A program that cannot be found or started is reported as `exec: "<name>": <reason>`; scripts
// around this tool match on that wording, so every such message is built here.
Error execError(const std::string& name, const std::string& reason,
                ErrorKind kind = ErrorKind::Other) {
  return Error("exec: " + quote(name) + ": " + reason, kind);
}

// 0 when `path` is a regular file we may execute, otherwise an errno value.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // The file type is settled before the permission check, because directories carry execute bits
  // too, where they mean search.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // Judged with the effective ids, as exec will judge it.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  // Where the effective-id check is unavailable, the mode bits decide, and one execute bit of the
  // three is enough: 0644 gives EACCES, 0744 gives 0.
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0 ? 0 : EACCES;
  return errno;
}

// Owns an initialized file actions object. A null pointer means that initialization failed or that
// the object was moved from; either way there is nothing to destroy.
class SpawnFileActions {
 public:
  SpawnFileActions() : actions_(std::make_unique<posix_spawn_file_actions_t>()) {
    // After a failed init only the memory is released, since the posix destroy call is meant for
    // initialized objects.
    if (::posix_spawn_file_actions_init(actions_.get()) != 0) actions_.reset();
  }
  SpawnFileActions(SpawnFileActions&&) noexcept = default;
  SpawnFileActions& operator=(SpawnFileActions&& other) noexcept {
    if (this != &other) {
      // The unique_ptr assignment alone would free the old memory without the posix destroy call.
      destroy();
      actions_ = std::move(other.actions_);
    }
    return *this;
  }
  ~SpawnFileActions() { destroy(); }

  bool valid() const { return actions_ != nullptr; }
  posix_spawn_file_actions_t* get() const { return actions_.get(); }

 private:
  void destroy() noexcept {
    if (actions_) ::posix_spawn_file_actions_destroy(actions_.get());
    actions_.reset();
  }
  std::unique_ptr<posix_spawn_file_actions_t> actions_;
};

// Follows the same ownership scheme as SpawnFileActions, for the spawn attributes.
class SpawnAttributes {
 public:
  SpawnAttributes() : attrs_(std::make_unique<posix_spawnattr_t>()) {
    if (::posix_spawnattr_init(attrs_.get()) != 0) attrs_.reset();
  }
  SpawnAttributes(SpawnAttributes&&) noexcept = default;
  SpawnAttributes& operator=(SpawnAttributes&& other) noexcept {
    if (this != &other) {
      destroy();
      attrs_ = std::move(other.attrs_);
    }
    return *this;
  }
  ~SpawnAttributes() { destroy(); }

  bool valid() const { return attrs_ != nullptr; }
  posix_spawnattr_t* get() const { return attrs_.get(); }

 private:
  void destroy() noexcept {
    if (attrs_) ::posix_spawnattr_destroy(attrs_.get());
    attrs_.reset();
  }
  std::unique_ptr<posix_spawnattr_t> attrs_;
};

// How a child killed by a signal is described after "signal: " in the tool's messages: short
// lowercase names such as "killed" or "terminated". A signal without an entry here gets the
// system's own description.
const char* signalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

// Gives the descriptor the child's stream is copied from. A stored FileHandle pointer must not be
// null, as it is dereferenced right away.
int descriptorOf(const ChildStream& stream) {
  if (const auto* file = std::get_if<const FileHandle*>(&stream)) return (*file)->native();
  return std::get<platform::StandardStream>(stream) == platform::StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

// "exit status N", "signal: killed", ... for a status from waitpid; success for exit status 0.
Status describeWaitStatus(int status);

}  // namespace

Result<std::string> lookPath(const std::string& name, const std::string& pathValue) {
  if (name.find('/') != std::string::npos) {
    int err = checkExecutable(name);
    if (err == 0) return name;
    return execError(name, std::strerror(err));
  }
  // An empty search path counts as having no entries, whereas an empty entry beside a colon is the
  // current directory: "/usr/bin:" is searched as "/usr/bin" and then ".".
  if (!pathValue.empty()) {
    size_t start = 0;
    while (true) {
      size_t end = pathValue.find(':', start);
      // An empty entry names the current directory.
      std::string_view dir = std::string_view(pathValue).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate;
      candidate.reserve(dir.size() + 1 + name.size());
      candidate.append(dir).append(1, '/').append(name);
      // A failed check, be it for a missing file or a missing permission, moves the search on to
      // the next entry, and its reason is dropped.
      if (checkExecutable(candidate) == 0) {
        // A relative match ends the search instead of falling through: with "bin:/usr/bin", an
        // executable bin/aws is refused even if /usr/bin/aws exists.
        if (dir.front() != '/') {
          return execError(name, "cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return execError(name, "executable file not found in $PATH", ErrorKind::NotFoundOnPath);
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& argv,
                                         const ChildStdio& stdio) {
  SpawnFileActions actions;
  SpawnAttributes attrs;
  if (!actions.valid() || !attrs.valid()) return Error("fork/exec " + program + ": cannot prepare the child");

  const std::string stdinPath = stdio.stdinPath.empty() ? "/dev/null" : stdio.stdinPath;
  // This only records the open, which takes place in the child during the spawn, so a missing
  // input file does not show up here.
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
  const int stdoutFd = descriptorOf(stdio.output);
  const int stderrFd = descriptorOf(stdio.errors);
  // dup2 onto itself would be a no-op at best; the descriptor is inherited as it is anyway.
  if (rc == 0 && stdoutFd != STDOUT_FILENO) rc = ::posix_spawn_file_actions_adddup2(actions.get(), stdoutFd, STDOUT_FILENO);
  if (rc == 0 && stderrFd != STDERR_FILENO) rc = ::posix_spawn_file_actions_adddup2(actions.get(), stderrFd, STDERR_FILENO);

  // Whatever we ignore or block is not the child's business.
  sigset_t defaults;
  sigset_t empty;
  sigfillset(&defaults);
  // The actions of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set to be reset.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attrs.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attrs.get(), &empty);
  if (rc == 0) {
    // Without these flags the spawn would ignore the signal set and the mask stored above.
    rc = ::posix_spawnattr_setflags(attrs.get(), static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  // The posix_spawn functions return their error number instead of setting errno, so rc is what
  // gets reported; the first failure skips the remaining preparation.
  if (rc != 0) return Error::fromErrno("fork/exec", program, rc);

  // The pointers borrow the strings in argv, which outlive the spawn call; the list has to end
  // with a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  {
    // An interrupt that arrives once the child exists is passed on to it.
    InterruptsBlocked blocked;
    // Spawning and registering stay in the same blocked scope, so that no interrupt is handled
    // while the child exists but is not yet registered.
    rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attrs.get(), args.data(), environ);
    if (rc == 0) registerInterruptChild(pid);
  }
  if (rc != 0) return Error::fromErrno("fork/exec", program, rc);
  return ChildProcess(pid);
}

// Clearing the source leaves a single owner, so the child is not killed when the moved-from object
// is destroyed.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still held here is killed and reaped first; overwriting its id would leave nobody to
    // wait for it.
    killAndReap();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { killAndReap(); }

void ChildProcess::killAndReap() noexcept {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)reap();
}

platform::NativeProcess ChildProcess::reap(int* status) noexcept {
  // Wait without reaping first: the interrupt handler may pass a signal on to the child only
  // while its process id cannot yet belong to another process.
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, which keeps its process id reserved until the
  // waitpid below.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  InterruptsBlocked blocked;
  // Unregistering comes before waitpid, because the system may reuse the id as soon as the child
  // is reaped.
  unregisterInterruptChild(pid_);
  int ignored = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, status != nullptr ? status : &ignored, 0);
  } while (r < 0 && errno == EINTR);
  int err = errno;
  // The id is dropped even if waitpid failed, so a later wait or the destructor cannot act on a
  // process that has since received the same number.
  pid_ = -1;
  errno = err;
  return r;
}

Status ChildProcess::wait() {
  if (pid_ <= 0) return Error("exec: not started");
  int status = 0;
  pid_t r = reap(&status);
  if (r < 0) return Error::fromErrno("wait", "", errno);
  return describeWaitStatus(status);
}

namespace {

// Exit code 3 becomes "exit status 3", and a segmentation fault with a core file becomes "signal:
// segmentation fault (core dumped)". Signals missing from the tool's own table fall back to the
// system's text, then to the bare number.
Status describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: ";
    if (const char* known = signalDescription(sig)) {
      text += known;
    } else if (const char* sys = ::strsignal(sig)) {
      text += sys;
    } else {
      text += "signal " + std::to_string(sig);
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error("unknown wait status " + std::to_string(status));
}

}  // namespace

}  // namespace corvath
