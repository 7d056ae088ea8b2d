#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client.hpp"

namespace corvath {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// `s` with ASCII letters in lower case (header names and tokens compare without case).
std::string lowerAscii(std::string_view s);

// Sets on an easy handle what every connection of the tool shares: https only, peer and host
// verification against the configured trust store, proxies and NO_PROXY from the environment,
// the connect time limit and the user agent.
void applyTransportOptions(CURL* handle, const HttpSettings& settings);

// Whether the hashed CA directory holds as many certificates as the CA bundle file, as when the
// system's CA tools made both from the same certificates. Where libcurl's built-in trust store
// is such a pair and the user named neither SSL_CERT_FILE nor SSL_CERT_DIR, only the directory
// is used: it verifies the same, and OpenSSL then loads just the certificates a connection needs
// instead of parsing the whole bundle for every TLS context.
bool hashedDirectoryMatchesBundle(const std::string& bundle, const std::string& directory);

// Lets `handle` take up the client's kept-alive connections, and leaves the connections it opens
// to the client once its transfers are done. Both must be used from the same thread.
void shareConnections(const HttpClient& client, CURL* handle);

// The TLS handshake limit of the connections one transfer opens (a reused connection finished
// its handshake long ago); it counts from when the handshake begins.
class HandshakeWatch {
 public:
  // Notes the start of every TLS handshake of `handle`; a limit of 0 turns the watch off. The
  // transfer's progress callback must ask overdue().
  void attach(CURL* handle, std::chrono::milliseconds limit);
  // Whether a handshake has run past the limit while nothing of the response has come; the
  // transfer is then to be aborted, and timedOut() says why.
  bool overdue(bool responseBegun);
  bool timedOut() const { return timedOut_; }

 private:
  static CURLcode onTlsSetup(CURL*, void*, void* user);

  CURL* easy_ = nullptr;
  std::chrono::milliseconds limit_{0};
  std::optional<std::chrono::steady_clock::time_point> started_;
  bool timedOut_ = false;
};

// The error detail of a transfer aborted by its HandshakeWatch.
inline constexpr const char* kHandshakeTimedOut = "TLS handshake timed out";

}  // namespace corvath
