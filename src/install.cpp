#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "digest.hpp"
#include "gzip_transfer.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "ranged_transfer.hpp"
#include "status_line.hpp"
#include "temp_file.hpp"
#include "unique_fd.hpp"

namespace corvath {

namespace {

// Writes a body into an open file, showing progress on a terminal. A raw copy arrives in
// small pieces (one TLS record each), which are gathered into large writes: every write call
// costs the file system a time stamp update and more, whatever its size. For a raw copy whose
// ETag is MD5-form the file is also read back for its digest while the body still arrives, so
// the digest is ready soon after the last byte is written.
class FileSink : public RangedTarget {
 public:
  FileSink(int fd, std::string path, std::string displayName, bool raw)
      : fd_(fd), path_(std::move(path)), displayName_(std::move(displayName)), raw_(raw) {
    if (raw_) gather_ = std::make_unique_for_overwrite<uint8_t[]>(kGatherSize);
  }

  Status begin(const ResponseHead& head) override {
    if (StatusLine::instance().enabled()) progress_.emplace(displayName_, head.contentLength);
    if (raw_) {
      if (std::string etag = respETag(head); isMD5FormETag(etag)) {
        readBackETag_ = etag;
        digest_.emplace(path_);
      }
    }
    return {};
  }

  Status write(std::span<const uint8_t> bytes) override {
    if (progress_) progress_->advance(bytes.size());
    if (!gather_) return writeOut(bytes);
    while (!bytes.empty()) {
      const size_t n = std::min(kGatherSize - gathered_, bytes.size());
      std::memcpy(gather_.get() + gathered_, bytes.data(), n);
      gathered_ += n;
      bytes = bytes.subspan(n);
      if (gathered_ == kGatherSize) {
        if (Status st = flush(); !st) return st;
      }
    }
    return {};
  }

  int fd() const override { return fd_; }
  const std::string& path() const override { return path_; }

  void rangesWritten(size_t bytes, uint64_t prefix) override {
    if (progress_) progress_->advance(bytes);
    if (digest_) digest_->written(prefix);
  }

  // Writes what has been gathered; called once the body has ended.
  Status flush() {
    const size_t n = std::exchange(gathered_, 0);
    return n == 0 ? Status() : writeOut({gather_.get(), n});
  }

  // The file's digest, read back from disk once the file is complete and closed; computed
  // during the transfer when it was started for this ETag.
  Result<std::string> fileDigest(const std::string& etag) {
    if (digest_ && readBackETag_ == etag) return digest_->finish();
    return fileMD5(path_);
  }

 private:
  static constexpr size_t kGatherSize = size_t{512} << 10;

  Status writeOut(std::span<const uint8_t> bytes) {
    const size_t total = bytes.size();
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("write", path_, errno);
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    written_ += total;
    if (digest_) digest_->written(written_);
    return {};
  }

  int fd_;
  std::string path_;
  std::string displayName_;
  bool raw_;
  std::unique_ptr<uint8_t[]> gather_;
  size_t gathered_ = 0;
  uint64_t written_ = 0;
  std::string readBackETag_;
  std::optional<TrailingFileMd5> digest_;
  std::optional<TransferProgress> progress_;
};

using DigestSource = std::function<Result<std::string>()>;

Status checkIntegrity(const std::string& path, const std::string& etag, const DigestSource& digestOf) {
  std::string name = baseName(path);
  if (etag.empty()) {
    logWarning("server returned no ETag; skipping integrity check for " + name);
    return {};
  }
  if (!isMD5FormETag(etag)) {
    logNote("multipart ETag " + quote(etag) + " is not an MD5; skipping content check for " + name);
    return {};
  }
  Result<std::string> digest = digestOf();
  if (!digest) return Error::wrap("could not hash downloaded file " + name, digest.error());
  if (!digestMatchesETag(*digest, etag)) {
    return Error("integrity check failed: expected " + etag + ", got " + *digest);
  }
  return {};
}

}  // namespace

std::string sidecarPath(const std::string& dest) { return dest + ".etag"; }

Status downloadWithRetries(HttpClient& http, const std::string& url, const std::string& dest, Copy copy,
                           const RetrySettings& settings, const RangedChoice* ranged) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    if (attempt > 1) {
      logLine("retrying " + baseName(dest) + " (attempt " + std::to_string(attempt) + "/" +
              std::to_string(settings.attempts) + ")");
      std::this_thread::sleep_for(settings.pauseUnit * attempt);
    }
    Status result = downloadVariant(http, url, dest, copy, ranged);
    if (result) {
      logLine("saved " + dest);
      return {};
    }
    logLine("download attempt failed: " + result.error().message());
    last = result.error();
  }
  if (!last) return Error("no download attempts were made for " + url);
  return *last;
}

namespace {

// Fills the temporary file through the sink; returns the ETag to verify and record, or nullopt
// when the ranged way found the server unwilling and the attempt takes one stream instead.
using Fetch = std::function<Result<std::optional<std::string>>(FileSink& sink)>;

// One attempt into a fresh temporary file; nullopt when `fetch` gave up before any result.
std::optional<Status> attemptInto(const std::string& dest, Copy copy, const Fetch& fetch) {
  std::string name = baseName(dest);
  Result<TempFile> temp = TempFile::create(dirName(dest), "." + name + ".part-");
  if (!temp) return Status(temp.error());

  // Declared after the temporary file: its read-back stops before the file is removed.
  FileSink sink(temp->fd(), temp->path(), name, copy == Copy::Raw);
  Result<std::optional<std::string>> fetched = fetch(sink);
  if (!fetched) return Status(fetched.error());  // the temporary file is closed and removed on the way out
  if (!*fetched) return std::nullopt;
  const std::string& etag = **fetched;
  if (Status flushed = sink.flush(); !flushed) return flushed;

  if (Status closed = temp->close(); !closed) return closed;
  if (::chmod(temp->path().c_str(), 0644) != 0) return Status(Error::fromErrno("chmod", temp->path(), errno));
  if (copy == Copy::Raw) {
    Status verified = checkIntegrity(temp->path(), etag, [&] { return sink.fileDigest(etag); });
    if (!verified) return verified;
  }
  if (Status renamed = temp->commitTo(dest); !renamed) return renamed;
  if (!etag.empty()) writeSidecar(dest, etag);
  return Status();
}

}  // namespace

Status downloadVariant(HttpClient& http, const std::string& url, const std::string& dest, Copy copy,
                       const RangedChoice* ranged) {
  if (ranged != nullptr && wantsRanges(http, ranged->head, ranged->settings)) {
    std::optional<Status> done = attemptInto(dest, copy, [&](FileSink& sink) {
      return fetchRanged(http, url, ranged->head, copy, sink, ranged->settings);
    });
    if (done) return *done;
  }
  std::optional<Status> done = attemptInto(dest, copy, [&](FileSink& sink) -> Result<std::optional<std::string>> {
    Result<std::string> etag = copy == Copy::Compressed ? httpDownloadGz(http, url, sink) : http.httpDownload(url, sink);
    if (!etag) return etag.error();
    return std::optional<std::string>(std::move(*etag));
  });
  return *done;
}

Status verifyIntegrity(const std::string& path, const std::string& etag) {
  return checkIntegrity(path, etag, [&] { return fileMD5(path); });
}

void writeSidecar(const std::string& dest, const std::string& etag) {
  std::string path = sidecarPath(dest);
  auto fail = [&](const Error& error) {
    logWarning("could not record etag for " + baseName(dest) + ": " + error.message());
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  std::string_view rest = etag;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::fromErrno("write", path, n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (Status closed = fd.closeChecked(path); !closed) fail(closed.error());
}

}  // namespace corvath
