#include "sync.hpp"

#include <optional>

#include "digest.hpp"
#include "download_cache.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "platform/file.hpp"

namespace corvath {

namespace {

struct ChosenCopy {
  std::string url;
  Copy copy;
  RemoteMeta meta;
};

// What stands at `dest`, a link or a directory included; it is looked at, never followed.
struct LocalEntry {
  int64_t size;
  bool regular;
};

std::optional<LocalEntry> localEntry(const DestDir& dir, const std::string& dest) {
  Result<FileInfo> info = statEntry(dir, baseName(dest), dest);
  if (!info) return std::nullopt;
  return LocalEntry{static_cast<int64_t>(info->size), info->regular()};
}

// The size of the regular file at `dest`; anything else there is never read.
std::optional<int64_t> localSize(const DestDir& dir, const std::string& dest) {
  std::optional<LocalEntry> entry = localEntry(dir, dest);
  if (!entry || !entry->regular) return std::nullopt;
  return entry->size;
}

// What a sidecar read gives: its content, nothing readable, or more than any sidecar the tool
// writes could hold.
struct SidecarRead {
  std::optional<std::string> content;
  bool tooLarge = false;
};

SidecarRead readSidecar(const DestDir& dir, const std::string& dest) {
  Result<FileHandle> fd = openRegularForReading(dir, baseName(dest) + ".etag", sidecarPath(dest));
  if (!fd) return {};
  std::string content;
  uint8_t buffer[16 << 10];
  for (;;) {
    Result<size_t> n = platform::read(*fd, buffer, sidecarPath(dest));
    if (!n) return {};
    if (*n == 0) break;
    if (content.size() + *n > kSidecarReadLimit) return {std::nullopt, true};
    content.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return {std::move(content), false};
}

// Unicode white space as UTF-8 sequences; ASCII ones are checked byte by byte.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

bool upToDate(const std::string& dest, const std::string& etag, int64_t size, const ReportedChecksum& checksum) {
  Result<DestDir> dir = DestDir::openFor(dest, dest);
  return dir && upToDate(*dir, dest, etag, size, checksum);
}

bool upToDate(const DestDir& dir, const std::string& dest, const std::string& etag, int64_t size,
              const ReportedChecksum& checksum) {
  if (etag.empty()) return false;
  // Something other than a regular file (a directory, a link) is never the artifact, whatever
  // the sidecar says.
  if (std::optional<LocalEntry> entry = localEntry(dir, dest); entry && !entry->regular) return false;
  SidecarRead sidecar = readSidecar(dir, dest);
  if (sidecar.tooLarge) return false;
  if (sidecar.content) {
    return trimUnicodeSpace(*sidecar.content) == etag;  // a readable sidecar alone decides
  }
  if (isMD5FormETag(etag)) {
    Result<FileHandle> file = openRegularForReading(dir, baseName(dest), dest);
    if (!file) return false;
    Result<std::string> digest = fileMD5(*file, dest);
    return digest && digestMatchesETag(*digest, etag);
  }
  if (checksum.fullObject()) {
    const ChecksumAlgorithm algorithm = checksum.checksum.algorithm;
    Result<FileHandle> file = openRegularForReading(dir, baseName(dest), dest);
    if (!file) return false;
    Result<std::vector<uint8_t>> local = fileChecksum(*file, dest, algorithm);
    if (!local || *local != checksum.checksum.value) return false;
    logLine(checksumUpToDateLine(baseName(dest), algorithm));
    return true;
  }
  // A checksum the store garbled proves nothing either way: the download's own check decides.
  if (checksum.kind == ReportedChecksum::Kind::Malformed) return false;
  if (size > 0) {
    std::optional<int64_t> local = localSize(dir, dest);
    if (local && *local == size) {
      logLine(baseName(dest) + " verified by size only (multipart ETag, no sidecar)");
      return true;
    }
  }
  return false;
}

Status ensure(HttpClient& http, const std::string& url, const std::string& dest, const SyncSettings& settings) {
  std::string name = baseName(dest);
  logLine("processing " + name + "...");
  Result<HeldLock> held = lock(dest, settings.lock);
  if (!held) return held.error();

  std::optional<ChosenCopy> chosen;
  std::optional<Error> rawError;
  bool unreachable = false;  // neither copy's HEAD reached the store
  std::string compressedUrl = url + ".gz";
  if (Result<RemoteMeta> gz = http.headMeta(compressedUrl)) {
    chosen = ChosenCopy{compressedUrl, Copy::Compressed, *gz};
  } else if (Result<RemoteMeta> raw = http.headMeta(url)) {
    chosen = ChosenCopy{url, Copy::Raw, *raw};
  } else {
    rawError = raw.error();
    unreachable = isTransportFailure(gz.error()) && isTransportFailure(raw.error());
  }

  const DestDir& dir = held->dir();
  // Anything at the name with a size counts as present (a directory too): it then differs from
  // the remote and a download tries to replace it.
  std::optional<LocalEntry> local = localEntry(dir, dest);
  bool present = local && local->size > 0;
  if (present && !chosen) {
    logLine("keeping existing " + name + " (could not check remote: " + rawError->message() + ")");
    return {};
  }
  if (!present && !chosen) {
    if (unreachable && settings.cache && settings.cache->installNewest({compressedUrl, url}, dest)) return {};
    return Error::wrap("could not reach " + url, *rawError);
  }
  if (present) {
    // The compressed copy's checksum covers its compressed bytes, not the file on disk.
    const ReportedChecksum checksum = chosen->copy == Copy::Raw ? chosen->meta.checksum : ReportedChecksum{};
    if (upToDate(dir, dest, chosen->meta.etag, chosen->meta.contentLength, checksum)) {
      logLine(name + " is up-to-date");
      return {};
    }
    logLine(name + " differs from remote, re-downloading");
  }

  if (settings.cache && settings.cache->installFromEntry(chosen->url, chosen->meta, chosen->copy, dest)) {
    return {};
  }
  std::string downloadedUrl = chosen->url;
  // The raw fall-back below was chosen by no HEAD of this run, so it takes one stream.
  RangedChoice ranged{chosen->meta, settings.ranged};
  // The installed file itself, which the cache files without looking its name up again.
  FileHandle installed;
  FileHandle* keep = settings.cache ? &installed : nullptr;
  Result<std::string> downloaded =
      downloadWithRetries(http, dir, chosen->url, dest, chosen->copy, settings.retry, &ranged, keep);
  if (!downloaded && chosen->copy == Copy::Compressed) {
    logLine("compressed download of " + name + " failed after " + std::to_string(settings.retry.attempts) +
            " attempts; falling back to raw");
    downloadedUrl = url;
    downloaded = downloadWithRetries(http, dir, url, dest, Copy::Raw, settings.retry, nullptr, keep);
  }
  if (!downloaded) return downloaded.error();
  if (settings.cache) {
    // The checksum a HEAD reported belongs to the object that HEAD described: not to the raw
    // fall-back, which no HEAD chose, nor to an object replaced since (another ETag came).
    const bool describedByHead = downloadedUrl == chosen->url && *downloaded == ranged.head.etag;
    settings.cache->insert(downloadedUrl, *downloaded, installed, dest,
                           describedByHead ? ranged.head.checksum : ReportedChecksum{});
  }
  return {};
}

}  // namespace corvath
