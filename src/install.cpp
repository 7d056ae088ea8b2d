#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "digest.hpp"
#include "gzip_transfer.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "status_line.hpp"
#include "temp_file.hpp"
#include "unique_fd.hpp"

namespace corvath {

namespace {

// Writes a body into an open file, showing progress on a terminal.
class FileSink : public BodySink {
 public:
  FileSink(int fd, std::string path, std::string displayName)
      : fd_(fd), path_(std::move(path)), displayName_(std::move(displayName)) {}

  Status begin(const ResponseHead& head) override {
    if (StatusLine::instance().enabled()) progress_.emplace(displayName_, head.contentLength);
    return {};
  }

  Status write(std::span<const uint8_t> bytes) override {
    size_t total = bytes.size();
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("write", path_, errno);
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    if (progress_) progress_->advance(total);
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::string displayName_;
  std::optional<TransferProgress> progress_;
};

}  // namespace

std::string sidecarPath(const std::string& dest) { return dest + ".etag"; }

Status downloadWithRetries(HttpClient& http, const std::string& url, const std::string& dest, Copy copy,
                           const RetrySettings& settings) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    if (attempt > 1) {
      logLine("retrying " + baseName(dest) + " (attempt " + std::to_string(attempt) + "/" +
              std::to_string(settings.attempts) + ")");
      std::this_thread::sleep_for(settings.pauseUnit * attempt);
    }
    Status result = downloadVariant(http, url, dest, copy);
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

Status downloadVariant(HttpClient& http, const std::string& url, const std::string& dest, Copy copy) {
  std::string name = baseName(dest);
  Result<TempFile> temp = TempFile::create(dirName(dest), "." + name + ".part-");
  if (!temp) return temp.error();

  FileSink sink(temp->fd(), temp->path(), name);
  Result<std::string> etag =
      copy == Copy::Compressed ? httpDownloadGz(http, url, sink) : http.httpDownload(url, sink);
  if (!etag) return etag.error();  // the temporary file is closed and removed on the way out

  if (Status closed = temp->close(); !closed) return closed;
  if (::chmod(temp->path().c_str(), 0644) != 0) return Error::fromErrno("chmod", temp->path(), errno);
  if (copy == Copy::Raw) {
    if (Status verified = verifyIntegrity(temp->path(), *etag); !verified) return verified;
  }
  if (Status renamed = temp->commitTo(dest); !renamed) return renamed;
  if (!etag->empty()) writeSidecar(dest, *etag);
  return {};
}

Status verifyIntegrity(const std::string& path, const std::string& etag) {
  std::string name = baseName(path);
  if (etag.empty()) {
    logWarning("server returned no ETag; skipping integrity check for " + name);
    return {};
  }
  if (!isMD5FormETag(etag)) {
    logNote("multipart ETag " + quote(etag) + " is not an MD5; skipping content check for " + name);
    return {};
  }
  Result<std::string> digest = fileMD5(path);
  if (!digest) return Error::wrap("could not hash downloaded file " + name, digest.error());
  if (!digestMatchesETag(*digest, etag)) {
    return Error("integrity check failed: expected " + etag + ", got " + *digest);
  }
  return {};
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
