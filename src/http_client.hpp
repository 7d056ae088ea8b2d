#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checksum.hpp"
#include "error.hpp"

namespace corvath {

// The headers and status of one response. Names are matched without regard to letter case;
// where a header occurs more than once its first value counts.
struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  int64_t contentLength = -1;                               // -1 when the response declares none

  std::string header(std::string_view name) const;
};

// Adds one header line, as libcurl hands them over, to `head`. A status line starts a new head
// (an interim 1xx response may come before the final one); the empty line ends it.
enum class HeaderLine { StatusLine, Field, End };
HeaderLine readHeaderLine(std::string_view line, ResponseHead& head);

// The ETag of a response: the header's value with every double quote at its start and at its
// end removed; empty when absent.
std::string respETag(const ResponseHead& head);
std::string trimETagQuotes(std::string_view raw);

// The value of a Content-Length header (64-bit, also on 32-bit builds); -1 unless it is a plain
// non-negative decimal count.
int64_t parseContentLength(std::string_view text);

struct RemoteMeta {
  std::string etag;
  int64_t contentLength = -1;
  ReportedChecksum checksum;  // what the store reported of the object's own checksum
  bool acceptsByteRanges = false;  // the response said "Accept-Ranges: bytes"
  ReportedChecksum strongChecksum;  // the same of the algorithms nobody can match at will
};

// What a response head tells of the object it describes.
RemoteMeta metaOf(const ResponseHead& head);

// Whether a request failed without an exchange with the server (name, connection, TLS, proxy,
// time-out), as opposed to an answer the server gave.
bool isTransportFailure(const Error& error);

// Whether a request asks the store to report the object's checksum (x-amz-checksum-mode).
enum class ChecksumMode { Off, Enabled };

// Receives the body of a successful (200) response as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once, before the first byte of the body, with what the response (or, for ranges,
  // the HEAD that chose them) tells of the object.
  virtual Status begin(const RemoteMeta& /*object*/) { return {}; }
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

// A sink that keeps the body in memory, refusing bodies larger than `limit` bytes.
class MemorySink : public BodySink {
 public:
  explicit MemorySink(size_t limit) : limit_(limit) {}
  Status write(std::span<const uint8_t> bytes) override;
  const std::string& data() const { return data_; }

 private:
  size_t limit_;
  std::string data_;
};

// The longest response header line the client accepts (libcurl's own limit); longer ones fail
// the request with "response header too large". An ETag is never longer.
inline constexpr size_t kMaxResponseHeaderBytes = 100 * 1024;

struct HttpSettings {
  std::chrono::milliseconds getTimeLimit{std::chrono::seconds(300)};
  std::chrono::milliseconds headTimeLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds connectTimeLimit{std::chrono::seconds(30)};
  // From the start of a new connection's TLS handshake (after the TCP connection, and the
  // proxy's tunnel when there is one) until it is done.
  std::chrono::milliseconds handshakeTimeLimit{std::chrono::seconds(10)};
  std::chrono::seconds idleConnectionAge{90};
  int clientRedirectLimit = 10;  // requests in one chain of 301/302/303/307/308
  int loopRequestLimit = 6;      // requests of the program's own loop for other 3xx
};

// HTTPS requests over one libcurl handle that the whole process shares, so that successive
// requests to one host reuse a kept-alive TLS connection. Not thread-safe: the tool's logic
// runs on one thread.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Where a GET failed: before a 200 response head arrived, while its body was read, or in
  // the sink. Errors of the sink come back unchanged.
  enum class FailedIn { Request, Body, Sink };

  // GET with the redirect rules; on status 200 streams the body into `sink` and returns the
  // response head.
  Result<ResponseHead> httpGet(const std::string& url, BodySink& sink, FailedIn* failedIn = nullptr,
                               ChecksumMode checksumMode = ChecksumMode::Off);

  // GET into a sink; returns the response's ETag.
  Result<std::string> httpDownload(const std::string& url, BodySink& sink,
                                   ChecksumMode checksumMode = ChecksumMode::Off);

  // HEAD; the remote metadata of the object. It asks for the object's checksum.
  Result<RemoteMeta> headMeta(const std::string& url);

  const HttpSettings& settings() const { return settings_; }

  // See curl_transport.hpp (the handle is a libcurl easy handle).
  friend void shareConnections(const HttpClient& client, void* handle);

 private:
  struct Impl;
  Impl& impl();
  HttpSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// The process's shared client.
HttpClient& sharedHttpClient();

}  // namespace corvath
