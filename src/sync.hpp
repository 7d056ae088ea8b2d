#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "checksum.hpp"
#include "error.hpp"
#include "install.hpp"
#include "lock.hpp"

namespace corvath {

class HttpClient;

struct SyncSettings {
  LockSettings lock;
  RetrySettings retry;
};

// Brings one artifact at `dest` into line with the release store: under the artifact's lock,
// leaves an up-to-date file alone and otherwise downloads it, the compressed copy first.
Status ensure(HttpClient& http, const std::string& url, const std::string& dest,
              const SyncSettings& settings = {});

// Whether the file at `dest` matches the remote ETag and length, or, where neither a sidecar nor
// an MD5-form ETag can tell, the remote full-object checksum of the same bytes. Never fails: any
// problem reading local state counts as "not up to date".
bool upToDate(const std::string& dest, const std::string& etag, int64_t size,
              const ReportedChecksum& checksum = {});

}  // namespace corvath
