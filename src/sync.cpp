#include "sync.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "digest.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace corvath {

namespace {

struct ChosenCopy {
  std::string url;
  Copy copy;
  RemoteMeta meta;
};

std::optional<int64_t> localSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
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

bool upToDate(const std::string& dest, const std::string& etag, int64_t size) {
  if (etag.empty()) return false;
  if (std::optional<std::string> sidecar = readSmallFile(sidecarPath(dest))) {
    return trimUnicodeSpace(*sidecar) == etag;  // a readable sidecar alone decides
  }
  if (isMD5FormETag(etag)) {
    Result<std::string> digest = fileMD5(dest);
    return digest && digestMatchesETag(*digest, etag);
  }
  if (size > 0) {
    std::optional<int64_t> local = localSize(dest);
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
  std::string compressedUrl = url + ".gz";
  if (Result<RemoteMeta> gz = http.headMeta(compressedUrl)) {
    chosen = ChosenCopy{compressedUrl, Copy::Compressed, *gz};
  } else if (Result<RemoteMeta> raw = http.headMeta(url)) {
    chosen = ChosenCopy{url, Copy::Raw, *raw};
  } else {
    rawError = raw.error();
  }

  std::optional<int64_t> size = localSize(dest);
  bool present = size && *size > 0;
  if (present && !chosen) {
    logLine("keeping existing " + name + " (could not check remote: " + rawError->message() + ")");
    return {};
  }
  if (!present && !chosen) return Error::wrap("could not reach " + url, *rawError);
  if (present) {
    if (upToDate(dest, chosen->meta.etag, chosen->meta.contentLength)) {
      logLine(name + " is up-to-date");
      return {};
    }
    logLine(name + " differs from remote, re-downloading");
  }

  // The raw fall-back below was chosen by no HEAD of this run, so it takes one stream.
  const RangedChoice ranged{chosen->meta, settings.ranged};
  Status downloaded = downloadWithRetries(http, chosen->url, dest, chosen->copy, settings.retry, &ranged);
  if (!downloaded && chosen->copy == Copy::Compressed) {
    logLine("compressed download of " + name + " failed after " + std::to_string(settings.retry.attempts) +
            " attempts; falling back to raw");
    downloaded = downloadWithRetries(http, url, dest, Copy::Raw, settings.retry);
  }
  return downloaded;
}

}  // namespace corvath
