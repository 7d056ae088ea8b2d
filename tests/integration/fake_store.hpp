#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "store_process.hpp"

namespace corvath::fixture {

// The fake release store (tests/fixtures/fakestore.py) as a process for the life of this object
// (see store_process.hpp): an HTTP CONNECT proxy on 127.0.0.1 that serves scripted HTTPS
// responses for any host, with certificates from a test CA. Route the client through it with HTTPS_PROXY=proxyUrl()
// and trust caFile(). The routes.json format is described at the top of fakestore.py.
// Failures to start throw std::runtime_error (tests report it as a failure).
class FakeStore {
 public:
  struct Options {
    bool directHttps = false;  // also serve HTTPS directly on httpsPort() for 127.0.0.1/localhost
    std::chrono::milliseconds readyTimeout{std::chrono::seconds(20)};
  };

  FakeStore();
  explicit FakeStore(Options options);
  ~FakeStore();
  FakeStore(FakeStore&& other) noexcept;
  FakeStore& operator=(FakeStore&& other) noexcept;
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  std::string proxyUrl() const;  // "http://127.0.0.1:<port>"
  int proxyPort() const { return proxyPort_; }
  int httpsPort() const { return httpsPort_; }  // -1 without Options::directHttps
  std::string caFile() const;
  const std::filesystem::path& stateDir() const { return stateDir_; }
  int pid() const { return process_.pid(); }

  // Replaces routes.json atomically. Sequences of "responses" start afresh on every call, even
  // with unchanged routes. Throws nlohmann::json::parse_error on text that is not JSON.
  void setRoutes(const std::string& json);
  void setRoutes(const char* json) { setRoutes(std::string(json)); }
  void setRoutes(nlohmann::json routes);

  // The request log as a JSON array, oldest first; CONNECT entries only when asked for.
  nlohmann::json requests(bool includeConnect = false) const;
  void clearRequests();

  // Stops the store (SIGTERM, then SIGKILL after 10 s) and removes the state directory. Returns
  // what StoreProcess::stop returns.
  int stop() noexcept;

 private:
  void start(const Options& options);

  StoreProcess process_;
  std::filesystem::path stateDir_;
  int proxyPort_ = -1;
  int httpsPort_ = -1;
  long generation_ = 0;
};

}  // namespace corvath::fixture
