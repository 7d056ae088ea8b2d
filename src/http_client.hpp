#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "response_head.hpp"

namespace corvath {

class Transport;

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

// HTTPS requests with the redirect rules: the transport follows none; each request follows
// 301/302/303/307/308 by itself, and the program's own loop follows other 3xx with a Location.
// The whole process shares one client, whose transport keeps connections alive for later
// requests and ranged downloads. Not thread-safe: the tool's logic runs on one thread.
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

  // The transport, once a request has set it up; ranged downloads share its connections.
  const Transport* startedTransport() const;

 private:
  struct Impl;
  Impl& impl();
  HttpSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// The process's shared client.
HttpClient& sharedHttpClient();

}  // namespace corvath
