// HttpClient against the fake store: time limits, connection reuse, lengths, ETags, failures of
// the body, the sink and TLS. Time limits are shrunk to about a second.

#include "http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "../unit/test_env.hpp"
#include "build_config.hpp"
#include "fake_store.hpp"
#include "../support/test_bytes.hpp"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using fixture::FakeStore;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A behaviour the WinHTTP transport of the Windows build does not have yet: there the test is
// skipped with the reason (ctest reports it as skipped), until the transport has it.
#define SKIP_UNTIL_WINHTTP_HAS(what)                                \
  if (std::string_view(build::kTargetOs) == "windows") {            \
    GTEST_SKIP() << "not yet in the WinHTTP transport: " << (what); \
  }

// Cycles through the alphabet, so that lost or swapped bytes show up in a comparison: index 25 is
// 'z' and index 26 is 'a' again.
std::string repeated(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Keeps every byte; fails with its own message once more than `failAfter` bytes arrive.
class RecordingSink : public BodySink {
 public:
  explicit RecordingSink(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  Status write(std::span<const uint8_t> bytes) override {
    // A piece that would cross the limit is refused whole, so `data` never holds more than
    // `failAfter_` bytes. With a limit of 1000, a first piece of 4096 bytes leaves `data` empty.
    // With 0, the first byte already fails.
    if (data.size() + bytes.size() > failAfter_) return Error("test sink: device full");
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string data;

 private:
  size_t failAfter_;
};

// Gives each test a store of its own and an environment that leads to it; the tests create their
// HttpClient in the body, after SetUp(). The order of the members matters: env_ is destroyed
// before store_, so the variables are restored before the proxy they name goes away.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears settings inherited from the machine that runs the tests. It has to come before the
    // two variables are set, in case the list holds their names too.
    for (const char* name : testenv::kToolEnvironment) env_.unset(name);
    env_.set("HTTPS_PROXY", store_.proxyUrl()).set("SSL_CERT_FILE", store_.caFile());
  }

  // The connect limit stays at 5 s whatever the caller picks, and the handshake limit keeps its
  // default, so a test that expects a timeout must choose numbers that tell these limits apart.
  static HttpSettings settings(std::chrono::milliseconds get = 10s, std::chrono::milliseconds head = 10s) {
    HttpSettings s;
    s.getTimeLimit = get;
    s.headTimeLimit = head;
    s.connectTimeLimit = 5s;
    return s;
  }

  FakeStore store_;
  testenv::EnvOverride env_;
};

// The limit leaves the handshake and the head room on a loaded machine (or under an emulator):
// the body stalls for good, so what ends the GET is the limit, in the body.
TEST_F(HttpClientTest, GetTimeLimitCoversAStalledBody) {
  const double scale = testenv::timeScale();
  const std::string body = repeated(200000);
  store_.setRoutes(json{{"s3.test/stall", {{"body_text", body}, {"stall_after", 5000}}}});
  // With a scale of 1 the limit is 3 s and the accepted time 2.8 to 7 s; with a scale of 2 it is 6
  // s and 5.6 to 14 s.
  HttpClient http(settings(std::chrono::milliseconds(std::lround(3000 * scale))));
  RecordingSink sink;
  // Starts with the value that is not expected, so a call that leaves it unset fails the check
  // below. The other tests of `failedIn` do the same.
  HttpClient::FailedIn failedIn = HttpClient::FailedIn::Request;

  auto start = Clock::now();
  auto result = http.httpGet("https://s3.test/stall", sink, &failedIn);
  double took = secondsSince(start);

  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().holds(ErrorKind::Timeout)) << result.error().message();
  EXPECT_EQ(failedIn, HttpClient::FailedIn::Body);
  EXPECT_GT(took, 2.8 * scale);
  EXPECT_LT(took, 7.0 * scale);
  // What came before the stall has reached the sink although the GET failed: a caller has to
  // reckon with a partial body after an error.
  EXPECT_EQ(sink.data, body.substr(0, 5000));
}

TEST_F(HttpClientTest, GetTimeLimitCoversWaitingForTheHead) {
  // The head comes after 4 s, past the 1 s limit and also past the 3.5 s allowed below, so a
  // client that waited for it cannot pass.
  store_.setRoutes(json{{"s3.test/slow", {{"body_text", "late"}, {"delay_headers", 4}}}});
  HttpClient http(settings(1s));
  RecordingSink sink;
  HttpClient::FailedIn failedIn = HttpClient::FailedIn::Body;

  auto start = Clock::now();
  auto result = http.httpGet("https://s3.test/slow", sink, &failedIn);
  double took = secondsSince(start);

  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().holds(ErrorKind::Timeout)) << result.error().message();
  // No response head came, so this is a failure of the request, not of a body.
  EXPECT_EQ(failedIn, HttpClient::FailedIn::Request);
  EXPECT_GT(took, 0.8);
  EXPECT_LT(took, 3.5);
  EXPECT_TRUE(sink.data.empty());
}

TEST_F(HttpClientTest, HeadHasItsOwnTimeLimit) {
  // The delay of 1.5 s lies between the two limits, 500 ms for HEAD and 10 s for GET, so the same
  // route must time out for one and succeed for the other.
  store_.setRoutes(json{{"s3.test/obj", {{"body_text", "payload"}, {"delay_headers", 1.5}}}});
  HttpClient http(settings(/*get=*/10s, /*head=*/500ms));

  auto start = Clock::now();
  auto meta = http.headMeta("https://s3.test/obj");
  double took = secondsSince(start);
  ASSERT_FALSE(meta.ok());
  EXPECT_TRUE(meta.error().holds(ErrorKind::Timeout)) << meta.error().message();
  EXPECT_GT(took, 0.4);
  EXPECT_LT(took, 1.45);  // before the delayed head could have arrived

  // The same delay is well inside the GET limit.
  RecordingSink sink;
  auto etag = http.httpDownload("https://s3.test/obj", sink);
  ASSERT_TRUE(etag.ok()) << etag.error().message();
  EXPECT_EQ(sink.data, "payload");
}

// Each request of the program's own loop (status 300) gets a fresh limit; the 301 chain that the
// client follows by itself is one request under one limit. Every response waits 0.4 of the limit
// (the rest leaves room for a TLS handshake on a loaded machine): the four requests of the loop
// end only if each gets a fresh limit, the three delayed hops of the chain time out only if they
// share one. Under an emulator the limit and the waits stretch together.
TEST_F(HttpClientTest, TimeLimitRestartsPerLoopRequestButCoversClientRedirects) {
  const double scale = testenv::timeScale();
  const double wait = 0.8 * scale;
  // With a scale of 1 each head waits 0.8 s and the limit is 2 s. The loop waits four times, 3.2 s
  // in all, more than one limit covers; the chain waits three times, 2.4 s, which is also over,
  // while no single wait comes near it.
  const std::chrono::milliseconds limit(std::lround(2000 * scale));
  json routes;
  // Builds loop0 to loop2 and chain0 to chain2, each pointing to its successor. The loop names its
  // target by an absolute URL, the chain by a path alone, which has to be resolved against the URL
  // it came from.
  for (int i = 0; i < 3; ++i) {
    std::string next = "https://s3.test/loop" + std::to_string(i + 1);
    routes["s3.test/loop" + std::to_string(i)] = {
        {"status", 300}, {"delay_headers", wait}, {"headers", {{"Location", next}}}};
    routes["s3.test/chain" + std::to_string(i)] = {
        {"status", 301}, {"delay_headers", wait}, {"headers", {{"Location", "/chain" + std::to_string(i + 1)}}}};
  }
  routes["s3.test/loop3"] = {{"body_text", "end of loop"}, {"delay_headers", wait}};
  // The last hop has no delay, so the waits of the three redirects alone must use up the limit.
  routes["s3.test/chain3"] = {{"body_text", "end of chain"}};
  store_.setRoutes(routes);
  HttpClient http(settings(limit, limit));

  {
    RecordingSink sink;
    ::testing::internal::CaptureStderr();
    auto result = http.httpDownload("https://s3.test/loop0", sink);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(sink.data, "end of loop");
    // The whole of stderr is compared: one line for each hop of the program's own loop, in order,
    // and nothing else.
    EXPECT_EQ(log,
              "[corvath-download] following redirect to https://s3.test/loop1\n"
              "[corvath-download] following redirect to https://s3.test/loop2\n"
              "[corvath-download] following redirect to https://s3.test/loop3\n");
  }
  {
    auto meta = http.headMeta("https://s3.test/loop0");
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    // The length of "end of loop", so the HEAD request went through the loop to its end and did
    // not report on a redirect.
    EXPECT_EQ(meta->contentLength, 11);
  }
  {
    RecordingSink sink;
    auto start = Clock::now();
    auto result = http.httpDownload("https://s3.test/chain0", sink);
    double took = secondsSince(start);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().holds(ErrorKind::Timeout)) << result.error().message();
    // The limit is 2 s at a scale of 1, and the bounds leave 0.4 s below it for timer slack and
    // 1.4 s above it for a loaded machine.
    EXPECT_GT(took, 1.6 * scale);
    EXPECT_LT(took, 3.4 * scale);
    EXPECT_TRUE(sink.data.empty());
  }
  {
    // The HEAD limit was set to the same value, and it too covers the chain as a whole.
    auto meta = http.headMeta("https://s3.test/chain0");
    ASSERT_FALSE(meta.ok());
    EXPECT_TRUE(meta.error().holds(ErrorKind::Timeout)) << meta.error().message();
  }
}

// Sends a HEAD, a GET that ends in a 404 and a GET that succeeds through one client, then reads
// the store's log to see that a single tunnel carried all three. The 404 sits in the middle on
// purpose: its response must leave the connection fit for the request after it.
TEST_F(HttpClientTest, RequestsToOneHostShareOneTlsConnection) {
  store_.setRoutes(json{{"s3.test/a", {{"body_text", "first"}, {"headers", {{"ETag", "\"e1\""}}}}},
                        {"s3.test/b", {{"body_text", "second"}}}});
  HttpClient http(settings());

  auto meta = http.headMeta("https://s3.test/a");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  RecordingSink missing;
  // No route exists for this path, and the store answers 404.
  auto notFound = http.httpDownload("https://s3.test/nothing-here", missing);
  ASSERT_FALSE(notFound.ok());
  EXPECT_EQ(notFound.error().message(), "HTTP 404: https://s3.test/nothing-here");
  EXPECT_TRUE(missing.data.empty());
  RecordingSink sink;
  auto etag = http.httpDownload("https://s3.test/b", sink);
  ASSERT_TRUE(etag.ok()) << etag.error().message();
  EXPECT_EQ(sink.data, "second");

  json log = store_.requests(/*includeConnect=*/true);
  if (std::string_view(build::kTargetOs) == "windows") {
    // There the certificate is first checked in a TLS handshake of the tool's own, through a
    // tunnel of its own that carries no request.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["method"], "CONNECT");
    // An entry on the connection of the first tunnel may only be a CONNECT; a HEAD or GET there
    // would mean that the tunnel of the certificate check was used for requests.
    for (const auto& entry : log) EXPECT_TRUE(entry["method"] == "CONNECT" || entry["conn"] != log[0]["conn"]);
    // Without the extra tunnel the log must look as it does on the other systems, so the checks
    // below serve both.
    log.erase(log.begin());
  }
  ASSERT_EQ(log.size(), 4u) << log.dump(1);
  EXPECT_EQ(log[0]["method"], "CONNECT");
  EXPECT_EQ(log[1]["method"], "HEAD");
  EXPECT_EQ(log[2]["method"], "GET");
  EXPECT_EQ(log[3]["method"], "GET");
  // Equal `conn` values are the proof of reuse; a second connection would also add a CONNECT and
  // break the count of four.
  for (const auto& entry : log) EXPECT_EQ(entry["conn"], log[0]["conn"]) << log.dump(1);
}

// The declared length means different things for the two methods. A HEAD reports the header as
// sent, also for a compressed object, while a GET whose gzip coding was undone reports -1, because
// the compressed size says nothing about the bytes the sink received.
TEST_F(HttpClientTest, ContentLengthOfHeadAndOfDecodedGet) {
  // gzip of "corvath gzip body\n" repeated 50 times (900 bytes).
  const std::string gz = "H4sIAAAAAAACA0vOLypLLMlQSK/KLFBIyk+p5EoeFRkVGRWhowgAIAsR1oQDAAA=";
  std::string decoded;
  // 18 characters repeated 50 times make the 900 bytes that the decoded body must equal.
  for (int i = 0; i < 50; ++i) decoded += "corvath gzip body\n";
  store_.setRoutes(json{
      {"s3.test/sized", {{"body_text", repeated(1234)}}},
      {"s3.test/unsized", {{"body_text", "x"}, {"content_length", "none"}}},
      {"s3.test/huge", {{"headers", {{"Content-Length", "6000000000"}}}}},
      {"s3.test/zipped", {{"body_b64", gz}, {"headers", {{"Content-Encoding", "gzip"}, {"ETag", "\"z\""}}}}},
      {"s3.test/zipped-upper", {{"body_b64", gz}, {"headers", {{"content-encoding", "GZIP"}, {"ETag", "\"z\""}}}}}});
  HttpClient http(settings());

  struct Case {
    const char* path;
    int64_t length;
  };
  // -1 stands for a response without Content-Length. 6000000000 does not fit in 32 bits, where the
  // largest unsigned value is 4294967295, so it shows that the length is kept in 64 bits. 47 is
  // the compressed size of the 900-byte text.
  for (const Case& c : {Case{"sized", 1234}, Case{"unsized", -1}, Case{"huge", 6000000000}, Case{"zipped", 47}}) {
    SCOPED_TRACE(c.path);
    auto meta = http.headMeta(std::string("https://s3.test/") + c.path);
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    EXPECT_EQ(meta->contentLength, c.length);
  }
  json heads = store_.requests();
  // A HEAD must not offer gzip: a server that compresses on request could then report a length
  // other than the stored object's.
  for (const auto& entry : heads) EXPECT_FALSE(entry["headers"].contains("Accept-Encoding")) << entry.dump();

  // The second route spells the header name in lower case and the coding in upper case; both must
  // be recognised.
  for (const char* path : {"zipped", "zipped-upper"}) {
    SCOPED_TRACE(path);
    // Empties the log, so that the one entry expected below belongs to this pass.
    store_.clearRequests();
    RecordingSink sink;
    auto head = http.httpGet(std::string("https://s3.test/") + path, sink);
    ASSERT_TRUE(head.ok()) << head.error().message();
    // 47 bytes were declared but 900 delivered, so the length counts as unknown.
    EXPECT_EQ(head->contentLength, -1);
    EXPECT_EQ(respETag(*head), "z");
    EXPECT_EQ(sink.data, decoded);
    json gets = store_.requests();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["headers"].value("Accept-Encoding", ""), "gzip");
  }

  RecordingSink plain;
  // The length stays known when the response has no coding, although this GET offers gzip as well.
  auto plainHead = http.httpGet("https://s3.test/sized", plain);
  ASSERT_TRUE(plainHead.ok()) << plainHead.error().message();
  EXPECT_EQ(plainHead->contentLength, 1234);
}

// Runs a table of header values through both ways of reading an ETag, headMeta() and
// httpDownload(), which must give the same text for the same response.
TEST_F(HttpClientTest, ETagOfResponses) {
  SKIP_UNTIL_WINHTTP_HAS(
      "a folded ETag header line (Wine's WinHTTP ends the head at the fold and takes the rest for the body: "
      "the GET waits for the connection to close)");
  struct Case {
    const char* name;
    json headers;
    std::string expected;
  };
  // Quotes are stripped from both ends, however many there are: three quotes alone leave an empty
  // string. One inside the value stays. The weak form begins with W, so its opening quote counts
  // as inside and only the closing one goes, which gives W/"0123abcd. A missing header gives an
  // empty string, and the case of the value is kept. At a fold, the white space on both sides
  // shrinks with the line break to one space.
  const std::vector<Case> cases = {
      {"quoted", {{"ETag", "\"0123abcd\""}}, "0123abcd"},
      {"bare", {{"ETag", "0123abcd"}}, "0123abcd"},
      {"weak", {{"ETag", "W/\"0123abcd\""}}, "W/\"0123abcd"},
      {"only-quotes", {{"ETag", "\"\"\""}}, ""},
      {"missing", json::array(), ""},
      {"upper-case", {{"ETag", "\"0123ABCD-2\""}}, "0123ABCD-2"},
      {"lower-case-name", {{"etag", "\"abc\""}}, "abc"},
      {"inner-quote", {{"ETag", "\"a\"b\""}}, "a\"b"},
      {"duplicate", {{"ETag", "\"first\""}, {"ETag", "\"second\""}}, "first"},
      // An obsolete line fold counts as one space inside the value.
      {"folded", {{"ETag", "\"ab\r\n cd-2\""}}, "ab cd-2"},
      {"folded-twice", {{"ETag", "\"ab \r\n\t cd\r\n  -2\""}, {"X-After", "1"}}, "ab cd -2"},
  };
  json routes;
  for (const auto& c : cases) routes[std::string("s3.test/") + c.name] = {{"body_text", "x"}, {"headers", c.headers}};
  store_.setRoutes(routes);
  HttpClient http(settings());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = std::string("https://s3.test/") + c.name;
    auto meta = http.headMeta(url);
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    EXPECT_EQ(meta->etag, c.expected);
    RecordingSink sink;
    auto etag = http.httpDownload(url, sink);
    ASSERT_TRUE(etag.ok()) << etag.error().message();
    EXPECT_EQ(*etag, c.expected);
  }
}

// Fields in the trailer of a chunked body are not headers: neither the ETag, nor the length, the
// coding or a Location comes from there.
TEST_F(HttpClientTest, TrailerFieldsAreNotHeaders) {
  // Each field would do visible harm if it counted: the length would cut "plain body" to "pla",
  // the coding would send plain text through the gzip decoder, and the Location would lead the 300
  // response to another object.
  const json trailers = {{"ETag", "\"0123456789abcdef0123456789abcdef\""},
                         {"Content-Length", "3"},
                         {"Content-Encoding", "gzip"},
                         {"Location", "https://s3.test/elsewhere"}};
  store_.setRoutes(json{
      {"s3.test/trailed", {{"body_text", "plain body"}, {"content_length", "chunked"}, {"trailers", trailers}}},
      {"s3.test/trailed-300",
       {{"status", 300}, {"body_text", "choices"}, {"content_length", "chunked"}, {"trailers", trailers}}},
      {"s3.test/elsewhere", {{"body_text", "wrong"}}}});
  HttpClient http(settings());

  RecordingSink sink;
  auto head = http.httpGet("https://s3.test/trailed", sink);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(sink.data, "plain body");
  EXPECT_EQ(respETag(*head), "");
  // A chunked response declares no length, so -1 is right and the trailer's 3 is not.
  EXPECT_EQ(head->contentLength, -1);
  // header() gives an empty string for a name that the head does not hold.
  for (const char* name : {"ETag", "Content-Length", "Content-Encoding", "Location"}) {
    EXPECT_EQ(head->header(name), "") << name;
  }

  RecordingSink other;
  ::testing::internal::CaptureStderr();
  auto redirect = http.httpGet("https://s3.test/trailed-300", other);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(redirect.ok());
  // A 300 without a Location in its head is an ordinary failure; the empty log shows that no
  // redirect was even started.
  EXPECT_EQ(redirect.error().message(), "HTTP 300: https://s3.test/trailed-300");
  EXPECT_EQ(log, "");
  for (const auto& entry : store_.requests()) EXPECT_NE(entry["path"], "/elsewhere");
}

// Content-Length fields that disagree leave the body's end unknown: the GET fails rather than
// hand over a body cut by one of them. Agreeing ones are fine, and a HEAD has no body to frame.
TEST_F(HttpClientTest, DisagreeingContentLengthsFailTheGet) {
  const std::string body = repeated(6024);
  struct Case {
    const char* name;
    json lengths;
    bool fails;
  };
  // "disagree-later" repeats the first value before it differs, so comparing only the first two
  // fields would miss it. The "in-list" cases put both values into one field, separated by a
  // comma, which must be judged like separate fields.
  const std::vector<Case> cases = {
      {"disagree", {"6024", "100"}, true},
      {"disagree-later", {"6024", "6024", "100"}, true},
      {"disagree-in-list", {"6024, 100"}, true},
      {"agree", {"6024", "6024"}, false},
      {"agree-in-list", {"6024, 6024"}, false},
  };
  json routes;
  for (const auto& c : cases) {
    // An array of name and value pairs, because a JSON object can hold a name only once and these
    // cases repeat it.
    json headers = json::array();
    for (const auto& length : c.lengths) headers.push_back({"Content-Length", length});
    routes[std::string("s3.test/") + c.name] = {{"body_text", body}, {"headers", headers}};
  }
  store_.setRoutes(routes);
  HttpClient http(settings());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = std::string("https://s3.test/") + c.name;
    RecordingSink sink;
    HttpClient::FailedIn failedIn = HttpClient::FailedIn::Body;
    auto get = http.httpGet(url, sink, &failedIn);
    if (c.fails) {
      ASSERT_FALSE(get.ok());
      // The message names the first value and the one that differs from it, which in each failing
      // case are 6024 and 100.
      EXPECT_EQ(get.error().message(), "GET " + url + ": Content-Length fields disagree: \"6024\" and \"100\"");
      // Counted as a failure of the request, since it is found from the head, before any byte goes
      // to the sink.
      EXPECT_EQ(failedIn, HttpClient::FailedIn::Request);
      EXPECT_TRUE(sink.data.empty());
    } else {
      ASSERT_TRUE(get.ok()) << get.error().message();
      EXPECT_EQ(sink.data, body);
    }
    // Goes through the same client after the refused GET, and must succeed in the failing cases
    // too.
    auto meta = http.headMeta(url);
    ASSERT_TRUE(meta.ok()) << meta.error().message();
  }
}

// Only a gzip (or x-gzip) content coding is undone; a body declared with any other coding, or a
// list of codings, is handed over as it came, with its declared length.
TEST_F(HttpClientTest, ContentCodingsOtherThanGzipComeBackAsTheyAre) {
  // Holds a control byte, so a body treated as text on its way would differ. The space after \x01
  // matters in the source: a hexadecimal digit there would become part of the escape.
  const std::string body = "stored bytes \x01 of the object";
  const std::string gz = "H4sIAAAAAAACA0vOLypLLMlQSK/KLFBIyk+p5EoeFRkVGRWhowgAIAsR1oQDAAA=";
  std::string decoded;
  for (int i = 0; i < 50; ++i) decoded += "corvath gzip body\n";
  struct Case {
    const char* name;
    std::string coding;
    json body;  // the route's body fields
    std::string delivered;
    int64_t length;
  };
  const int64_t stored = static_cast<int64_t>(body.size());
  // The bodies declared as deflate or br are not such data, and the one for "gzip, identity" is
  // not gzip, so a client that tried to decode them would fail or deliver something else. For
  // x-gzip the decoded text is expected. A gzip body of no bytes at all counts as an empty body
  // and not as a broken one.
  const std::vector<Case> cases = {
      {"utf-8", "utf-8", {{"body_text", body}}, body, stored},
      {"aws-chunked", "aws-chunked", {{"body_text", body}}, body, stored},
      {"deflate", "deflate", {{"body_text", body}}, body, stored},
      {"br", "br", {{"body_text", body}}, body, stored},
      {"identity", "identity", {{"body_text", body}}, body, stored},
      {"unknown", "x-corvath-unknown", {{"body_text", body}}, body, stored},
      {"list", "gzip, identity", {{"body_text", body}}, body, stored},
      {"x-gzip", "x-gzip", {{"body_b64", gz}}, decoded, -1},
      {"empty-gzip", "gzip", {{"body_text", ""}}, "", -1},
  };
  json routes;
  for (const auto& c : cases) {
    json route = c.body;
    route["headers"] = {{"Content-Encoding", c.coding}};
    routes[std::string("s3.test/") + c.name] = route;
  }
  store_.setRoutes(routes);
  HttpClient http(settings());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    auto head = http.httpGet(std::string("https://s3.test/") + c.name, sink);
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(sink.data, c.delivered);
    // -1 just for the two cases where the coding is gzip or x-gzip; the others keep the 28 bytes
    // of the stored body.
    EXPECT_EQ(head->contentLength, c.length);
  }
  // The offer stays plain gzip whatever coding earlier responses used.
  for (const auto& entry : store_.requests()) EXPECT_EQ(entry["headers"].value("Accept-Encoding", ""), "gzip");
}

// A body that claims the gzip coding but is not gzip data fails while it is read.
TEST_F(HttpClientTest, BrokenGzipCodingFailsTheBody) {
  const std::string gz = "H4sIAAAAAAACA0vOLypLLMlQSK/KLFBIyk+p5EoeFRkVGRWhowgAIAsR1oQDAAA=";
  // The two routes fail at different points: "plain text" is wrong from its first byte, while
  // "cut" begins as valid gzip and ends too soon. 40 base64 characters are whole groups of four,
  // so they decode cleanly to 30 of the 47 bytes.
  store_.setRoutes(json{
      {"s3.test/not-gzip", {{"body_text", "plain text"}, {"headers", {{"Content-Encoding", "gzip"}}}}},
      {"s3.test/cut", {{"body_b64", gz.substr(0, 40)}, {"headers", {{"Content-Encoding", "gzip"}}}}}});
  HttpClient http(settings());
  for (const char* name : {"not-gzip", "cut"}) {
    SCOPED_TRACE(name);
    const std::string url = std::string("https://s3.test/") + name;
    RecordingSink sink;
    HttpClient::FailedIn failedIn = HttpClient::FailedIn::Request;
    auto head = http.httpGet(url, sink, &failedIn);
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(failedIn, HttpClient::FailedIn::Body);
    // The error carries the method and the URL in front, so a log line tells which object was
    // damaged.
    EXPECT_TRUE(head.error().message().starts_with("GET " + url + ": ")) << head.error().message();
  }
}

// A failure of the sink is the caller's own error and must come back as the sink worded it,
// without the "GET <url>: " that transfer errors carry and without a cause attached.
// FailedIn::Sink is what tells it from a failure of the network.
TEST_F(HttpClientTest, SinkErrorComesBackUnchanged) {
  store_.setRoutes(json{{"s3.test/big", {{"body_text", repeated(300000)}}},
                        {"s3.test/after", {{"body_text", "still fine"}}}});
  HttpClient http(settings());

  // The body of 300000 bytes is far over 1000, so the sink refuses while there is still much left
  // to receive.
  RecordingSink failing(1000);
  HttpClient::FailedIn failedIn = HttpClient::FailedIn::Request;
  auto result = http.httpGet("https://s3.test/big", failing, &failedIn);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "test sink: device full");
  EXPECT_EQ(result.error().cause(), nullptr);
  EXPECT_EQ(failedIn, HttpClient::FailedIn::Sink);

  // Refuses the first byte, and goes through httpDownload(), which must pass the error on just as
  // httpGet() does.
  RecordingSink failingAgain(0);
  auto download = http.httpDownload("https://s3.test/big", failingAgain);
  ASSERT_FALSE(download.ok());
  EXPECT_EQ(download.error().message(), "test sink: device full");

  // The abandoned body must not leak into the next response.
  RecordingSink next;
  auto ok = http.httpDownload("https://s3.test/after", next);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(next.data, "still fine");
}

// The connection ends before the declared length in three ways: closed after 4000 bytes, reset
// after 4000 bytes, and a body of 500 bytes under a Content-Length of 2000. Each must be an error
// of the body; a short body taken for a complete one would be stored as a damaged file.
TEST_F(HttpClientTest, BrokenBodies) {
  const std::string body = repeated(100000);
  struct Case {
    const char* name;
    json route;
    size_t maxKept;
  };
  const std::vector<Case> cases = {
      {"truncated", {{"body_text", body}, {"truncate_after", 4000}}, 4000},
      {"reset", {{"body_text", body}, {"reset_after", 4000}}, 4000},
      {"short-of-length", {{"body_text", body.substr(0, 500)}, {"content_length", 2000}}, 500},
  };
  json routes;
  for (const auto& c : cases) routes[std::string("s3.test/") + c.name] = c.route;
  store_.setRoutes(routes);
  // The limit of 20 s is far above the 5 s allowed below, so a client that merely waited for its
  // limit fails the test.
  HttpClient http(settings(20s));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    HttpClient::FailedIn failedIn = HttpClient::FailedIn::Request;
    auto start = Clock::now();
    auto result = http.httpGet(std::string("https://s3.test/") + c.name, sink, &failedIn);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().holds(ErrorKind::Timeout)) << result.error().message();
    EXPECT_EQ(failedIn, HttpClient::FailedIn::Body) << result.error().message();
    EXPECT_LT(secondsSince(start), 5.0);  // noticed at once, not at the time limit
    // Only an upper bound, since bytes that were on their way when the connection broke may be
    // lost. Whatever did arrive must be an unbroken start of the body.
    EXPECT_LE(sink.data.size(), c.maxKept);
    EXPECT_EQ(sink.data, body.substr(0, sink.data.size()));
  }
}

// The body of an error response is not read to its end: a slow 2 MB error page must not hold
// up the failure, nor spoil the next request.
TEST_F(HttpClientTest, ErrorResponseBodyIsNotWaitedFor) {
  store_.setRoutes(json{{"s3.test/broken", {{"status", 503}, {"body_text", repeated(2000000)}, {"body_rate", 200000}}},
                        {"s3.test/fine", {{"body_text", "fine"}}}});
  // Much longer than the 5 s allowed below, so the limit cannot be what ends a client that reads
  // on.
  HttpClient http(settings(30s));

  RecordingSink sink;
  auto start = Clock::now();
  auto result = http.httpDownload("https://s3.test/broken", sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "HTTP 503: https://s3.test/broken");
  EXPECT_LT(secondsSince(start), 5.0);
  // An error page never reaches the sink, where it would be taken for content of the object.
  EXPECT_TRUE(sink.data.empty());

  RecordingSink next;
  auto ok = http.httpDownload("https://s3.test/fine", next);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(next.data, "fine");
}

// A server that sends more than it declared must not be able to slip in a second response. The
// surplus here is a complete response of its own, so a client that kept the connection and read on
// would accept it as the answer to the next request.
TEST_F(HttpClientTest, BodyLongerThanContentLengthStopsAtTheDeclaredLength) {
  // Nine digits match the declared length of 9; everything from "HTTP/1.1" on is surplus.
  store_.setRoutes(json{{"s3.test/long", {{"body_text", "123456789HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfake!"},
                                          {"content_length", 9}}},
                        {"s3.test/next", {{"body_text", "next body"}, {"headers", {{"ETag", "\"n\""}}}}}});
  HttpClient http(settings());

  RecordingSink sink;
  auto first = http.httpDownload("https://s3.test/long", sink);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(sink.data, "123456789");

  // The surplus bytes must never be read as the next response.
  RecordingSink next;
  auto second = http.httpDownload("https://s3.test/next", next);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The forged response has no ETag and the body "fake!", so either check here would expose it.
  EXPECT_EQ(*second, "n");
  EXPECT_EQ(next.data, "next body");
}

// Presents three certificates that must be refused: one for another host, one from an unknown CA
// and one that has expired. GET and HEAD must both fail, and the store's log shows that not even a
// request line was sent over such a connection.
TEST_F(HttpClientTest, TlsFailuresNeverFallBackToAnUnverifiedConnection) {
  // "hosts" holds settings for a whole host, here its TLS behaviour; the other keys are routes of
  // the form host/path. The routes exist so that a client which connected anyway would get a body.
  store_.setRoutes(json{{"hosts",
                         {{"wrong.test", {{"tls", "wrong-host"}}},
                          {"untrusted.test", {{"tls", "untrusted-ca"}}},
                          {"expired.test", {{"tls", "expired"}}}}},
                        {"wrong.test/obj", {{"body_text", "secret"}}},
                        {"untrusted.test/obj", {{"body_text", "secret"}}},
                        {"expired.test/obj", {{"body_text", "secret"}}}});
  HttpClient http(settings(5s, 5s));

  for (const char* host : {"wrong.test", "untrusted.test", "expired.test"}) {
    SCOPED_TRACE(host);
    std::string url = std::string("https://") + host + "/obj";
    RecordingSink sink;
    HttpClient::FailedIn failedIn = HttpClient::FailedIn::Body;
    auto get = http.httpGet(url, sink, &failedIn);
    ASSERT_FALSE(get.ok());
    // A refused certificate has to be reported as such at once, not end as a timeout after 5 s.
    EXPECT_FALSE(get.error().holds(ErrorKind::Timeout)) << get.error().message();
    EXPECT_EQ(failedIn, HttpClient::FailedIn::Request) << get.error().message();
    EXPECT_TRUE(sink.data.empty());
    auto meta = http.headMeta(url);
    EXPECT_FALSE(meta.ok());
  }
  // Tunnels were opened, but no request ever went through one.
  EXPECT_TRUE(store_.requests().empty()) << store_.requests().dump(1);
  // Shows that the clients did reach the proxy. Without it, the empty log above could also mean
  // that nothing had been tried.
  EXPECT_FALSE(store_.requests(true).empty());
}

// Covers the URL given by the caller and the target of a redirect. The first kind must fail before
// any connection is opened. For the second, the request that yields the redirect is allowed, but
// nothing may follow it.
TEST_F(HttpClientTest, OnlyHttpsUrlsAreRequested) {
  // Status 300 is followed by the program's own loop and 301 by the client beneath it, so the rule
  // has to hold in two places. The target has a route, so a request for it would be answered and
  // not hidden behind a 404.
  store_.setRoutes(json{{"s3.test/to-http", {{"status", 300}, {"headers", {{"Location", "http://s3.test/obj"}}}}},
                        {"s3.test/moved-to-http", {{"status", 301}, {"headers", {{"Location", "http://s3.test/obj"}}}}},
                        {"s3.test/obj", {{"body_text", "plain"}}}});
  HttpClient http(settings());

  // Two other known schemes beside plain http, then a URL without a scheme and one whose colon is
  // missing.
  for (const char* url : {"http://s3.test/obj", "ftp://s3.test/obj", "file:///etc/passwd", "s3.test/obj", "https//broken"}) {
    SCOPED_TRACE(url);
    RecordingSink sink;
    auto get = http.httpGet(url, sink);
    EXPECT_FALSE(get.ok());
    EXPECT_FALSE(http.headMeta(url).ok());
  }
  // CONNECT entries are included, so not even a tunnel was asked for.
  EXPECT_TRUE(store_.requests(true).empty()) << store_.requests(true).dump(1);

  for (const char* url : {"https://s3.test/to-http", "https://s3.test/moved-to-http"}) {
    SCOPED_TRACE(url);
    store_.clearRequests();
    RecordingSink sink;
    ::testing::internal::CaptureStderr();
    auto get = http.httpGet(url, sink);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(get.ok());
    EXPECT_TRUE(sink.data.empty());
    json log = store_.requests();
    // The one entry is the redirecting request itself.
    ASSERT_EQ(log.size(), 1u) << log.dump(1);
    EXPECT_NE(log[0]["path"], "/obj");
  }
}

// A server that accepts the tunnel and then stays silent must be given up after the handshake
// limit, well before the wider limits for connecting and for the request. The second half makes
// sure that this short limit ends with the handshake.
TEST_F(HttpClientTest, TlsHandshakeHasItsOwnLimit) {
  store_.setRoutes(json{{"hosts", {{"silent.test", {{"tls", "stall"}}}}},
                        {"silent.test/obj", {{"body_text", "never"}}},
                        {"s3.test/slow", {{"body_text", "late"}, {"delay_headers", 1.5}}}});
  HttpSettings limits = settings(10s, 10s);
  // The shortest of the limits in play, with 5 s for connecting and 10 s for the request, so the
  // time taken tells which one struck.
  limits.handshakeTimeLimit = 500ms;
  HttpClient http(limits);

  RecordingSink sink;
  HttpClient::FailedIn failedIn = HttpClient::FailedIn::Body;
  auto start = Clock::now();
  auto get = http.httpGet("https://silent.test/obj", sink, &failedIn);
  double took = secondsSince(start);
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message(), "GET https://silent.test/obj: TLS handshake timed out");
  EXPECT_TRUE(get.error().holds(ErrorKind::Timeout));
  EXPECT_EQ(failedIn, HttpClient::FailedIn::Request);
  EXPECT_GT(took, 0.4);
  EXPECT_LT(took, 4.0);  // the connect limit (5 s) would have ended it later

  // A server slow to answer after the handshake is bound by the request's limit, not this one.
  auto slow = http.httpGet("https://s3.test/slow", sink);
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(sink.data, "late");
}

// Takes one header just inside the limit and one just over it, for both GET and HEAD. The error
// has to name the reason, since a general transfer error would not tell the user why the same
// object fails each time.
TEST_F(HttpClientTest, ResponseHeaderOverTheLimitIsNamed) {
  SKIP_UNTIL_WINHTTP_HAS(
      "the response header size limit (Wine's WinHTTP ignores WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE: "
      "a 100 KiB header is taken)");
  struct Case {
    size_t padding;
    bool accepted;
  };
  // The first case leaves 1000 bytes for the status line, the header names and the other fields,
  // which count as well. In the second the padding value alone is one byte over.
  for (Case c : {Case{kMaxResponseHeaderBytes - 1000, true}, Case{kMaxResponseHeaderBytes + 1, false}}) {
    SCOPED_TRACE(c.padding);
    store_.setRoutes(json{{"s3.test/obj", {{"body_text", "payload"},
                                           {"headers", {{"X-Padding", std::string(c.padding, 'a')}}}}}});
    // A new client for each case, so the refused response cannot meet a connection left from the
    // accepted one.
    HttpClient http(settings());
    RecordingSink sink;
    auto get = http.httpGet("https://s3.test/obj", sink);
    auto head = http.headMeta("https://s3.test/obj");
    if (c.accepted) {
      EXPECT_TRUE(get.ok()) << get.error().message();
      EXPECT_TRUE(head.ok()) << head.error().message();
      continue;
    }
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().message(), "GET https://s3.test/obj: response header too large");
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().message(), "HEAD https://s3.test/obj: response header too large");
  }
}

// The proxy answers CONNECT with 403, so no tunnel comes about and the host is never reached. That
// must be a prompt failure of the request, not a timeout, and the client must not try the host in
// another way through the proxy.
TEST_F(HttpClientTest, ProxyRefusingTheTunnel) {
  store_.setRoutes(json{{"hosts", {{"blocked.test", {{"connect_status", 403}}}}},
                        {"blocked.test/obj", {{"body_text", "unreachable"}}}});
  HttpClient http(settings(5s, 5s));

  RecordingSink sink;
  HttpClient::FailedIn failedIn = HttpClient::FailedIn::Body;
  auto start = Clock::now();
  auto get = http.httpGet("https://blocked.test/obj", sink, &failedIn);
  ASSERT_FALSE(get.ok());
  // Under the 5 s of each limit, so the refusal itself ended the GET.
  EXPECT_LT(secondsSince(start), 4.0);
  EXPECT_FALSE(get.error().holds(ErrorKind::Timeout)) << get.error().message();
  EXPECT_EQ(failedIn, HttpClient::FailedIn::Request);
  EXPECT_TRUE(sink.data.empty());
  EXPECT_FALSE(http.headMeta("https://blocked.test/obj").ok());

  json log = store_.requests(true);
  // Keeps the loop below from passing on an empty log.
  ASSERT_FALSE(log.empty());
  // Checks each entry and not their number, so a client may ask for the tunnel again, but nothing
  // other than a refused CONNECT may appear.
  for (const auto& entry : log) {
    EXPECT_EQ(entry["method"], "CONNECT");
    EXPECT_EQ(entry["status"], 403);
  }
}

}  // namespace
}  // namespace corvath
