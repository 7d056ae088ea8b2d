#pragma once

// How a test program starts, reaches and stops the fake store (Python, on Linux). On Linux the
// store is a child process; a Windows test program under Wine starts it on the Linux side of
// Wine, where it is no child of ours and is named by its Linux process id.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvath::fixture {

class StoreProcess {
 public:
  StoreProcess() = default;
  ~StoreProcess() { stop(); }
  StoreProcess(StoreProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  StoreProcess& operator=(StoreProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  StoreProcess(const StoreProcess&) = delete;
  StoreProcess& operator=(const StoreProcess&) = delete;

  // Runs `python script args...`, standard error appended to `errorLog`, the others on the null
  // device. Throws std::system_error when it cannot be started.
  static StoreProcess start(const std::string& python, const std::string& script, const std::vector<std::string>& args,
                            const std::filesystem::path& errorLog);

  // True once the store is known to have ended (where that can be known before it is ready).
  bool endedEarly();
  // The process id the store wrote in ready.json, for where the start could not learn it.
  void learnPid(int pid);
  int pid() const { return pid_; }

  // SIGTERM, then SIGKILL after 10 s. Returns the wait status where the store is our child, 0
  // once it is gone where it is not, and -1 when nothing was running.
  int stop() noexcept;

 private:
  explicit StoreProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// Whether process `pid` still exists: on Linux until its parent reaps it, under Wine (which
// cannot reap the store) until it ends.
bool processRuns(int pid);

// A new state directory for a store, as this program names it, and the same path as the store
// (a Linux program) names it.
std::filesystem::path makeStoreStateDir();
std::string storeSidePath(const std::filesystem::path& path);

// A TCP connection to 127.0.0.1:port, closed on every way out.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int port);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool connected() const { return connected_; }

  bool sendAll(const std::string& data) const {
    for (size_t off = 0; off < data.size();) {
      const long n = sendSome(data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  std::string readToEnd() const {
    std::string out;
    char buf[4096];
    for (long n = 0; (n = receiveSome(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // One send or recv call: the bytes it moved, 0 at the end of the stream, below 0 on failure.
  long sendSome(const char* data, size_t size) const;
  long receiveSome(char* buf, size_t size) const;

  std::uintptr_t socket_;
  bool connected_ = false;
};

}  // namespace corvath::fixture
