#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "checksum.hpp"
#include "destination.hpp"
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
  // The artifact's pin: only bytes with its SHA-256 and size are installed or kept; none when null.
  const PinnedArtifact* pin = nullptr;
  // Receives the SHA-256 and size of the bytes this call installs, digested in the same pass as
  // the other checks; left as it is when the artifact in place is kept. None when null.
  std::optional<PinnedArtifact>* measured = nullptr;
};

// Brings one artifact at `dest` into line with the release store: under the artifact's lock,
// leaves an up-to-date file alone and otherwise downloads it, the compressed copy first. When
// the store has neither copy (404 or 403 to both), the error is of kind NotPublished.
Status ensure(HttpClient& http, const std::string& url, const std::string& dest,
              const SyncSettings& settings = {});

// Why the up-to-date check decided as it did.
enum class UpToDateReason {
  NoRemoteETag,         // nothing to compare with: never up to date
  NotARegularFile,      // a directory or a link stands at the name
  SidecarTooLarge,      // larger than any sidecar the tool writes
  SidecarMatches,       // a readable sidecar alone decides
  SidecarDiffers,
  MD5Matches,           // no sidecar; the file's MD5 against an MD5-form ETag
  MD5Differs,
  ChecksumMatches,      // no sidecar, no MD5: the file's checksum against the one the store reported
  ChecksumDiffers,
  ChecksumMalformed,    // a garbled checksum proves nothing either way
  SizeMatches,          // nothing else to go by: the sizes
  SizeDiffers,
};

// What the up-to-date check decided, why, and the line the caller logs for it, if any.
struct UpToDateDecision {
  bool upToDate = false;
  UpToDateReason reason = UpToDateReason::NoRemoteETag;
  std::optional<std::string> line;
};

// Whether the artifact at `target` matches the remote ETag and length, or, where neither a
// sidecar nor an MD5-form ETag can tell, the remote full-object checksum of the same bytes.
// Never fails: any problem reading local state counts as "not up to date".
UpToDateDecision upToDate(const Destination& target, const std::string& etag, int64_t size,
                          const ReportedChecksum& checksum = {});

}  // namespace corvath
