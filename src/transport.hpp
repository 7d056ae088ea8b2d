#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvath {

// What the HTTP client needs of a transport: one request, sent with the options every request
// shares, its response handed to a reader. Redirects are the client's; the transport follows none.

enum class Method { Get, Head };
const char* methodName(Method method);

struct TransferRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<std::string> headerLines;  // besides the ones every request carries
  std::chrono::milliseconds timeLimit{0};
};

// Takes in one request's responses (interim ones included) as they arrive.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  // One header line, line end included; false ends the transfer.
  virtual bool headerLine(std::string_view line) = 0;
  // Bytes of the body, undecoded; false ends the transfer.
  virtual bool body(std::span<const uint8_t> bytes) = 0;
  // Asked about once a second, also while nothing arrives; false ends the transfer.
  virtual bool keepWaiting() = 0;
  // Whether any of the response has come (a TLS handshake is then done).
  virtual bool responseBegun() const = 0;
  // Whether the final response's head is complete.
  virtual bool headComplete() const = 0;
  // Whether the reader ended the transfer on purpose (an unwanted body cut off): no failure.
  virtual bool cutOff() const = 0;
};

struct HttpSettings;

// The build's transport (libcurl's in curl_transport.cpp, WinHTTP's in winhttp_transport.cpp):
// one request at a time, connections kept alive for the next. Not thread-safe.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request; its responses go to `reader`.
  virtual Status perform(const TransferRequest& request, ResponseReader& reader) = 0;
};

// The error detail of a request whose TLS handshake outlasted its time limit.
inline constexpr const char* kHandshakeTimedOut = "TLS handshake timed out";

std::unique_ptr<Transport> makeTransport(const HttpSettings& settings);

// Whether the build's transport fetches one object as byte ranges over parallel connections
// (ranged_transfer.hpp); where it does not, every object comes in one stream.
bool transportFetchesRanges();

// Checks that `url` parses as an absolute URL and that its scheme is https. A native library is
// code that will run, so it is never fetched over plain HTTP or any other scheme.
Result<std::string> checkedUrl(const std::string& url);

// Resolves a Location value against the URL of the request that drew it.
Result<std::string> resolveReference(const std::string& base, const std::string& location);

}  // namespace corvath
