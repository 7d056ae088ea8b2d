#pragma once

// What the WinHTTP transport offers besides the Transport interface (Windows builds only).

#include <string>

#include "error.hpp"
#include "transport.hpp"

namespace corvath {

// Sends `request` over `transport`, the WinHTTP transport, as its perform() does (sessions,
// proxy, the own certificate check and the time limits shared with every other request),
// naming `what` in its errors. Safe on several threads at once, each with a request and a
// reader of its own; WinHTTP gives each request that overlaps another a connection of its own.
Status performConcurrently(const Transport& transport, const TransferRequest& request, ResponseReader& reader,
                           const std::string& what);

}  // namespace corvath
