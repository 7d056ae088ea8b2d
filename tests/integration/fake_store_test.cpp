/*
 * Checks the fixture itself against a running store, before other tests rely on it: what is known
 * after the start, how a scripted route and the request log behave, and what is left after
 * destruction. The requests are written by hand over a plain loopback connection, so a failure
 * here points at the store and not at HttpClient.
 */
#include "fake_store.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvath::fixture {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FakeStoreFixture, StartsWithCaAndPorts) {
  FakeStore store;
  // rfind with position 0 can match only at the start, so 0 means "begins with".
  EXPECT_EQ(slurp(store.caFile()).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_GT(store.proxyPort(), 0);
  EXPECT_EQ(store.httpsPort(), -1);
  EXPECT_EQ(store.proxyUrl(), "http://127.0.0.1:" + std::to_string(store.proxyPort()));

  // Runs beside the first store; the differing CA paths show that each has its own state
  // directory.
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
    LoopbackConnection s(store.proxyPort());
    EXPECT_TRUE(s.connected());
    // "Connection: close" makes the server end the connection after its answer, which is what
    // readToEnd() waits for.
    EXPECT_TRUE(s.sendAll("GET http://example.test/obj HTTP/1.1\r\nHost: example.test\r\n"
                          "Connection: close\r\n\r\n"));
    return s.readToEnd();
  };
  EXPECT_EQ(fetch().rfind("HTTP/1.1 503 ", 0), 0u);
  const std::string second = fetch();
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\nETag: \"abc\"\r\n", 0), 0u) << second;
  // The blank line directly before "hi" shows that the body is just these two bytes.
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

TEST(FakeStoreFixture, DestructorStopsTheStore) {
  int pid = -1;
  std::filesystem::path dir;
  {
    FakeStore store;
    pid = store.pid();
    dir = store.stateDir();
    // Without this, a pid that never ran would pass the check after the block.
    ASSERT_TRUE(processRuns(pid));
  }
  EXPECT_FALSE(processRuns(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace corvath::fixture
