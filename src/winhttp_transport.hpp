#pragma once

// What the WinHTTP transport offers besides the Transport interface (Windows builds only).

#include <cstddef>
#include <mutex>
#include <string>

#include "error.hpp"
#include "transport.hpp"

namespace corvath {

class RequestHandle;

// The most of a body that one read takes, and so what a request holds of it at once.
inline constexpr size_t kWinHttpReadSize = size_t{512} << 10;

// Lets one thread end the requests that another makes through performConcurrently(): cancel()
// closes the handle of the one in flight, so that a WinHTTP call waiting for its server returns
// at once, and every later one ends before it is sent. Meant for the end of a download, when no
// other request of the process starts until the cancelled ones have returned.
class RequestCancel {
 public:
  RequestCancel() = default;
  RequestCancel(const RequestCancel&) = delete;
  RequestCancel& operator=(const RequestCancel&) = delete;

  void cancel();

  // For the transport: the request now in flight (false once cancelled), and its end.
  bool attach(RequestHandle& request);
  void detach();

 private:
  std::mutex mutex_;
  RequestHandle* request_ = nullptr;
  bool cancelled_ = false;
};

// Sends `request` over `transport`, the WinHTTP transport, as its perform() does (sessions,
// proxy, the own certificate check and the time limits shared with every other request),
// naming `what` in its errors; `cancel`, when given, can end it from another thread; the body
// is read in pieces of at most `readSize` bytes. Safe on several threads at once, each with a
// request and a reader of its own; WinHTTP gives each request that overlaps another a
// connection of its own.
Status performConcurrently(const Transport& transport, const TransferRequest& request, ResponseReader& reader,
                           const std::string& what, RequestCancel* cancel = nullptr,
                           size_t readSize = kWinHttpReadSize);

}  // namespace corvath
