/*
 * Runs the store script as a child process and talks to it through files in a state directory of
 * its own. start() makes the directory, launches the script and polls for ready.json, from which
 * the pid and ports are taken; until that has succeeded no port is known. After that, setRoutes()
 * replaces routes.json, and requests() reads back requests.log. The object owns both process and
 * directory: stop() ends the one and then deletes the other, and a move hands both over.
 */
#include "fake_store.hpp"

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

// A file that cannot be opened reads as an empty string, so requests() gives an empty array while
// there is no log yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAtomic(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    // Without the flush a failed write would show only when the stream is destroyed, which reports
    // nothing, and the rename would publish a cut file.
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

}  // namespace

FakeStore::FakeStore() : FakeStore(Options{}) {}

FakeStore::FakeStore(Options options) {
  try {
    start(options);
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the process and the directory
    // must be released here. The message of start() already holds the text of stderr.log, which
    // this deletes.
    stop();
    throw;
  }
}

FakeStore::~FakeStore() { stop(); }

// A moved-from path has no promised value; the exchange leaves it empty, which is what makes
// stop() in the other object's destructor leave the directory alone.
FakeStore::FakeStore(FakeStore&& other) noexcept
    : process_(std::move(other.process_)),
      stateDir_(std::exchange(other.stateDir_, {})),
      proxyPort_(other.proxyPort_),
      httpsPort_(other.httpsPort_),
      generation_(other.generation_) {}

FakeStore& FakeStore::operator=(FakeStore&& other) noexcept {
  if (this != &other) {
    // Must come first: once stateDir_ is overwritten, nothing would know which directory to
    // remove.
    stop();
    process_ = std::move(other.process_);
    stateDir_ = std::exchange(other.stateDir_, {});
    proxyPort_ = other.proxyPort_;
    httpsPort_ = other.httpsPort_;
    generation_ = other.generation_;
  }
  return *this;
}

void FakeStore::start(const Options& options) {
  stateDir_ = makeStoreStateDir();
  std::vector<std::string> args = {"--state-dir", storeSidePath(stateDir_)};
  if (options.directHttps) args.emplace_back("--direct-https");
  process_ = StoreProcess::start(CORVATH_PYTHON, CORVATH_FAKESTORE, args, stateDir_ / "stderr.log");

  const fs::path ready = stateDir_ / "ready.json";
  const auto deadline = std::chrono::steady_clock::now() + options.readyTimeout;
  std::error_code ec;
  while (!fs::exists(ready, ec)) {
    // Checked on each round, so a script that fails at once is reported with its stderr instead of
    // after the whole readyTimeout.
    if (process_.endedEarly()) {
      throw std::runtime_error("fakestore exited at start: " + readFile(stateDir_ / "stderr.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("fakestore not ready in time: " +
                               readFile(stateDir_ / "stderr.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto info = nlohmann::json::parse(readFile(ready));
  process_.learnPid(info.at("pid").get<int>());
  proxyPort_ = info.at("proxy_port").get<int>();
  httpsPort_ = info.at("https_port").is_null() ? -1 : info.at("https_port").get<int>();
}

int FakeStore::stop() noexcept {
  const int status = process_.stop();
  if (!stateDir_.empty()) {
    std::error_code ec;
    fs::remove_all(stateDir_, ec);
    // An empty path marks the directory as gone, so the destructor after an explicit stop() does
    // not remove it again.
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
  // The number makes each written file differ: the same routes set twice carry 1 and then 2. It
  // replaces a "generation" the caller put in.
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
