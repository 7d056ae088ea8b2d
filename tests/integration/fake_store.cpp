#include "fake_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifndef CORVATH_FAKESTORE
#error "CORVATH_FAKESTORE (path of fakestore.py) must be defined by the build"
#endif
#ifndef CORVATH_PYTHON
#define CORVATH_PYTHON "/usr/bin/python3"
#endif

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
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn file action");
  }
  posix_spawn_file_actions_t actions_{};
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAtomic(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

fs::path makeStateDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/fakestore-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return fs::path(buf.data());
}

}  // namespace

FakeStore::FakeStore() : FakeStore(Options{}) {}

FakeStore::FakeStore(Options options) {
  try {
    start(options);
  } catch (...) {
    stop();
    throw;
  }
}

FakeStore::~FakeStore() { stop(); }

FakeStore::FakeStore(FakeStore&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stateDir_(std::exchange(other.stateDir_, {})),
      proxyPort_(other.proxyPort_),
      httpsPort_(other.httpsPort_),
      generation_(other.generation_) {}

FakeStore& FakeStore::operator=(FakeStore&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    stateDir_ = std::exchange(other.stateDir_, {});
    proxyPort_ = other.proxyPort_;
    httpsPort_ = other.httpsPort_;
    generation_ = other.generation_;
  }
  return *this;
}

void FakeStore::start(const Options& options) {
  stateDir_ = makeStateDir();
  std::vector<std::string> args = {CORVATH_PYTHON, CORVATH_FAKESTORE, "--state-dir",
                                    stateDir_.string(), "--parent-pid",
                                    std::to_string(getpid())};
  if (options.directHttps) args.emplace_back("--direct-https");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                   "PYTHONDONTWRITEBYTECODE=1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  actions.open(STDERR_FILENO, (stateDir_ / "stderr.log").string(),
               O_WRONLY | O_CREAT | O_APPEND);
  actions.closeFrom(3);
  pid_t child = -1;
  if (int rc = posix_spawn(&child, argv[0], actions.get(), nullptr, argv.data(), envp.data());
      rc != 0) {
    throw std::system_error(rc, std::generic_category(), std::string("spawn ") + argv[0]);
  }
  pid_ = child;

  const fs::path ready = stateDir_ / "ready.json";
  const auto deadline = std::chrono::steady_clock::now() + options.readyTimeout;
  std::error_code ec;
  while (!fs::exists(ready, ec)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("fakestore exited at start: " + readFile(stateDir_ / "stderr.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("fakestore not ready in time: " +
                               readFile(stateDir_ / "stderr.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto info = nlohmann::json::parse(readFile(ready));
  proxyPort_ = info.at("proxy_port").get<int>();
  httpsPort_ = info.at("https_port").is_null() ? -1 : info.at("https_port").get<int>();
}

int FakeStore::stop() noexcept {
  int status = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (!stateDir_.empty()) {
    std::error_code ec;
    fs::remove_all(stateDir_, ec);
    stateDir_.clear();
  }
  return status;
}

std::string FakeStore::proxyUrl() const {
  return "http://127.0.0.1:" + std::to_string(proxyPort_);
}

std::string FakeStore::caFile() const { return (stateDir_ / "ca.pem").string(); }

void FakeStore::setRoutes(const std::string& json) { setRoutes(nlohmann::json::parse(json)); }

void FakeStore::setRoutes(nlohmann::json routes) {
  if (!routes.is_object()) throw std::invalid_argument("routes must be a JSON object");
  routes["generation"] = ++generation_;  // a rewrite restarts response sequences
  writeAtomic(stateDir_ / "routes.json", routes.dump());
}

nlohmann::json FakeStore::requests(bool includeConnect) const {
  nlohmann::json out = nlohmann::json::array();
  std::istringstream in(readFile(stateDir_ / "requests.log"));
  std::string line;
  // getline also yields a last line without its newline, which may still be being written.
  while (std::getline(in, line)) {
    if (in.eof()) break;
    if (line.empty()) continue;
    auto entry = nlohmann::json::parse(line);
    if (includeConnect || entry.value("method", "") != "CONNECT") out.push_back(std::move(entry));
  }
  return out;
}

void FakeStore::clearRequests() {
  std::ofstream(stateDir_ / "requests.log", std::ios::trunc);
}

}  // namespace corvath::fixture
