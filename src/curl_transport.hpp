#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "http_client.hpp"
#include "transport.hpp"

namespace corvath {

// The libcurl transport: the client's requests over one reused easy handle, and the options,
// handshake watch and error mapping that the ranged download's own handles share with it.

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

// Sets on an easy handle what every connection of the tool shares: https only, peer and host
// verification against the trust store (see trust_store.hpp), proxies and NO_PROXY from the
// environment, the connect time limit and the user agent.
void applyTransportOptions(CURL* handle, const HttpSettings& settings);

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

// The one mapping of a failed transfer (`rc`, libcurl's words in `errorBuffer`) to an error
// about `what`: time-outs and the handshake limit are Timeout, failures to reach the server
// Transport; an over-long header line before the head was complete is named as such.
Error transferError(const std::string& what, CURLcode rc, const char* errorBuffer, const HandshakeWatch& handshake,
                    bool headComplete);

// One easy handle that successive requests reuse, so that requests to one host reuse a
// kept-alive TLS connection, and the pool of kept-alive connections it shares with the handles
// of ranged downloads. Not thread-safe.
class CurlTransport : public Transport {
 public:
  explicit CurlTransport(const HttpSettings& settings);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Sends one request; its responses go to `reader`. Fails with transferError's words.
  Status perform(const TransferRequest& request, ResponseReader& reader) override;

  // Lets `handle` take up the kept-alive connections, and leaves the connections it opens to
  // this transport once its transfers are done. Both must be used from the same thread.
  void shareConnections(CURL* handle) const;

 private:
  struct Global {
    Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~Global() { curl_global_cleanup(); }
  };
  struct Request;

  const HttpSettings& settings_;
  Global global_;
  // The connection of the HEAD that chose a copy carries that copy's first range at once.
  // Declared before the handle, which must be gone before it is.
  CurlShare connections_{curl_share_init()};
  CurlEasy easy_{curl_easy_init()};
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace corvath
