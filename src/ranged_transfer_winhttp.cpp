#include "ranged_transfer.hpp"

namespace corvath {

// The WinHTTP transport fetches every object in one stream (transportFetchesRanges() is false),
// so wantsRanges() never leads here; reaching it anyway is reported, not worked around.
Result<std::optional<Downloaded>> fetchRanged(HttpClient&, const std::string& url, RangedChoice&, Copy,
                                              RangedTarget&) {
  return Error("GET " + url + ": ranged downloads are not available over WinHTTP");
}

}  // namespace corvath
