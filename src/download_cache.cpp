#include "download_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>
#include <utility>

#include "digest.hpp"
#include "http_client.hpp"
#include "interrupt_cleanup.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "release.hpp"
#include "temp_file.hpp"

namespace corvath {

namespace {

constexpr const char* kLayoutDir = "v1";
constexpr const char* kDataName = "data";
constexpr const char* kMetaName = "meta.json";
constexpr std::string_view kBuildingPrefix = ".tmp-";
constexpr std::string_view kRemovingPrefix = ".trash-";
constexpr off_t kMetaLimit = 64 << 10;
// What one copy_file_range call is asked for: the kernel copies it without a buffer of ours.
constexpr size_t kCopyRangeChunk = size_t{8} << 20;
// The buffer of a copy the kernel cannot make (between file systems): as large as the download's.
constexpr size_t kCopyBufferSize = size_t{512} << 10;

// Every open in the cache is non-blocking: a FIFO planted there must not hang the run while it
// holds the destination's lock. Whatever is opened is then checked to be what it should be.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

UniqueFd openDirAt(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags));
}

UniqueFd openFileAt(int dir, const char* name, int flags = O_RDONLY, mode_t mode = 0) {
  return UniqueFd(::openat(dir, name, flags | kOpenFlags, mode));
}

// Names in a directory, without "." and "..".
std::vector<std::string> listNames(int dir) {
  std::vector<std::string> names;
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (copy < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), ::closedir);
  if (!stream) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

bool isWorkName(std::string_view name) {
  return name.starts_with(kBuildingPrefix) || name.starts_with(kRemovingPrefix);
}

// A file this process may rely on: its own, and nobody else can change it.
bool trustedStat(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

std::string freshName(std::string_view prefix) { return std::string(prefix) + std::to_string(randomNameNumber()); }

// Removes an entry's folder (or whatever stands under `name`) without following links. Entries
// hold plain files only.
void removeTree(int parent, const std::string& name) {
  UniqueFd dir = openDirAt(parent, name);
  if (!dir) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  for (const std::string& child : listNames(dir.get())) ::unlinkat(dir.get(), child.c_str(), 0);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Takes an entry out of sight in one step, then deletes it.
void removeEntryAt(int parent, const std::string& name) {
  std::string away = freshName(kRemovingPrefix);
  if (::renameat(parent, name.c_str(), parent, away.c_str()) != 0) return;
  removeTree(parent, away);
}

std::chrono::seconds ageOf(const struct stat& st) {
  return std::chrono::seconds(std::time(nullptr) - st.st_mtim.tv_sec);
}

std::string utcTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "";
  if (::gmtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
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

// Writes `bytes` at `offset` of `fd`.
Status writeAllAt(int fd, std::string_view bytes, off_t offset, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::fromErrno("write", path, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Copies all of `in` from its start into `out` from its start in the kernel, which clones the
// extents on file systems that can; falls back to reading and writing where the kernel cannot
// copy between the two files. Neither file's offset is used or moved. Gives back the number of
// bytes copied.
Result<int64_t> copyFile(int in, int out, const std::string& outPath) {
  off_t inOffset = 0;
  off_t outOffset = 0;
  std::unique_ptr<char[]> buffer;
  for (;;) {
    ssize_t n = 0;
    if (!buffer) {
      n = ::copy_file_range(in, &inOffset, out, &outOffset, kCopyRangeChunk, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
        continue;
      }
    } else {
      n = ::pread(in, buffer.get(), kCopyBufferSize, inOffset);
      if (n > 0) {
        if (Status written = writeAllAt(out, {buffer.get(), static_cast<size_t>(n)}, outOffset, outPath);
            !written) {
          return written.error();
        }
        inOffset += n;
        outOffset += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("copy into", outPath, errno);
    }
    if (n == 0) return static_cast<int64_t>(inOffset);
  }
}

struct CopiedBytes {
  int64_t size = 0;
  FileDigests digests;
};

// Copies `in` into `out` while a helper thread digests `in`, so that the digest costs no time
// beyond the copy's. Only for a source nobody else can change: the digest is of the source,
// not of the copy.
Result<CopiedBytes> copyDigestingSource(int in, const std::string& inPath, int out, const std::string& outPath,
                                        WithMd5 withMd5) {
  std::optional<Result<FileDigests>> digests;
  Result<int64_t> copied = Error("copy not run");
  {
    std::jthread digester([&] { digests.emplace(fileDigests(in, inPath, withMd5)); });
    copied = copyFile(in, out, outPath);
  }
  if (!copied) return copied.error();
  if (!*digests) return digests->error();
  return CopiedBytes{*copied, std::move(**digests)};
}

// Copies `in` into `out`, then digests what arrived in `out`: for a source others could change.
Result<CopiedBytes> copyThenDigestCopy(int in, int out, const std::string& outPath) {
  Result<int64_t> copied = copyFile(in, out, outPath);
  if (!copied) return copied.error();
  Result<FileDigests> digests = fileDigests(out, outPath, WithMd5::Yes);
  if (!digests) return digests.error();
  return CopiedBytes{*copied, std::move(*digests)};
}

// Removes the entry being built if the run is interrupted: its folder and the files in it.
class BuildingOnInterrupt {
 public:
  void add(int dir, const std::string& name, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) entries_.emplace_back(dir, name, st.st_dev, st.st_ino);
  }
  void clear() { entries_.clear(); }

 private:
  std::vector<InterruptCleanupEntry> entries_;
};

void logUsingCached(const std::string& dest, const std::string& etag) {
  logLine("using cached " + baseName(dest) + " (ETag " + quote(etag) + ")");
}

void logInstalledOffline(const std::string& dest, const CacheEntryMeta& meta) {
  logWarning("store unreachable; installed cached " + baseName(dest) + " (ETag " + quote(meta.etag) +
             ", cached " + utcTime(meta.cachedAt) + ")");
}

void logDamaged(const std::string& dest, const Error& why) {
  logWarning("removed damaged cache entry for " + baseName(dest) + ": " + why.message());
}

void logUntrusted(const std::string& dest) {
  logNote("not using the cache entry for " + baseName(dest) +
          ": it is not owned by this user or others can write to it");
}

void logInstallFailed(const std::string& dest, const Error& why) {
  logWarning("could not install " + baseName(dest) + " from the download cache: " + why.message());
}

void logUnwritable(const std::string& root, const Error& why) {
  logWarning("could not write to the download cache " + root + ": " + why.message());
}

}  // namespace

std::string cacheKeyName(const std::string& key) { return sha256Hex(key); }

struct DownloadCache::Candidate {
  int urlDir = -1;  // not owned
  std::string name;
  std::string dataPath;
  UniqueFd dir;
  UniqueFd meta;
  UniqueFd data;
  struct stat dataStat {};
  CacheEntryMeta record;
  bool trusted = false;
};

Result<DownloadCache> DownloadCache::open(const std::string& root, CacheSettings settings) {
  if (Status made = makeDirectories(root, 0755); !made) return made.error();
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!top) return Error::fromErrno("open", root, errno);
  std::string layoutPath = joinPath(root, kLayoutDir);
  if (::mkdirat(top.get(), kLayoutDir, 0755) != 0 && errno != EEXIST) {
    return Error::fromErrno("mkdir", layoutPath, errno);
  }
  UniqueFd entries = openDirAt(top.get(), kLayoutDir);
  if (!entries) return Error::fromErrno("open", layoutPath, errno);
  return DownloadCache(root, std::move(entries), settings);
}

// Opens an entry's files without following links. nullopt when the entry is absent, half
// removed or unreadable to this user; an error when it is there but broken.
std::optional<DownloadCache::Candidate> DownloadCache::openEntry(int urlDir, const std::string& urlName,
                                                                const std::string& name) {
  Candidate entry;
  entry.dataPath = joinPath(joinPath(joinPath(joinPath(root_, kLayoutDir), urlName), name), kDataName);
  entry.urlDir = urlDir;
  entry.name = name;
  entry.dir = openDirAt(urlDir, name);
  if (!entry.dir) return std::nullopt;
  entry.meta = openFileAt(entry.dir.get(), kMetaName);
  entry.data = openFileAt(entry.dir.get(), kDataName);
  if (!entry.meta || !entry.data) return std::nullopt;
  struct stat dirStat {}, metaStat {};
  if (::fstat(entry.dir.get(), &dirStat) != 0 || ::fstat(entry.meta.get(), &metaStat) != 0 ||
      ::fstat(entry.data.get(), &entry.dataStat) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG(metaStat.st_mode) || !S_ISREG(entry.dataStat.st_mode) || metaStat.st_size > kMetaLimit) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(metaStat.st_size), '\0');
  if (::pread(entry.meta.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  std::optional<CacheEntryMeta> record = metaFromJson(text);
  if (!record) {
    // Unreadable records are kept out of use; marked so that callers remove them.
    entry.record.size = -1;
  } else {
    entry.record = std::move(*record);
  }
  entry.trusted = trustedStat(dirStat) && trustedStat(metaStat) && trustedStat(entry.dataStat);
  return entry;
}

DownloadCache::Installed DownloadCache::installCandidate(Candidate& entry, const std::string& dest,
                                                         const Voucher& voucher, int64_t storeLength) {
  if (!entry.trusted && !voucher.any()) {
    logUntrusted(dest);
    return Installed::No;
  }
  const CacheEntryMeta& record = entry.record;
  if (record.size < 0) {
    logDamaged(dest, Error("its record cannot be read"));
    return Installed::Damaged;
  }
  if (entry.dataStat.st_size != record.size) {
    logDamaged(dest, Error("it holds " + std::to_string(entry.dataStat.st_size) + " bytes, " +
                           std::to_string(record.size) + " recorded"));
    return Installed::Damaged;
  }
  // Refused before anything is copied: a planted entry may be of any size.
  if (storeLength >= 0 && entry.dataStat.st_size != storeLength) {
    logDamaged(dest, Error("it holds " + std::to_string(entry.dataStat.st_size) + " bytes, the store's copy has " +
                           std::to_string(storeLength)));
    return Installed::Damaged;
  }

  Result<TempFile> temp = createInstallTemp(dest);
  if (!temp) {
    logInstallFailed(dest, temp.error());
    return Installed::No;
  }
  // A trusted entry cannot change under us, so it is digested while it is copied; any other is
  // digested where it was copied to.
  Result<CopiedBytes> copied =
      entry.trusted ? copyDigestingSource(entry.data.get(), entry.dataPath, temp->fd(), temp->path(), WithMd5::No)
                    : copyThenDigestCopy(entry.data.get(), temp->fd(), temp->path());
  if (!copied) {
    logInstallFailed(dest, copied.error());
    return Installed::No;
  }
  // The checksum that vouches for an entry others could write is of the bytes that landed in the copy.
  Result<std::vector<uint8_t>> copyChecksum = std::vector<uint8_t>();
  if (!entry.trusted && voucher.checksum) {
    copyChecksum = fileChecksum(temp->fd(), temp->path(), voucher.checksum->algorithm);
    if (!copyChecksum) {
      logInstallFailed(dest, copyChecksum.error());
      return Installed::No;
    }
  }
  std::optional<Error> damage;
  Status installed = installTemp(*temp, dest, record.etag, [&]() -> Status {
    const FileDigests& got = copied->digests;
    if (copied->size != record.size || got.crc64nvme != record.crc64nvme) {
      damage = Error("its bytes have CRC64NVME " + got.crc64nvme + ", " + record.crc64nvme + " recorded");
    } else if (entry.trusted) {
      return {};
    } else if (voucher.md5ETag && (got.md5 != record.md5 || !digestMatchesETag(got.md5, *voucher.md5ETag))) {
      damage = Error("its bytes have MD5 " + got.md5 + ", the store's ETag is " + *voucher.md5ETag);
    } else if (voucher.checksum && *copyChecksum != voucher.checksum->value) {
      damage = Error("its bytes have " + std::string(checksumName(voucher.checksum->algorithm)) + " " +
                     base64Encode(*copyChecksum) + ", the store's checksum is " + voucher.checksum->encoded);
    }
    if (damage) return *damage;
    return {};
  });
  if (damage) {
    logDamaged(dest, *damage);
    return Installed::Damaged;
  }
  if (!installed) {
    logInstallFailed(dest, installed.error());
    return Installed::No;
  }
  // The record's modification time is the entry's last use, which keeps it from expiring.
  if (entry.trusted) ::futimens(entry.meta.get(), nullptr);
  return Installed::Yes;
}

bool DownloadCache::installFromEntry(const std::string& url, const RemoteMeta& offered, Copy copy,
                                     const std::string& dest) {
  const std::string& etag = offered.etag;
  if (etag.empty()) return false;
  const std::string urlName = cacheKeyName(url);
  UniqueFd urlDir = openDirAt(entries_.get(), urlName);
  if (!urlDir) return false;
  std::optional<Candidate> entry = openEntry(urlDir.get(), urlName, cacheKeyName(etag));
  if (!entry) return false;
  if (entry->record.size >= 0 && (entry->record.url != url || entry->record.etag != etag)) {
    entry->record.size = -1;  // filed under another key: not to be trusted for this one
  }
  // A raw copy's MD5-form ETag and its full-object SHA-256 or SHA-1 are digests of the artifact
  // itself that nobody can match at will, so they can vouch for an entry that someone else could
  // have written. A .gz copy's are of its compressed bytes, which the entry does not hold; and
  // its length is of those bytes too.
  Voucher voucher;
  int64_t storeLength = -1;
  if (copy == Copy::Raw) {
    if (isMD5FormETag(etag)) voucher.md5ETag = etag;
    if (ReportedChecksum strong = offered.strongChecksum; strong.fullObject()) {
      voucher.checksum = strong.checksum;
    }
    storeLength = offered.contentLength;
  }
  switch (installCandidate(*entry, dest, voucher, storeLength)) {
    case Installed::Yes:
      logUsingCached(dest, etag);
      logSaved(dest);
      return true;
    case Installed::Damaged:
      removeEntryAt(urlDir.get(), entry->name);
      return false;
    case Installed::No:
      return false;
  }
  return false;
}

bool DownloadCache::installNewest(const std::vector<std::string>& urls, const std::string& dest) {
  std::vector<UniqueFd> urlDirs;
  std::vector<Candidate> candidates;
  for (const std::string& url : urls) {
    const std::string urlName = cacheKeyName(url);
    UniqueFd urlDir = openDirAt(entries_.get(), urlName);
    if (!urlDir) continue;
    for (const std::string& name : listNames(urlDir.get())) {
      if (isWorkName(name)) continue;
      std::optional<Candidate> entry = openEntry(urlDir.get(), urlName, name);
      // Without a response nothing can vouch for an entry: only trusted ones are candidates.
      if (entry && entry->trusted && entry->record.size >= 0 && entry->record.url == url &&
          cacheKeyName(entry->record.etag) == name) {
        candidates.push_back(std::move(*entry));
      }
    }
    urlDirs.push_back(std::move(urlDir));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.record.cachedAt > b.record.cachedAt; });
  for (Candidate& entry : candidates) {
    switch (installCandidate(entry, dest, Voucher{}, -1)) {
      case Installed::Yes:
        logInstalledOffline(dest, entry.record);
        return true;
      case Installed::Damaged:
        removeEntryAt(entry.urlDir, entry.name);
        break;
      case Installed::No:
        break;
    }
  }
  return false;
}

void DownloadCache::insert(const std::string& url, const std::string& etag, int artifact, const std::string& dest,
                           const ReportedChecksum& reported) {
  if (etag.empty()) return;  // nothing to key the entry by
  Status inserted = insertEntry(url, etag, artifact, dest, reported);
  if (!inserted && !warnedWrite_) {
    warnedWrite_ = true;
    logUnwritable(root_, inserted.error());
  }
}

Status DownloadCache::insertEntry(const std::string& url, const std::string& etag, int artifact,
                                  const std::string& dest, const ReportedChecksum& reported) {
  if (artifact < 0) return Error::fromErrno("open", dest, EBADF);

  const std::string urlName = cacheKeyName(url);
  const std::string entryName = cacheKeyName(etag);
  const std::string urlPath = joinPath(joinPath(root_, kLayoutDir), urlName);

  // The URL's folder may be removed by another process's clean-up between our creating it and
  // building in it; then it is made again.
  UniqueFd urlDir;
  std::string building;
  for (int tries = 0; tries < 3 && building.empty(); ++tries) {
    if (::mkdirat(entries_.get(), urlName.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::fromErrno("mkdir", urlPath, errno);
    }
    urlDir = openDirAt(entries_.get(), urlName);
    if (!urlDir) return Error::fromErrno("open", urlPath, errno);
    for (int draw = 0; draw < 100; ++draw) {
      std::string name = freshName(kBuildingPrefix);
      if (::mkdirat(urlDir.get(), name.c_str(), 0755) == 0) {
        building = name;
        break;
      }
      if (errno == ENOENT) break;
      if (errno != EEXIST) return Error::fromErrno("mkdir", joinPath(urlPath, name), errno);
    }
  }
  if (building.empty()) return Error::fromErrno("mkdir", joinPath(urlPath, std::string(kBuildingPrefix) + "*"), EEXIST);

  // Removes the half-built entry on every way out but the final rename.
  struct Building {
    int parent;
    std::string name;
    ~Building() {
      if (!name.empty()) removeTree(parent, name);
    }
  } guard{urlDir.get(), building};

  const std::string buildPath = joinPath(urlPath, building);
  UniqueFd buildDir = openDirAt(urlDir.get(), building);
  if (!buildDir) return Error::fromErrno("open", buildPath, errno);
  // An interrupt removes the files first, then the folder. Declared after the descriptors it
  // names, so that it is disarmed before they close.
  BuildingOnInterrupt onInterrupt;
  onInterrupt.add(urlDir.get(), building, buildDir.get());

  const std::string dataPath = joinPath(buildPath, kDataName);
  UniqueFd data = openFileAt(buildDir.get(), kDataName, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!data) return Error::fromErrno("open", dataPath, errno);
  onInterrupt.add(buildDir.get(), kDataName, data.get());
  // `artifact` is the very file this process verified and installed, under its lock: it is
  // digested while it is copied. Its name is never looked up again, since whoever can write the
  // destination's folder could have put other bytes there since.
  Result<CopiedBytes> copied = copyDigestingSource(artifact, dest, data.get(), dataPath, WithMd5::Yes);
  if (!copied) return copied.error();
  if (Status closed = data.closeChecked(dataPath); !closed) return closed;

  CacheEntryMeta record{url,          etag, std::nullopt, copied->size, copied->digests.md5, copied->digests.crc64nvme,
                        static_cast<int64_t>(std::time(nullptr))};
  if (reported.fullObject()) {
    record.checksum = std::string(checksumName(reported.checksum.algorithm)) + " " + reported.checksum.encoded;
  }
  const std::string metaPath = joinPath(buildPath, kMetaName);
  UniqueFd meta = openFileAt(buildDir.get(), kMetaName, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!meta) return Error::fromErrno("open", metaPath, errno);
  onInterrupt.add(buildDir.get(), kMetaName, meta.get());
  if (Status written = writeAllAt(meta.get(), metaToJson(record), 0, metaPath); !written) return written;
  if (Status closed = meta.closeChecked(metaPath); !closed) return closed;

  for (int tries = 0; tries < 2; ++tries) {
    InterruptsBlocked renaming;  // the files named in the folder become the entry's in this step
    if (::renameat(urlDir.get(), building.c_str(), urlDir.get(), entryName.c_str()) == 0) {
      onInterrupt.clear();
      guard.name.clear();
      break;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
      return Error::fromErrno("rename", joinPath(urlPath, entryName), errno);
    }
    // Another process filed the same artifact first. A sound entry of our own is kept; anything
    // else under that name makes way for ours.
    if (std::optional<Candidate> existing = openEntry(urlDir.get(), urlName, entryName);
        existing && existing->trusted && existing->record.url == url && existing->record.etag == etag &&
        existing->record.crc64nvme == record.crc64nvme && existing->record.size == record.size) {
      break;
    }
    removeEntryAt(urlDir.get(), entryName);
  }

  // Older entries of this URL are superseded by this one.
  for (const std::string& name : listNames(urlDir.get())) {
    if (name == entryName || isWorkName(name)) continue;
    std::optional<Candidate> other = openEntry(urlDir.get(), urlName, name);
    if (other && other->record.size >= 0 && other->record.cachedAt > record.cachedAt) continue;
    removeEntryAt(urlDir.get(), name);
  }
  removeExpired();
  return {};
}

void DownloadCache::removeExpired() {
  for (const std::string& urlName : listNames(entries_.get())) {
    UniqueFd urlDir = openDirAt(entries_.get(), urlName);
    if (!urlDir) continue;
    for (const std::string& name : listNames(urlDir.get())) {
      struct stat st {};
      if (::fstatat(urlDir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (isWorkName(name)) {
        if (ageOf(st) > settings_.abandonedLimit) removeTree(urlDir.get(), name);
        continue;
      }
      // The record's modification time is the entry's last use.
      UniqueFd entryDir = openDirAt(urlDir.get(), name);
      struct stat meta {};
      if (entryDir && ::fstatat(entryDir.get(), kMetaName, &meta, AT_SYMLINK_NOFOLLOW) == 0) st = meta;
      if (ageOf(st) > settings_.unusedLimit) removeEntryAt(urlDir.get(), name);
    }
    // Fails while anything is left in it.
    ::unlinkat(entries_.get(), urlName.c_str(), AT_REMOVEDIR);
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
