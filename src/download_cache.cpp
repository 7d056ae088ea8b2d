#include "download_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>
#include <utility>

#include "digest.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "platform/directory.hpp"
#include "platform/interrupts.hpp"
#include "platform/random.hpp"
#include "release.hpp"
#include "temp_file.hpp"

namespace corvath {

namespace {

constexpr const char* kLayoutDir = "v1";
constexpr const char* kDataName = "data";
constexpr const char* kMetaName = "meta.json";
constexpr std::string_view kBuildingPrefix = ".tmp-";
constexpr std::string_view kRemovingPrefix = ".trash-";
constexpr uint64_t kMetaLimit = 64 << 10;
// Every open in the cache that could meet a FIFO is non-blocking: a FIFO planted there must not
// hang the run while it holds the destination's lock. Whatever is opened is then checked to be
// what it should be.
FileHandle openDirAt(const FileHandle& parent, const std::string& name) {
  Result<FileHandle> dir = platform::openSubdirectory(parent, name, name);
  return dir ? std::move(*dir) : FileHandle();
}

FileHandle openFileAt(const FileHandle& dir, const std::string& name) {
  Result<FileHandle> file = platform::openRegularForReading(dir, name, name);
  return file ? std::move(*file) : FileHandle();
}

bool isWorkName(std::string_view name) {
  return name.starts_with(kBuildingPrefix) || name.starts_with(kRemovingPrefix);
}

std::string freshName(std::string_view prefix) {
  return std::string(prefix) + std::to_string(platform::randomNumber());
}

// Removes an entry's folder (or whatever stands under `name`) without following links. Entries
// hold plain files only.
void removeTree(const FileHandle& parent, const std::string& name) {
  FileHandle dir = openDirAt(parent, name);
  if (!dir) {
    (void)platform::removeFile(parent, name);
    return;
  }
  for (const std::string& child : platform::listNames(dir)) (void)platform::removeFile(dir, child);
  (void)platform::removeEmptyDirectory(parent, name);
}

// Takes an entry out of sight in one step, then deletes it.
void removeEntryAt(const FileHandle& parent, const std::string& name) {
  std::string away = freshName(kRemovingPrefix);
  if (!platform::renameAt(parent, name, parent, away)) return;
  removeTree(parent, away);
}

std::string utcTime(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> time(at - day);
  char text[32] = "";
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string metaToJson(const CacheEntryMeta& meta) {
  nlohmann::json doc = {{"url", meta.url}, {"etag", meta.etag},     {"size", meta.size},
                        {"md5", meta.md5}, {"crc64nvme", meta.crc64nvme}, {"cached_at", meta.cachedAt}};
  if (meta.checksum) doc["checksum"] = *meta.checksum;
  return doc.dump();
}

std::optional<CacheEntryMeta> metaFromJson(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> const std::string* {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto number_of = [&](const char* key) -> std::optional<int64_t> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  const std::string* url = text_of("url");
  const std::string* etag = text_of("etag");
  const std::string* md5 = text_of("md5");
  const std::string* crc64nvme = text_of("crc64nvme");
  std::optional<int64_t> size = number_of("size");
  std::optional<int64_t> cachedAt = number_of("cached_at");
  if (!url || !etag || !md5 || !crc64nvme || !size || *size < 0 || !cachedAt) return std::nullopt;
  CacheEntryMeta meta{*url, *etag, std::nullopt, *size, *md5, *crc64nvme, *cachedAt};
  if (const std::string* checksum = text_of("checksum")) meta.checksum = *checksum;
  return meta;
}

struct CopiedBytes {
  int64_t size = 0;
  FileFingerprint digests;
};

// Copies `in` into `out` while a helper thread digests `in`, so that the digest costs no time
// beyond the copy's. Only for a source nobody else can change: the digest is of the source,
// not of the copy.
Result<CopiedBytes> copyDigestingSource(const FileHandle& in, const std::string& inPath, const FileHandle& out,
                                        const std::string& outPath, WithMd5 withMd5) {
  std::optional<Result<FileFingerprint>> digests;
  Result<uint64_t> copied = Error("copy not run");
  {
    std::jthread digester([&] { digests.emplace(fileFingerprint(in, inPath, withMd5)); });
    copied = platform::copyWholeFile(in, out, outPath);
  }
  if (!copied) return copied.error();
  if (!*digests) return digests->error();
  return CopiedBytes{static_cast<int64_t>(*copied), std::move(**digests)};
}

// Copies `in` into `out`, then digests what arrived in `out`: for a source others could change.
Result<CopiedBytes> copyThenDigestCopy(const FileHandle& in, const FileHandle& out, const std::string& outPath) {
  Result<uint64_t> copied = platform::copyWholeFile(in, out, outPath);
  if (!copied) return copied.error();
  Result<FileFingerprint> digests = fileFingerprint(out, outPath, WithMd5::Yes);
  if (!digests) return digests.error();
  return CopiedBytes{static_cast<int64_t>(*copied), std::move(*digests)};
}

// Removes the entry being built if the run is interrupted: its folder and the files in it.
class BuildingOnInterrupt {
 public:
  void add(const FileHandle& dir, const std::string& name, const FileHandle& file) {
    if (Result<FileInfo> info = platform::info(file, name)) entries_.emplace_back(dir, name, info->identity);
  }
  // Creates a file in the folder and registers it in one step: an interrupt in between would
  // leave the file, and with it the folder, behind.
  Result<FileHandle> create(const FileHandle& dir, const std::string& name, const std::string& path) {
    InterruptsBlocked creating;
    Result<FileHandle> created = platform::createExclusive(dir, name, {0644}, platform::Access::Write, path);
    if (created) add(dir, name, *created);
    return created;
  }
  void clear() { entries_.clear(); }

 private:
  std::vector<InterruptCleanupEntry> entries_;
};

void logUsingCached(const std::string& name, const std::string& etag) {
  logLine("using cached " + name + " (ETag " + quote(etag) + ")");
}

void logInstalledOffline(const std::string& name, const CacheEntryMeta& meta) {
  logWarning("store unreachable; installed cached " + name + " (ETag " + quote(meta.etag) +
             ", cached " + utcTime(meta.cachedAt) + ")");
}

void logDamaged(const std::string& name, const Error& why) {
  logWarning("removed damaged cache entry for " + name + ": " + why.message());
}

void logUntrusted(const std::string& name) {
  logNote("not using the cache entry for " + name +
          ": it is not owned by this user or others can write to it");
}

void logInstallFailed(const std::string& name, const Error& why) {
  logWarning("could not install " + name + " from the download cache: " + why.message());
}

void logUnwritable(const std::string& root, const Error& why) {
  logWarning("could not write to the download cache " + root + ": " + why.message());
}

}  // namespace

std::string cacheKeyName(const std::string& key) { return sha256Hex(key); }

struct DownloadCache::Candidate {
  const FileHandle* urlDir = nullptr;  // not owned
  std::string name;
  std::string dataPath;
  FileHandle dir;
  FileHandle meta;
  FileHandle data;
  FileInfo dataInfo;
  CacheEntryMeta record;
  bool trusted = false;

  // Lets go of the entry's files and folder, before it is removed: some systems (Windows) keep
  // a folder while files in it are open.
  void close() {
    data.reset();
    meta.reset();
    dir.reset();
  }
};

Result<DownloadCache> DownloadCache::open(const std::string& root, CacheSettings settings) {
  if (Status made = makeDirectories(root, 0755); !made) return made.error();
  Result<FileHandle> top = platform::openDirectory(root, root);
  if (!top) return top.error();
  std::string layoutPath = joinPath(root, kLayoutDir);
  if (Status made = platform::makeDirectory(*top, kLayoutDir, {0755}, layoutPath);
      !made && !made.error().holds(ErrorKind::AlreadyExists)) {
    return made.error();
  }
  Result<FileHandle> entries = platform::openSubdirectory(*top, kLayoutDir, layoutPath);
  if (!entries) return entries.error();
  return DownloadCache(root, std::move(*entries), settings);
}

// Opens an entry's files without following links. nullopt when the entry is absent, half
// removed or unreadable to this user; an entry whose record cannot be read comes back with a
// record size of -1, which keeps it out of use and has the caller remove it.
std::optional<DownloadCache::Candidate> DownloadCache::openEntry(const FileHandle& urlDir, const std::string& urlName,
                                                                const std::string& name) {
  Candidate entry;
  entry.dataPath = joinPath(joinPath(joinPath(joinPath(root_, kLayoutDir), urlName), name), kDataName);
  entry.urlDir = &urlDir;
  entry.name = name;
  entry.dir = openDirAt(urlDir, name);
  if (!entry.dir) return std::nullopt;
  entry.meta = openFileAt(entry.dir, kMetaName);
  entry.data = openFileAt(entry.dir, kDataName);
  if (!entry.meta || !entry.data) return std::nullopt;
  Result<FileInfo> dirInfo = platform::info(entry.dir, name);
  Result<FileInfo> metaInfo = platform::info(entry.meta, kMetaName);
  Result<FileInfo> dataInfo = platform::info(entry.data, kDataName);
  if (!dirInfo || !metaInfo || !dataInfo) return std::nullopt;
  entry.dataInfo = *dataInfo;
  if (!metaInfo->regular() || !dataInfo->regular() || metaInfo->size > kMetaLimit) return std::nullopt;
  std::string text(static_cast<size_t>(metaInfo->size), '\0');
  Result<size_t> read =
      platform::readAt(entry.meta, {reinterpret_cast<uint8_t*>(text.data()), text.size()}, 0, kMetaName);
  if (!read || *read != text.size()) return std::nullopt;
  std::optional<CacheEntryMeta> record = metaFromJson(text);
  if (!record) {
    // Unreadable records are kept out of use; marked so that callers remove them.
    entry.record.size = -1;
  } else {
    entry.record = std::move(*record);
  }
  // Files this process may rely on: its own, and nobody else can change them.
  entry.trusted = dirInfo->privateToUser && metaInfo->privateToUser && dataInfo->privateToUser;
  return entry;
}

DownloadCache::Installed DownloadCache::installCandidate(Candidate& entry, const Destination& target,
                                                         const StoreDigests& storeDigests, int64_t storeLength,
                                                         const PinDigestUse& pin) {
  const PinnedArtifact* pinned = pin.expected;
  // A pin vouches for an entry whoever wrote it.
  if (!entry.trusted && !storeDigests.any() && pinned == nullptr) {
    logUntrusted(target.name);
    return Installed::No;
  }
  const CacheEntryMeta& record = entry.record;
  if (record.size < 0) {
    logDamaged(target.name, Error("its record cannot be read"));
    return Installed::Damaged;
  }
  const auto held = static_cast<int64_t>(entry.dataInfo.size);
  if (held != record.size) {
    logDamaged(target.name, Error("it holds " + std::to_string(held) + " bytes, " + std::to_string(record.size) +
                                  " recorded"));
    return Installed::Damaged;
  }
  // Refused before anything is copied: a planted entry may be of any size.
  if (storeLength >= 0 && held != storeLength) {
    logDamaged(target.name, Error("it holds " + std::to_string(held) + " bytes, the store's copy has " +
                                  std::to_string(storeLength)));
    return Installed::Damaged;
  }
  if (pinned != nullptr && static_cast<uint64_t>(held) != pinned->size) {
    logInstallFailed(target.name, verifyAgainstPin(target.name, *pinned, pinned->sha256, held).error());
    return Installed::No;
  }

  Result<TempFile> temp = createInstallTemp(target);
  if (!temp) {
    logInstallFailed(target.name, temp.error());
    return Installed::No;
  }
  // A trusted entry cannot change under us, so it is digested while it is copied; any other is
  // digested where it was copied to.
  Result<CopiedBytes> copied =
      entry.trusted ? copyDigestingSource(entry.data, entry.dataPath, temp->file(), temp->path(), WithMd5::No)
                    : copyThenDigestCopy(entry.data, temp->file(), temp->path());
  if (!copied) {
    logInstallFailed(target.name, copied.error());
    return Installed::No;
  }
  // The checksum that vouches for an entry others could write is of the bytes that landed in the copy.
  Result<std::vector<uint8_t>> copyChecksum = std::vector<uint8_t>();
  if (!entry.trusted && storeDigests.checksum) {
    copyChecksum = fileChecksum(temp->file(), temp->path(), storeDigests.checksum->algorithm);
    if (!copyChecksum) {
      logInstallFailed(target.name, copyChecksum.error());
      return Installed::No;
    }
  }
  // The pin's hash is of the bytes that landed in the copy, read once.
  Result<ContentDigests> pinDigests = ContentDigests();
  if (pin.wanted()) {
    pinDigests = filePinDigest(temp->file(), temp->path());
    if (!pinDigests) {
      logInstallFailed(target.name, pinDigests.error());
      return Installed::No;
    }
  }
  std::optional<Error> damage;
  Status installed = installTemp(*temp, target, record.etag, [&]() -> Status {
    const FileFingerprint& got = copied->digests;
    if (copied->size != record.size || got.crc64nvme != record.crc64nvme) {
      damage = Error("its bytes have CRC64NVME " + got.crc64nvme + ", " + record.crc64nvme + " recorded");
    } else if (pinned != nullptr) {
      return verifyAgainstPin(target.name, *pinned, pinDigests->sha256Hex.value_or(""), pinDigests->size);
    } else if (entry.trusted) {
      return {};
    } else if (storeDigests.md5ETag && (got.md5 != record.md5 || !digestMatchesETag(got.md5, *storeDigests.md5ETag))) {
      damage = Error("its bytes have MD5 " + got.md5 + ", the store's ETag is " + *storeDigests.md5ETag);
    } else if (storeDigests.checksum && *copyChecksum != storeDigests.checksum->value) {
      damage = Error("its bytes have " + std::string(checksumName(storeDigests.checksum->algorithm)) + " " +
                     base64Encode(*copyChecksum) + ", the store's checksum is " + storeDigests.checksum->encoded);
    }
    if (damage) return *damage;
    return {};
  }, nullptr, pinned);
  if (damage) {
    logDamaged(target.name, *damage);
    return Installed::Damaged;
  }
  if (!installed) {
    logInstallFailed(target.name, installed.error());
    return Installed::No;
  }
  if (pin.measured != nullptr) *pin.measured = PinnedArtifact{pinDigests->sha256Hex.value_or(""), pinDigests->size};
  // The record's modification time is the entry's last use, which keeps it from expiring.
  if (entry.trusted) platform::touch(entry.meta);
  return Installed::Yes;
}

bool DownloadCache::installFromEntry(const std::string& url, const RemoteMeta& offered, Copy copy,
                                     const Destination& target, const PinDigestUse& pin) {
  const std::string& etag = offered.etag;
  if (etag.empty()) return false;
  const std::string urlName = cacheKeyName(url);
  FileHandle urlDir = openDirAt(entries_, urlName);
  if (!urlDir) return false;
  std::optional<Candidate> entry = openEntry(urlDir, urlName, cacheKeyName(etag));
  if (!entry) return false;
  if (entry->record.size >= 0 && (entry->record.url != url || entry->record.etag != etag)) {
    entry->record.size = -1;  // filed under another key: not to be trusted for this one
  }
  // A raw copy's MD5-form ETag and its full-object SHA-256 or SHA-1 are digests of the artifact
  // itself that nobody can match at will, so they can vouch for an entry that someone else could
  // have written. A .gz copy's are of its compressed bytes, which the entry does not hold; and
  // its length is of those bytes too.
  StoreDigests storeDigests;
  int64_t storeLength = -1;
  if (copy == Copy::Raw) {
    if (isMD5FormETag(etag)) storeDigests.md5ETag = etag;
    if (ReportedChecksum strong = offered.strongChecksum; strong.fullObject()) {
      storeDigests.checksum = strong.checksum;
    }
    storeLength = offered.contentLength;
  }
  switch (installCandidate(*entry, target, storeDigests, storeLength, pin)) {
    case Installed::Yes:
      logUsingCached(target.name, etag);
      logSaved(target);
      return true;
    case Installed::Damaged:
      entry->close();
      removeEntryAt(urlDir, entry->name);
      return false;
    case Installed::No:
      return false;
  }
  return false;
}

bool DownloadCache::installNewest(const std::vector<std::string>& urls, const Destination& target,
                                  const PinDigestUse& pin) {
  std::vector<FileHandle> urlDirs;
  std::vector<Candidate> candidates;
  for (const std::string& url : urls) {
    const std::string urlName = cacheKeyName(url);
    FileHandle urlDir = openDirAt(entries_, urlName);
    if (!urlDir) continue;
    for (const std::string& name : platform::listNames(urlDir)) {
      if (isWorkName(name)) continue;
      std::optional<Candidate> entry = openEntry(urlDir, urlName, name);
      // Without a response only a pin can vouch for an entry: otherwise only trusted ones are
      // candidates.
      if (entry && (entry->trusted || pin.expected != nullptr) && entry->record.size >= 0 && entry->record.url == url &&
          cacheKeyName(entry->record.etag) == name) {
        candidates.push_back(std::move(*entry));
      }
    }
    urlDirs.push_back(std::move(urlDir));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.record.cachedAt > b.record.cachedAt; });
  for (Candidate& entry : candidates) {
    switch (installCandidate(entry, target, StoreDigests{}, -1, pin)) {
      case Installed::Yes:
        logInstalledOffline(target.name, entry.record);
        return true;
      case Installed::Damaged:
        entry.close();
        removeEntryAt(*entry.urlDir, entry.name);
        break;
      case Installed::No:
        break;
    }
  }
  return false;
}

void DownloadCache::insert(const std::string& url, const std::string& etag, const FileHandle& artifact,
                           const Destination& target, const ReportedChecksum& reported) {
  if (etag.empty()) return;  // nothing to key the entry by
  Status inserted = insertEntry(url, etag, artifact, target, reported);
  if (!inserted && !warnedWrite_) {
    warnedWrite_ = true;
    logUnwritable(root_, inserted.error());
  }
}

Status DownloadCache::insertEntry(const std::string& url, const std::string& etag, const FileHandle& artifact,
                                  const Destination& target, const ReportedChecksum& reported) {
  if (!artifact) return Error::fromErrno("open", target.path, EBADF);

  const std::string urlName = cacheKeyName(url);
  const std::string entryName = cacheKeyName(etag);
  const std::string urlPath = joinPath(joinPath(root_, kLayoutDir), urlName);

  // The URL's folder may be removed by another process's clean-up between our creating it and
  // building in it; then it is made again.
  FileHandle urlDir;
  std::string building;
  // Interrupts wait from the making of the entry's folder until its clean-up is registered.
  std::optional<InterruptsBlocked> makingFolder;
  makingFolder.emplace();
  for (int tries = 0; tries < 3 && building.empty(); ++tries) {
    if (Status made = platform::makeDirectory(entries_, urlName, {0755}, urlPath);
        !made && !made.error().holds(ErrorKind::AlreadyExists)) {
      return made.error();
    }
    Result<FileHandle> opened = platform::openSubdirectory(entries_, urlName, urlPath);
    if (!opened) return opened.error();
    urlDir = std::move(*opened);
    for (int draw = 0; draw < 100; ++draw) {
      std::string name = freshName(kBuildingPrefix);
      Status made = platform::makeDirectory(urlDir, name, {0755}, joinPath(urlPath, name));
      if (made) {
        building = name;
        break;
      }
      if (made.error().holds(ErrorKind::NotFound)) break;
      if (!made.error().holds(ErrorKind::AlreadyExists)) return made.error();
    }
  }
  if (building.empty()) return Error::fromErrno("mkdir", joinPath(urlPath, std::string(kBuildingPrefix) + "*"), EEXIST);

  // Removes the half-built entry on every way out but the final rename.
  struct Building {
    const FileHandle& parent;
    std::string name;
    ~Building() {
      if (!name.empty()) removeTree(parent, name);
    }
  } guard{urlDir, building};

  const std::string buildPath = joinPath(urlPath, building);
  Result<FileHandle> openedBuild = platform::openSubdirectory(urlDir, building, buildPath);
  if (!openedBuild) return openedBuild.error();
  const FileHandle buildDir = std::move(*openedBuild);
  // An interrupt removes the files first, then the folder. Declared after the handles it
  // names, so that it is disarmed before they close.
  BuildingOnInterrupt onInterrupt;
  onInterrupt.add(urlDir, building, buildDir);
  makingFolder.reset();

  const std::string dataPath = joinPath(buildPath, kDataName);
  Result<FileHandle> createdData = onInterrupt.create(buildDir, kDataName, dataPath);
  if (!createdData) return createdData.error();
  FileHandle data = std::move(*createdData);
  // `artifact` is the very file this process verified and installed, under its lock: it is
  // digested while it is copied. Its name is never looked up again, since whoever can write the
  // destination's folder could have put other bytes there since.
  Result<CopiedBytes> copied = copyDigestingSource(artifact, target.path, data, dataPath, WithMd5::Yes);
  if (!copied) return copied.error();
  if (Status closed = data.closeChecked(dataPath); !closed) return closed;

  CacheEntryMeta record{url,          etag, std::nullopt, copied->size, copied->digests.md5, copied->digests.crc64nvme,
                        static_cast<int64_t>(std::time(nullptr))};
  if (reported.fullObject()) {
    record.checksum = std::string(checksumName(reported.checksum.algorithm)) + " " + reported.checksum.encoded;
  }
  const std::string metaPath = joinPath(buildPath, kMetaName);
  Result<FileHandle> createdMeta = onInterrupt.create(buildDir, kMetaName, metaPath);
  if (!createdMeta) return createdMeta.error();
  FileHandle meta = std::move(*createdMeta);
  if (Status written = platform::writeAll(meta, metaToJson(record), metaPath); !written) return written;
  if (Status closed = meta.closeChecked(metaPath); !closed) return closed;

  for (int tries = 0; tries < 2; ++tries) {
    InterruptsBlocked renaming;  // the files named in the folder become the entry's in this step
    Status renamed = platform::renameAt(urlDir, building, urlDir, entryName);
    if (renamed) {
      onInterrupt.clear();
      guard.name.clear();
      break;
    }
    if (!renamed.error().holds(ErrorKind::AlreadyExists)) {
      return Error("rename " + joinPath(urlPath, entryName) + ": " + renamed.error().message());
    }
    // Another process filed the same artifact first. A sound entry of our own is kept; anything
    // else under that name makes way for ours.
    if (std::optional<Candidate> existing = openEntry(urlDir, urlName, entryName);
        existing && existing->trusted && existing->record.url == url && existing->record.etag == etag &&
        existing->record.crc64nvme == record.crc64nvme && existing->record.size == record.size) {
      break;
    }
    removeEntryAt(urlDir, entryName);
  }

  // Older entries of this URL are superseded by this one.
  for (const std::string& name : platform::listNames(urlDir)) {
    if (name == entryName || isWorkName(name)) continue;
    std::optional<Candidate> other = openEntry(urlDir, urlName, name);
    if (other && other->record.size >= 0 && other->record.cachedAt > record.cachedAt) continue;
    other.reset();
    removeEntryAt(urlDir, name);
  }
  removeExpired();
  return {};
}

void DownloadCache::removeExpired() {
  for (const std::string& urlName : platform::listNames(entries_)) {
    FileHandle urlDir = openDirAt(entries_, urlName);
    if (!urlDir) continue;
    for (const std::string& name : platform::listNames(urlDir)) {
      Result<FileInfo> info = platform::infoAt(urlDir, name, name);
      if (!info) continue;
      if (isWorkName(name)) {
        if (ageOf(*info) > settings_.abandonedLimit) removeTree(urlDir, name);
        continue;
      }
      // The record's modification time is the entry's last use.
      FileHandle entryDir = openDirAt(urlDir, name);
      Result<FileInfo> meta = entryDir ? platform::infoAt(entryDir, kMetaName, kMetaName) : Result<FileInfo>(Error(""));
      entryDir.reset();
      if (ageOf(meta ? *meta : *info) > settings_.unusedLimit) removeEntryAt(urlDir, name);
    }
    // Fails while anything is left in it.
    (void)platform::removeEmptyDirectory(entries_, urlName);
  }
}

std::optional<DownloadCache> openConfiguredCache(const std::string& root, const CacheSettings& settings) {
  if (root.empty()) return std::nullopt;
  Result<DownloadCache> cache = DownloadCache::open(root, settings);
  if (!cache) {
    logUnwritable(root, cache.error());
    return std::nullopt;
  }
  return std::move(*cache);
}

}  // namespace corvath
