#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "checksum.hpp"
#include "dest_dir.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "install.hpp"
#include "lock.hpp"
#include "ranged_transfer.hpp"

namespace corvath {

class DownloadCache;
class HttpClient;

struct SyncSettings {
  LockSettings lock;
  RetrySettings retry;
  // Verified artifacts shared between destinations; none when null.
  DownloadCache* cache = nullptr;
  // The run's use of ranges, which the public way's driver holds for all its artifacts; when
  // null, each ensure() has its own with the default settings.
  RangePolicy* ranges = nullptr;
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
// The same in `dir`, the directory of `dest` already opened.
bool upToDate(const DestDir& dir, const std::string& dest, const std::string& etag, int64_t size,
              const ReportedChecksum& checksum = {});

// A sidecar holds one ETag, which can be no longer than a response header; readers take this
// much more for white space around it. A larger file is not read: it counts as differing.
inline constexpr size_t kSidecarReadLimit = kMaxResponseHeaderBytes + (size_t{64} << 10);

}  // namespace corvath
