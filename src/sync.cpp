#include "sync.hpp"

#include <optional>

#include "digest.hpp"
#include "download_cache.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "platform/file.hpp"
#include "sidecar.hpp"

namespace corvath {

namespace {

struct ChosenCopy {
  std::string url;
  Copy copy;
  RemoteMeta meta;
};

// What stands at the artifact's name, a link or a directory included; it is looked at, never
// followed.
std::optional<FileInfo> localEntry(const Destination& target) {
  Result<FileInfo> info = statEntry(target.dir, target.name, target.path);
  if (!info) return std::nullopt;
  return *info;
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

UpToDateDecision decided(bool upToDate, UpToDateReason reason, std::optional<std::string> line = std::nullopt) {
  return {upToDate, reason, std::move(line)};
}

// Whether the installed file is known to hold the pinned bytes: its size is the pinned one and
// the pin record, written since the file last changed, names the pinned hash. Otherwise the file is read once, and a match recorded.
bool installedMatchesPin(const Destination& target, const FileInfo& local, const PinnedArtifact& pin) {
  if (!local.regular() || local.size != pin.size) return false;
  if (pinRecordNames(target, pin.sha256, local.modified)) return true;
  Result<FileHandle> file = openRegularForReading(target.dir, target.name, target.path);
  if (!file) return false;
  Result<ContentDigests> got = filePinDigest(*file, target.path);
  if (!got || got->size != pin.size || got->sha256Hex != pin.sha256) return false;
  writePinRecord(target, pin.sha256);
  return true;
}

}  // namespace

UpToDateDecision upToDate(const Destination& target, const std::string& etag, int64_t size,
                          const ReportedChecksum& checksum) {
  using Reason = UpToDateReason;
  if (etag.empty()) return decided(false, Reason::NoRemoteETag);
  // Something other than a regular file (a directory, a link) is never the artifact, whatever
  // the sidecar says.
  const std::optional<FileInfo> local = localEntry(target);
  if (local && !local->regular()) return decided(false, Reason::NotARegularFile);
  SidecarRead sidecar = readSidecar(target);
  if (sidecar.tooLarge) return decided(false, Reason::SidecarTooLarge);
  if (sidecar.content) {
    const bool same = trimUnicodeSpace(*sidecar.content) == etag;
    return decided(same, same ? Reason::SidecarMatches : Reason::SidecarDiffers);
  }
  if (isMD5FormETag(etag)) {
    Result<FileHandle> file = openRegularForReading(target.dir, target.name, target.path);
    Result<std::string> digest = file ? fileMD5(*file, target.path) : Result<std::string>(file.error());
    const bool same = digest && digestMatchesETag(*digest, etag);
    return decided(same, same ? Reason::MD5Matches : Reason::MD5Differs);
  }
  if (checksum.fullObject()) {
    const ChecksumAlgorithm algorithm = checksum.checksum.algorithm;
    Result<FileHandle> file = openRegularForReading(target.dir, target.name, target.path);
    if (!file) return decided(false, Reason::ChecksumDiffers);
    Result<std::vector<uint8_t>> ours = fileChecksum(*file, target.path, algorithm);
    if (!ours || *ours != checksum.checksum.value) return decided(false, Reason::ChecksumDiffers);
    return decided(true, Reason::ChecksumMatches, checksumUpToDateLine(target.name, algorithm));
  }
  // A checksum the store garbled proves nothing either way: the download's own check decides.
  if (checksum.kind == ReportedChecksum::Kind::Malformed) return decided(false, Reason::ChecksumMalformed);
  if (size > 0 && local && static_cast<int64_t>(local->size) == size) {
    return decided(true, Reason::SizeMatches, target.name + " verified by size only (multipart ETag, no sidecar)");
  }
  return decided(false, Reason::SizeDiffers);
}

Status ensure(HttpClient& http, const std::string& url, const std::string& dest, const SyncSettings& settings) {
  const std::string name = baseName(dest);
  logLine("processing " + name + "...");
  Result<Destination> target = Destination::open(dest);
  if (!target) return target.error();
  Result<HeldLock> held = lock(*target, settings.lock);
  if (!held) return held.error();
  const PinDigestUse pinUse{settings.pin, settings.measured};

  std::optional<ChosenCopy> chosen;
  std::optional<Error> rawError;
  bool unreachable = false;  // neither copy's HEAD reached the store
  bool unpublished = false;  // the store has neither copy
  std::string compressedUrl = url + ".gz";
  if (Result<RemoteMeta> gz = http.headMeta(compressedUrl)) {
    chosen = ChosenCopy{compressedUrl, Copy::Compressed, *gz};
  } else if (Result<RemoteMeta> raw = http.headMeta(url)) {
    chosen = ChosenCopy{url, Copy::Raw, *raw};
  } else {
    rawError = raw.error();
    unreachable = isTransportFailure(gz.error()) && isTransportFailure(raw.error());
    unpublished = gz.error().kind() == ErrorKind::NotPublished && raw.error().kind() == ErrorKind::NotPublished;
  }

  // Anything at the name with a size counts as present (a directory too): it then differs from
  // the remote and a download tries to replace it.
  std::optional<FileInfo> local = localEntry(*target);
  bool present = local && local->size > 0;
  // Under a pin, a file whose bytes are not the pinned ones is never kept.
  if (present && !chosen && (settings.pin == nullptr || installedMatchesPin(*target, *local, *settings.pin))) {
    logLine("keeping existing " + name + " (could not check remote: " + rawError->message() + ")");
    return {};
  }
  if (!chosen) {
    if (unreachable && settings.cache && settings.cache->installNewest({compressedUrl, url}, *target, pinUse)) {
      return {};
    }
    Error failed = Error::wrap("could not reach " + url, *rawError);
    return unpublished ? Error(failed.message(), ErrorKind::NotPublished) : failed;
  }
  if (present) {
    // The compressed copy's checksum covers its compressed bytes, not the file on disk.
    const ReportedChecksum checksum = chosen->copy == Copy::Raw ? chosen->meta.checksum : ReportedChecksum{};
    const UpToDateDecision decision = upToDate(*target, chosen->meta.etag, chosen->meta.contentLength, checksum);
    if (decision.line) logLine(*decision.line);
    if (decision.upToDate && (settings.pin == nullptr || installedMatchesPin(*target, *local, *settings.pin))) {
      logLine(name + " is up-to-date");
      return {};
    }
    logLine(name + " differs from remote, re-downloading");
  }

  if (settings.cache && settings.cache->installFromEntry(chosen->url, chosen->meta, chosen->copy, *target, pinUse)) {
    return {};
  }
  std::string downloadedUrl = chosen->url;
  // The raw fall-back below was chosen by no HEAD of this run, so it takes one stream.
  RangePolicy ownRanges;
  RangedChoice ranged{chosen->meta, settings.ranges != nullptr ? *settings.ranges : ownRanges};
  // The installed file itself, which the cache files without looking its name up again.
  FileHandle installed;
  FileHandle* keep = settings.cache ? &installed : nullptr;
  Result<std::string> downloaded =
      downloadWithRetries(http, *target, chosen->url, chosen->copy, settings.retry, &ranged, keep, pinUse);
  if (!downloaded && chosen->copy == Copy::Compressed) {
    logLine("compressed download of " + name + " failed after " + std::to_string(settings.retry.attempts) +
            " attempts; falling back to raw");
    downloadedUrl = url;
    downloaded = downloadWithRetries(http, *target, url, Copy::Raw, settings.retry, nullptr, keep, pinUse);
  }
  if (!downloaded) return downloaded.error();
  if (settings.cache) {
    // The checksum a HEAD reported belongs to the object that HEAD described: not to the raw
    // fall-back, which no HEAD chose, nor to an object replaced since (another ETag came).
    const bool describedByHead = downloadedUrl == chosen->url && *downloaded == ranged.head.etag;
    settings.cache->insert(downloadedUrl, *downloaded, installed, *target,
                           describedByHead ? ranged.head.checksum : ReportedChecksum{});
  }
  return {};
}

}  // namespace corvath
