/*
 * Starts the store script as a child process, watches and ends it, and gives tests a plain TCP
 * connection to a port on 127.0.0.1. The spawn prepares arguments, environment and descriptors
 * first, then hands the child's pid to the StoreProcess. From there endedEarly() and stop() share
 * that pid: whichever reaps the child sets it to -1, so a pid the system may have reused is never
 * signalled.
 */
#include "../store_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "../../support/test_platform.hpp"

namespace corvath::fixture {
namespace {

namespace fs = std::filesystem;

// posix_spawn file actions, destroyed on every way out.
class SpawnActions {
 public:
  SpawnActions() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
      throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_init");
    }
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void open(int fd, const std::string& path, int flags) {
    check(posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0644));
  }
  // Sockets of earlier stores or clients must not live on in the child.
  void closeFrom(int fd) { check(posix_spawn_file_actions_addclosefrom_np(&actions_, fd)); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  // These calls return the error number themselves, so errno is not consulted.
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn file action");
  }
  posix_spawn_file_actions_t actions_{};
};

}  // namespace

StoreProcess StoreProcess::start(const std::string& python, const std::string& script,
                                 const std::vector<std::string>& args, const fs::path& errorLog) {
  std::vector<std::string> words = {python, script};
  words.insert(words.end(), args.begin(), args.end());
  words.emplace_back("--parent-pid");
  words.emplace_back(std::to_string(getpid()));
  // The child gets only these variables: what a test sets in its own environment does not reach
  // it.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1"};
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must neither change nor go away before
  // posix_spawn returns.
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  actions.open(STDERR_FILENO, errorLog.string(), O_WRONLY | O_CREAT | O_APPEND);
  actions.closeFrom(3);
  pid_t child = -1;
  // posix_spawn does not search PATH, so python must be a path to the interpreter.
  if (int rc = posix_spawn(&child, argv[0], actions.get(), nullptr, argv.data(), envp.data()); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "spawn " + python);
  }
  return StoreProcess(child);
}

bool StoreProcess::endedEarly() {
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

void StoreProcess::learnPid(int) {}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 where no child is
// left, as on a second call.
int StoreProcess::stop() noexcept {
  int status = -1;
  if (pid_ <= 0) return status;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  // Zero from waitpid means still running; a reaped child or an error ends the loop at once.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only a child that outlasted the ten seconds gets here. SIGKILL cannot be caught, so the wait
  // may block; a signal that interrupts it starts it again.
  if (done == 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  return status;
}

// Signal 0 only probes. EPERM still means the process exists, and so does a zombie not yet reaped.
bool processRuns(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

fs::path makeStoreStateDir() {
  const char* base = std::getenv("TMPDIR");
  return testenv::makeUniqueDirectory(base != nullptr && *base != '\0' ? base : "/tmp", "fakestore-");
}

std::string storeSidePath(const fs::path& path) { return path.string(); }

LoopbackConnection::LoopbackConnection(int port)
    : socket_(static_cast<std::uintptr_t>(::socket(AF_INET, SOCK_STREAM, 0))) {
  const int fd = static_cast<int>(socket_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

LoopbackConnection::~LoopbackConnection() {
  // A failed socket() left -1, which survives the round trip through uintptr_t.
  if (static_cast<int>(socket_) >= 0) ::close(static_cast<int>(socket_));
}

long LoopbackConnection::sendSome(const char* data, size_t size) const {
  // With MSG_NOSIGNAL a closed peer gives -1 instead of a SIGPIPE that would end the test program.
  return static_cast<long>(::send(static_cast<int>(socket_), data, size, MSG_NOSIGNAL));
}

long LoopbackConnection::receiveSome(char* buf, size_t size) const {
  return static_cast<long>(::recv(static_cast<int>(socket_), buf, size, 0));
}

}  // namespace corvath::fixture
