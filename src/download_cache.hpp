#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checksum.hpp"
#include "error.hpp"
#include "install.hpp"
#include "platform/file_handle.hpp"

namespace corvath {

struct CacheSettings {
  // An entry that no install has used for this long is removed when any entry is inserted.
  std::chrono::seconds unusedLimit{std::chrono::hours(24 * 30)};
  // A half-written entry left by a killed process is removed once it is this old.
  std::chrono::seconds abandonedLimit{std::chrono::hours(24)};
};

// What an entry records about the artifact it holds.
struct CacheEntryMeta {
  std::string url;   // object URL of the copy the artifact came from
  std::string etag;  // that copy's ETag
  std::optional<std::string> checksum;  // full-object checksum of that copy, when the store gave one
  int64_t size = 0;                     // the artifact's size in bytes (decompressed for a .gz copy)
  std::string md5;                      // the artifact's own MD5, lowercase hex
  std::string crc64nvme;                // and its CRC64NVME, which checks the entry before use
  int64_t cachedAt = 0;                 // seconds since the epoch at insertion
};

// A directory of verified artifacts shared by every destination, and by several processes and
// users at once. Entries are keyed by object URL and ETag:
//   <root>/v1/<sha256 of the URL>/<sha256 of the ETag>/{data,meta.json}
// Every entry is built under a temporary name and renamed into place, and removed by renaming it
// away first, so a reader sees an entry whole or not at all. Nothing inside the root is reached
// through a symbolic link, nor anything that is not a directory or a regular file, and every open
// is non-blocking. An entry not owned by the running user, or writable by its group or by others,
// is used only when its bytes match the current response's MD5-form ETag or SHA-256 or SHA-1.
struct RemoteMeta;

class DownloadCache {
 public:
  // Opens the cache at `root`, creating it with its parents (mode 0755).
  static Result<DownloadCache> open(const std::string& root, CacheSettings settings = {});

  // Installs the artifact at `target` from the entry for (url, ETag of `offered`), the copy the
  // store offers now (its HEAD), through install's own steps in the held directory: temporary
  // file, checks, mode, rename and sidecar. True when it did;
  // false when there is no usable entry or the install failed, and the caller downloads as it
  // would without a cache. An entry whose bytes do not match its record, or (for a raw copy)
  // whose size is not the HEAD's length, is removed. For a raw copy, a full-object SHA-256 or
  // SHA-1 the store reports can vouch for an entry that others could have written, as an
  // MD5-form ETag can.
  // With `pin.expected`, an entry is used only when its bytes have the pinned size and SHA-256, and
  // then whoever could have written it; `pin.measured` receives them from the installed copy.
  bool installFromEntry(const std::string& url, const RemoteMeta& offered, Copy copy, const Destination& target,
                        const PinDigestUse& pin = {});

  // For a store that cannot be reached: installs the artifact at `target` from the newest
  // trusted entry of any of `urls`, whatever its ETag. True when it did.
  bool installNewest(const std::vector<std::string>& urls, const Destination& target,
                     const PinDigestUse& pin = {});

  // Records the artifact just installed at `target` from (url, etag), read from `artifact`, a
  // handle of the installed file itself (never its name, which others may have replaced),
  // with the full-object checksum the store reported for that copy if any, replacing older
  // entries of that URL and removing entries unused for too long. A failure is one warning for
  // the whole run; the install stands.
  void insert(const std::string& url, const std::string& etag, const FileHandle& artifact,
              const Destination& target, const ReportedChecksum& reported = {});

  const std::string& root() const { return root_; }

 private:
  DownloadCache(std::string root, FileHandle entries, CacheSettings settings)
      : root_(std::move(root)), entries_(std::move(entries)), settings_(settings) {}

  struct Candidate;
  Status insertEntry(const std::string& url, const std::string& etag, const FileHandle& artifact,
                     const Destination& target, const ReportedChecksum& reported);
  std::optional<Candidate> openEntry(const FileHandle& urlDir, const std::string& urlName, const std::string& name);
  enum class Installed { Yes, No, Damaged };
  // What the current response says the artifact's bytes are, for an entry others could write.
  struct StoreDigests {
    std::optional<std::string> md5ETag;
    std::optional<ObjectChecksum> checksum;
    bool any() const { return md5ETag || checksum; }
  };
  // `storeLength` is the length of the copy the store offers, -1 when unknown or of other bytes.
  Installed installCandidate(Candidate& entry, const Destination& target, const StoreDigests& storeDigests,
                             int64_t storeLength, const PinDigestUse& pin);
  void removeExpired();

  std::string root_;
  FileHandle entries_;  // <root>/v1
  CacheSettings settings_;
  bool warnedWrite_ = false;
};

// The cache at `root` (the value of CORVATH_CACHE_DIR); none when it is empty, or (after one
// warning) when it cannot be created.
std::optional<DownloadCache> openConfiguredCache(const std::string& root, const CacheSettings& settings = {});

// The file name of an entry or of a URL's folder: the SHA-256 of `key` in lowercase hex.
std::string cacheKeyName(const std::string& key);

}  // namespace corvath
