#include "ranged_transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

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
      stepWait_(settings.stepWait),
      minimumGain_(settings.minimumGain),
      stepTime_(now) {
  if (window_.count() <= 0) {
    allowed_ = limit_;
    settled_ = true;
  }
  if (allowed_ >= limit_) settled_ = true;
}

namespace {

// The rate a part of the pipeline could take, from the `rate` it took while it waited for a
// share `waited` of the time. A part that never waits is a ceiling as it is.
double capacityOf(double rate, double waited) {
  constexpr double kMostWaited = 0.99;  // a part that waited all along takes at least 100 times the rate
  return rate / (1.0 - std::clamp(waited, 0.0, kMostWaited));
}

// Clear room: the pipeline could take twice the rate, as where both the receiver and the
// reader waited at least half the window.
constexpr double kClearRoom = 2.0;

double share(ConnectionRamp::Clock::duration part, ConnectionRamp::Clock::duration whole) {
  return std::chrono::duration<double>(part) / std::chrono::duration<double>(whole);
}

}  // namespace

void ConnectionRamp::observe(Clock::time_point now, const Totals& totals, bool stepPending) {
  if (settled_) return;
  if (!windowOpen_) {
    // New connections take round trips (tunnel, handshake, request) before their first byte:
    // the window measures them once they deliver.
    if (stepPending && now - stepTime_ < stepWait_) return;
    windowOpen_ = true;
    startWindow(now, totals);
    return;
  }
  const Clock::duration elapsed = now - windowStart_;
  if (elapsed < window_) {
    if (!middle_ && elapsed >= window_ / 2) middle_ = Middle{now, totals.received};
    return;
  }
  const double rate = static_cast<double>(totals.received - start_.received) / std::chrono::duration<double>(elapsed).count();
  decide(now, rate, totals, elapsed);
}

void ConnectionRamp::startWindow(Clock::time_point now, const Totals& totals) {
  windowStart_ = now;
  start_ = totals;
  middle_.reset();
}

// Whether the window's second half brought bytes no faster than its first (by less than the
// minimum gain): a link or server still starting up brings more and more.
bool ConnectionRamp::steady(Clock::time_point now, const Totals& totals) const {
  if (!middle_) return false;
  using Seconds = std::chrono::duration<double>;
  const double first = static_cast<double>(middle_->received - start_.received) / Seconds(middle_->at - windowStart_).count();
  const double second = static_cast<double>(totals.received - middle_->received) / Seconds(now - middle_->at).count();
  return second <= first * (1.0 + minimumGain_);
}

// What the pipeline could take, from the `rate` of a window of length `elapsed` and how long
// its receiver and reader waited in it.
double ConnectionRamp::capacity(double rate, const Totals& totals, Clock::duration elapsed) const {
  double most = capacityOf(rate, share(totals.receiverIdle - start_.receiverIdle, elapsed));
  if (totals.readerWaited && start_.readerWaited) {
    most = std::min(most, capacityOf(rate, share(*totals.readerWaited - *start_.readerWaited, elapsed)));
  }
  return most;
}

void ConnectionRamp::decide(Clock::time_point now, double rate, const Totals& totals, Clock::duration elapsed) {
  if (previousRate_) {
    const double before = *previousRate_;
    const double perConnectionBefore = before / static_cast<double>(previousAllowed_);
    if (rate < before * (1.0 + minimumGain_ / 2)) {
      // The step brought next to nothing: the link, not the connections, was the limit.
      allowed_ = previousAllowed_;
      settled_ = true;
      return;
    }
    if (rate < before * (1.0 + minimumGain_)) {
      // Only the connections that bring this rate at the rate a connection had before the step.
      const auto needed = static_cast<uint64_t>(std::ceil(rate / std::max(perConnectionBefore, 1.0)));
      allowed_ = std::clamp(needed, previousAllowed_, allowed_);
      settled_ = true;
      return;
    }
  }
  const double perConnection = rate / static_cast<double>(allowed_);
  const double capacity = this->capacity(rate, totals, elapsed);
  const auto connectionsFor = [&](double bytesPerSecond) {
    const double wanted = std::ceil(bytesPerSecond / std::max(perConnection, 1.0));
    return wanted >= static_cast<double>(limit_) ? limit_ : static_cast<uint64_t>(wanted);
  };
  const uint64_t target = connectionsFor(capacity);
  previousRate_.reset();
  // More connections pay only where the pipeline could take the minimum gain more. Until then
  // the next window measures again: a first window that a busy machine disturbed, or a link
  // that slows down later, can still take the step.
  const bool room = target > allowed_ && capacity >= rate * (1.0 + minimumGain_) && perConnection > 0;
  // A step needs two windows in a row that show room for it (one alone may have caught the
  // machine busy elsewhere, or the server slow to start), or one that shows clear room at a
  // steady rate.
  const bool clearRoom = room && capacity >= rate * kClearRoom && steady(now, totals);
  const bool step = room && (roomBefore_ || clearRoom);
  roomBefore_ = room;
  if (!step) {
    if (allowed_ >= limit_) {
      settled_ = true;
      return;
    }
    startWindow(now, totals);
    return;
  }
  roomBefore_ = false;
  previousRate_ = rate;
  previousAllowed_ = allowed_;
  // Clear room opens the connections for twice the capacity: a first window understates the
  // pipeline's pace (it starts cold), and a reader that takes the object in order waits for
  // the part in front of it unless the parts arrive well ahead of its pace. A few connections
  // too many cost memory; a second step costs its connections' round trips, while the reader
  // waits.
  allowed_ = clearRoom ? connectionsFor(capacity * 2) : target;
  windowOpen_ = false;
  stepTime_ = now;
}

// Counts the time up to `now`, then changes `counter` by one.
void ReceiversIdle::change(uint64_t& counter, bool up, Clock::time_point now) {
  if (allWaiting()) idle_ += now - since_;
  since_ = now;
  counter = up ? counter + 1 : counter - 1;
}

ReceiversIdle::Clock::duration ReceiversIdle::total(Clock::time_point now) const {
  return allWaiting() ? idle_ + (now - since_) : idle_;
}

size_t PartBuffer::gather(std::span<const uint8_t> bytes, Clock::time_point now) {
  const size_t n = std::min(bytes.size(), storage_.size() - held_);
  if (n == 0) return 0;
  if (held_ == 0) since_ = now;
  std::memcpy(storage_.data() + held_, bytes.data(), n);
  held_ += n;
  return n;
}

size_t partBufferSize(const RangedSettings& settings, uint64_t parts) {
  constexpr uint64_t kRecord = 16 * 1024;
  const uint64_t budget = static_cast<uint64_t>(std::max<int64_t>(settings.writeBuffer, 0));
  if (budget == 0) return 0;
  const uint64_t each = budget / std::max<uint64_t>(parts, 1) / kRecord * kRecord;
  return static_cast<size_t>(std::max(each, kRecord));
}

void SharedWriteBuffer::divide(uint64_t parts) {
  shareSize_ = partBufferSize(settings_, parts);
  free_.clear();
  if (shareSize_ == 0) return;
  // Past one record per part the block stays within the budget: further parts have no share.
  const auto budget = static_cast<size_t>(std::max<int64_t>(settings_.writeBuffer, 0));
  const size_t count = std::min(static_cast<size_t>(std::max<uint64_t>(parts, 1)), std::max<size_t>(budget / shareSize_, 1));
  const size_t needed = shareSize_ * count;
  if (needed > blockSize_) {
    block_ = std::make_unique_for_overwrite<uint8_t[]>(needed);
    blockSize_ = needed;
  }
  for (size_t i = count; i-- > 0;) free_.push_back(i * shareSize_);
}

std::span<uint8_t> SharedWriteBuffer::take() {
  if (free_.empty()) return {};
  const size_t first = free_.back();
  free_.pop_back();
  return {block_.get() + first, shareSize_};
}

void SharedWriteBuffer::giveBack(std::span<uint8_t> share) {
  if (share.empty() || share.size() != shareSize_) return;  // a share of an earlier division
  free_.push_back(static_cast<size_t>(share.data() - block_.get()));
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
