#include "install.hpp"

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
#include "sidecar.hpp"
#include "status_line.hpp"
#include "platform/file.hpp"
#include "temp_file.hpp"

namespace corvath {

namespace {

// Writes a body into an open file, showing progress on a terminal. A raw copy arrives in
// small pieces (one TLS record each), which are gathered into large writes: every write call
// costs the file system a time stamp update and more, whatever its size. For a raw copy whose
// ETag is MD5-form, or whose response reports a full-object checksum, the file is also read
// back for its digests while the body still arrives, so they are ready soon after the last
// byte is written. Ranges of a raw copy are written at their offsets by the ranged download;
// the read-back then follows the written prefix.
class FileSink : public RangedTarget {
 public:
  FileSink(const TempFile& file, std::string displayName, bool raw, bool withSha256)
      : dir_(file.dir()), file_(file.file()), path_(file.path()), displayName_(std::move(displayName)), raw_(raw),
        withSha256_(withSha256) {
    // The decompressed bytes are digested as they are written; a raw copy's in its read-back.
    if (withSha256_ && !raw_) writtenDigest_.emplace();
    if (raw_) {
      gather_ = std::make_unique_for_overwrite<uint8_t[]>(kGatherSize);
      // The file is read back through its own handle, never by name: the name lies in a
      // directory that others may write.
      if (Result<FileHandle> copy = platform::duplicate(file_, path_)) readBack_ = std::move(*copy);
    }
  }

  Status begin(const RemoteMeta& object) override {
    if (raw_) {
      // A checksum that cannot be read fails the attempt before the body is fetched.
      Result<std::optional<ObjectChecksum>> wanted = checksumToVerify(object.checksum);
      if (!wanted) return wanted.error();
      expected_ = *wanted;
      if (const std::string& etag = object.etag; isMD5FormETag(etag) || expected_ || withSha256_) {
        readBackETag_ = etag;
        Result<FileHandle> copy = platform::duplicate(readBack_, path_);
        digest_.emplace(copy ? std::move(*copy) : FileHandle(), path_, checksumAlgorithm(), withSha256_);
      }
    }
    if (StatusLine::instance().enabled()) progress_.emplace(displayName_, object.contentLength);
    return {};
  }

  Status write(std::span<const uint8_t> bytes) override {
    if (progress_) progress_->advance(bytes.size());
    if (writtenDigest_) writtenDigest_->update(bytes);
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

  const FileHandle& file() const override { return file_; }
  const std::string& path() const override { return path_; }
  const DestDir& dir() const override { return dir_; }

  void rangesWritten(size_t bytes, uint64_t prefix) override {
    if (progress_) progress_->advance(bytes);
    if (digest_) digest_->written(prefix);
  }

  std::optional<std::chrono::nanoseconds> readerWaited() const override {
    if (!digest_) return std::nullopt;
    return digest_->waited();
  }

  // Writes what has been gathered; called once the body has ended.
  Status flush() {
    const size_t n = std::exchange(gathered_, 0);
    return n == 0 ? Status() : writeOut({gather_.get(), n});
  }

  // The full-object checksum the raw copy's response reported, if any.
  const std::optional<ObjectChecksum>& expectedChecksum() const { return expected_; }

  // The file's digests, read back from disk once the file is complete and closed; computed
  // during the transfer when it was started for this ETag.
  // Call it once.
  Result<ContentDigests> fileFingerprint(const std::string& etag) {
    if (digest_ && readBackETag_ == etag) return digest_->finish();
    if (!readBack_) return Error::fromErrno("open", path_, EBADF);
    return fileContentDigests(readBack_, path_, checksumAlgorithm(), withSha256_);
  }

  // The SHA-256 and size of the decompressed bytes written, for a compressed copy digested for a pin.
  ContentDigests writtenDigests() {
    ContentDigests out;
    if (writtenDigest_) {
      out.size = writtenDigest_->size();
      out.sha256Hex = writtenDigest_->hexDigest();
    }
    return out;
  }

 private:
  static constexpr size_t kGatherSize = size_t{512} << 10;

  std::optional<ChecksumAlgorithm> checksumAlgorithm() const {
    if (!expected_) return std::nullopt;
    return expected_->algorithm;
  }

  Status writeOut(std::span<const uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (Status written = platform::writeAll(file_, text, path_); !written) return written;
    written_ += bytes.size();
    if (digest_) digest_->written(written_);
    return {};
  }

  const DestDir& dir_;
  const FileHandle& file_;
  std::string path_;
  std::string displayName_;
  bool raw_;
  bool withSha256_;
  std::optional<PinDigest> writtenDigest_;
  std::unique_ptr<uint8_t[]> gather_;
  size_t gathered_ = 0;
  uint64_t written_ = 0;
  FileHandle readBack_;
  std::string readBackETag_;
  std::optional<ObjectChecksum> expected_;
  std::optional<TrailingFileDigest> digest_;
  std::optional<TransferProgress> progress_;
};

using DigestSource = std::function<Result<ContentDigests>()>;

// The line of an object proven by its checksum where its ETag could not prove it.
void logChecksumVerified(const std::string& artifact, const std::string& etag,
                         const std::optional<ObjectChecksum>& verified) {
  if (verified && !etag.empty() && !isMD5FormETag(etag)) {
    logLine(checksumVerifiedLine(artifact, verified->algorithm, etag));
  }
}

// A raw copy is verified after the transfer, from the file's read-back.
Result<Downloaded> rawDownload(HttpClient& http, const std::string& url, FileSink& sink) {
  Result<std::string> etag = http.httpDownload(url, sink, ChecksumMode::Enabled);
  if (!etag) return etag.error();
  return Downloaded{*etag, std::nullopt};
}

// Checks a raw copy against its MD5-form ETag and its full-object checksum. `name` is the file
// the check's own lines name; `artifact` the one a checksum's line names.
Status checkIntegrity(const std::string& path, const std::string& etag, const std::optional<ObjectChecksum>& expected,
                      const std::string& artifact, const DigestSource& digestOf) {
  std::string name = baseName(path);
  if (!expected) {
    if (etag.empty()) {
      logWarning("server returned no ETag; skipping integrity check for " + name);
      return {};
    }
    if (!isMD5FormETag(etag)) {
      logNote("multipart ETag " + quote(etag) + " is not an MD5; skipping content check for " + name);
      return {};
    }
  }
  Result<ContentDigests> digests = digestOf();
  if (!digests) return Error::wrap("could not hash downloaded file " + name, digests.error());
  if (Status verified = verifyDigests(etag, expected, *digests, "integrity check failed"); !verified) return verified;
  logChecksumVerified(artifact, etag, expected);
  return {};
}

}  // namespace

void logSaved(const Destination& target) { logLine("saved " + target.path); }

Result<std::string> downloadWithRetries(HttpClient& http, const Destination& target, const std::string& url,
                                        Copy copy, const RetrySettings& settings, RangedChoice* ranged,
                                        FileHandle* installed, const PinDigestUse& pin) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    if (attempt > 1) {
      logLine("retrying " + target.name + " (attempt " + std::to_string(attempt) + "/" +
              std::to_string(settings.attempts) + ")");
      std::this_thread::sleep_for(settings.pauseUnit * attempt);
    }
    Result<std::string> result = downloadCopy(http, target, url, copy, ranged, installed, pin);
    if (result) {
      logSaved(target);
      return result;
    }
    logLine("download attempt failed: " + result.error().message());
    last = result.error();
  }
  if (!last) return Error("no download attempts were made for " + url);
  return *last;
}

Result<TempFile> createInstallTemp(const Destination& target) {
  return TempFile::create(target.dir, target.tempPrefix);
}

Status installTemp(TempFile& temp, const Destination& target, const std::string& etag,
                   const std::function<Status()>& check, FileHandle* installed, const PinnedArtifact* pinned) {
  // The mode is set on the open file, so that nothing put at its name can be changed instead.
  if (Status mode = temp.setPermissions({0644}); !mode) return mode;
  FileHandle kept;
  if (installed != nullptr) {
    if (Result<FileHandle> copy = platform::duplicate(temp.file(), temp.path())) kept = std::move(*copy);
  }
  if (Status closed = temp.close(); !closed) return closed;
  if (Status checked = check(); !checked) return checked;
  if (pinned == nullptr) removePinRecord(target);
  if (Status renamed = temp.commitTo(target.name, target.path); !renamed) return renamed;
  if (!etag.empty()) writeSidecar(target, etag);
  if (pinned != nullptr) writePinRecord(target, pinned->sha256);
  if (installed != nullptr) *installed = std::move(kept);
  return {};
}

namespace {

// Fills the temporary file through the sink and gives back what the transfer verified; nullopt
// when the ranged way found the server unwilling and the attempt takes one stream instead.
using Fetch = std::function<Result<std::optional<Downloaded>>(FileSink& sink)>;

// One attempt into a fresh temporary file; nullopt when `fetch` gave up before any result.
std::optional<Result<std::string>> attemptInto(const Destination& target, Copy copy, const Fetch& fetch,
                                               FileHandle* installedFile, const PinDigestUse& pin) {
  Result<TempFile> temp = createInstallTemp(target);
  if (!temp) return Result<std::string>(temp.error());

  // Declared after the temporary file: its read-back stops before the file is removed.
  FileSink sink(*temp, target.name, copy == Copy::Raw, pin.wanted());
  Result<std::optional<Downloaded>> fetched = fetch(sink);
  // On failure the temporary file is closed and removed on the way out.
  if (!fetched) return Result<std::string>(fetched.error());
  if (!*fetched) return std::nullopt;
  const Downloaded& downloaded = **fetched;
  const std::string& etag = downloaded.etag;
  if (Status flushed = sink.flush(); !flushed) return Result<std::string>(flushed.error());

  // The read-back's digests, taken once for the store's checks and the pin's.
  std::optional<Result<ContentDigests>> readBack;
  PinnedArtifact digested;
  const DigestSource digestOf = [&]() -> Result<ContentDigests> {
    if (!readBack) readBack = sink.fileFingerprint(etag);
    return *readBack;
  };
  Status installed = installTemp(*temp, target, etag, [&]() -> Status {
    if (copy == Copy::Compressed) {
      logChecksumVerified(target.name, etag, downloaded.checksum);
    } else if (Status checked = checkIntegrity(temp->path(), etag, sink.expectedChecksum(), target.name, digestOf);
               !checked) {
      return checked;
    }
    if (!pin.wanted()) return {};
    Result<ContentDigests> got = copy == Copy::Compressed ? Result<ContentDigests>(sink.writtenDigests()) : digestOf();
    if (!got) return Error::wrap("could not hash downloaded file " + baseName(temp->path()), got.error());
    digested = PinnedArtifact{got->sha256Hex.value_or(""), got->size};
    if (pin.expected == nullptr) return {};
    return verifyAgainstPin(target.name, *pin.expected, digested.sha256, digested.size);
  }, installedFile, pin.expected);
  if (!installed) return Result<std::string>(installed.error());
  if (pin.measured != nullptr) *pin.measured = digested;
  return Result<std::string>(etag);
}

}  // namespace

Result<std::string> downloadCopy(HttpClient& http, const Destination& target, const std::string& url, Copy copy,
                                    RangedChoice* ranged, FileHandle* installed, const PinDigestUse& pin) {
  if (ranged != nullptr && rangesForAttempt(http, url, *ranged)) {
    std::optional<Result<std::string>> done = attemptInto(
        target, copy, [&](FileSink& sink) { return fetchRanged(http, url, *ranged, copy, sink); }, installed, pin);
    if (done) return std::move(*done);
  }
  std::optional<Result<std::string>> done =
      attemptInto(target, copy, [&](FileSink& sink) -> Result<std::optional<Downloaded>> {
        Result<Downloaded> downloaded =
            copy == Copy::Compressed ? httpDownloadGz(http, url, sink) : rawDownload(http, url, sink);
        if (!downloaded) return downloaded.error();
        return std::optional<Downloaded>(std::move(*downloaded));
      },
                  installed, pin);
  return std::move(*done);
}

}  // namespace corvath
