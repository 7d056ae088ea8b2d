#include "fake_store.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvath::fixture {
namespace {

// A connected TCP socket to 127.0.0.1, closed on every way out.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  bool sendAll(const std::string& data) const {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  std::string readToEnd() const {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FakeStoreFixture, StartsWithCaAndPorts) {
  FakeStore store;
  EXPECT_EQ(slurp(store.caFile()).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_GT(store.proxyPort(), 0);
  EXPECT_EQ(store.httpsPort(), -1);
  EXPECT_EQ(store.proxyUrl(), "http://127.0.0.1:" + std::to_string(store.proxyPort()));

  FakeStore direct(FakeStore::Options{.directHttps = true});
  EXPECT_GT(direct.httpsPort(), 0);
  EXPECT_NE(direct.caFile(), store.caFile());
}

// A plain absolute-form request through the proxy port exercises routes and the log without TLS.
TEST(FakeStoreFixture, ServesRoutesAndLogsRequests) {
  FakeStore store;
  store.setRoutes(R"({"example.test/obj": {"responses": [{"status": 503}, {"body_text": "hi"}],
                      "headers": [["ETag", "\"abc\""]]}})");
  EXPECT_TRUE(store.requests().empty());

  auto fetch = [&] {
    Socket s(store.proxyPort());
    EXPECT_TRUE(s.connected());
    EXPECT_TRUE(s.sendAll("GET http://example.test/obj HTTP/1.1\r\nHost: example.test\r\n"
                          "Connection: close\r\n\r\n"));
    return s.readToEnd();
  };
  EXPECT_EQ(fetch().rfind("HTTP/1.1 503 ", 0), 0u);
  const std::string second = fetch();
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\nETag: \"abc\"\r\n", 0), 0u) << second;
  EXPECT_EQ(second.substr(second.size() - 4), "\r\nhi");

  const auto log = store.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["route"], "example.test/obj");
  EXPECT_EQ(log[1]["status"], 200);
  EXPECT_NE(log[0]["conn"], log[1]["conn"]);

  store.clearRequests();
  EXPECT_TRUE(store.requests().empty());
  EXPECT_THROW(store.setRoutes("{not json"), nlohmann::json::parse_error);
}

TEST(FakeStoreFixture, DestructorStopsAndReapsTheChild) {
  pid_t pid = -1;
  std::filesystem::path dir;
  {
    FakeStore store;
    pid = store.pid();
    dir = store.stateDir();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace corvath::fixture
