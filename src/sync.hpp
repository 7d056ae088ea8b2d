#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "error.hpp"
#include "install.hpp"
#include "lock.hpp"
#include "ranged_transfer.hpp"

namespace corvath {

class HttpClient;

struct SyncSettings {
  LockSettings lock;
  RetrySettings retry;
  RangedSettings ranged = rangedSettingsFromEnvironment();
};

// Brings one artifact at `dest` into line with the release store: under the artifact's lock,
// leaves an up-to-date file alone and otherwise downloads it, the compressed copy first.
Status ensure(HttpClient& http, const std::string& url, const std::string& dest,
              const SyncSettings& settings = {});

// Whether the file at `dest` matches the remote ETag and length. Never fails: any problem
// reading local state counts as "not up to date".
bool upToDate(const std::string& dest, const std::string& etag, int64_t size);

}  // namespace corvath
