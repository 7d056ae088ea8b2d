#include "ranged_transfer.hpp"

#include <charconv>

#include "log.hpp"
#include "transport.hpp"

namespace corvath {

RangedSettings rangedSettingsFrom(std::string_view connections) {
  RangedSettings read;
  if (connections.empty()) return read;
  int value = 0;
  auto [ptr, ec] = std::from_chars(connections.data(), connections.data() + connections.size(), value);
  if (ec != std::errc() || ptr != connections.data() + connections.size() || value < 1 ||
      value > kMaxRangedConnections) {
    logWarning("ignoring CORVATH_CONNECTIONS=" + quote(connections) + ": not a whole number from 1 to " +
               std::to_string(kMaxRangedConnections));
    return read;
  }
  read.connections = value;
  return read;
}

bool wantsRanges(const RemoteMeta& head, const RangePolicy& policy) {
  const RangedSettings& settings = policy.settings;
  // A weak ETag ("W/" before the quoted value) cannot be a range's condition: If-Match compares
  // strongly.
  return transportFetchesRanges() && settings.connections > 1 && head.acceptsByteRanges && !head.etag.empty() &&
         !head.etag.starts_with("W/") && head.contentLength >= settings.minimumSize && !policy.refused;
}

bool rangesForAttempt(HttpClient& http, const std::string& url, RangedChoice& choice) {
  if (choice.stale) {
    Result<RemoteMeta> again = http.headMeta(url);
    if (!again) return false;  // one stream; a later attempt asks again
    choice.head = std::move(*again);
    choice.stale = false;
  }
  return wantsRanges(choice.head, choice.policy);
}

}  // namespace corvath
