#include "ranged_transfer.hpp"

#include <algorithm>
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

ConnectionRamp::ConnectionRamp(uint64_t limit, const RangedSettings& settings, Clock::time_point now)
    : limit_(std::max<uint64_t>(limit, 1)),
      window_(settings.probeWindow),
      minimumGain_(settings.minimumGain),
      stepTime_(now) {
  if (window_.count() <= 0) {
    allowed_ = limit_;
    settled_ = true;
  }
  if (allowed_ >= limit_) settled_ = true;
}

void ConnectionRamp::observe(Clock::time_point now, uint64_t received, bool stepPending,
                             std::optional<uint64_t> readerWaits) {
  if (settled_) return;
  if (!windowOpen_) {
    // New connections take round trips (tunnel, handshake, request) before their first byte:
    // the window measures them once they deliver.
    if (stepPending && now - stepTime_ < 4 * window_) return;
    windowOpen_ = true;
    windowStart_ = now;
    startReceived_ = received;
    startWaits_ = readerWaits;
    return;
  }
  const std::chrono::duration<double> elapsed = now - windowStart_;
  if (elapsed < window_) return;
  const double rate = static_cast<double>(received - startReceived_) / elapsed.count();
  if (previousRate_ && rate < *previousRate_ * (1.0 + minimumGain_)) {
    // The last step did not pay enough to take another; one that paid next to nothing is undone.
    if (rate < *previousRate_ * (1.0 + minimumGain_ / 2)) allowed_ = previousAllowed_;
    settled_ = true;
    return;
  }
  const bool readerWaited = !readerWaits || !startWaits_ || *readerWaits > *startWaits_;
  if (!readerWaited || allowed_ >= limit_) {
    settled_ = true;
    return;
  }
  previousRate_ = rate;
  previousAllowed_ = allowed_;
  allowed_ = std::min(limit_, allowed_ * 2);
  windowOpen_ = false;
  stepTime_ = now;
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
