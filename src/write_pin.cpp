#include "write_pin.hpp"

#include <optional>
#include <utility>

#include "dest_dir.hpp"
#include "digest.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "pin_file.hpp"
#include "platform/directory.hpp"
#include "platform/random.hpp"
#include "private_download.hpp"
#include "release.hpp"

namespace corvath {

namespace {

// A folder of its own beside the pin file that the artifacts are fetched into, removed with
// whatever the fetches left in it.
class FetchFolder {
 public:
  static Result<FetchFolder> create(const DestDir& parent, const std::string& pinName) {
    const std::string name = "." + pinName + ".fetch-" + std::to_string(platform::randomNumber());
    const std::string path = joinPath(parent.path(), name);
    if (Status made = platform::makeDirectory(parent.handle(), name, {0700}, path); !made) return made.error();
    Result<DestDir> held = DestDir::open(path);
    if (!held) {
      (void)platform::removeEmptyDirectory(parent.handle(), name);
      return held.error();
    }
    return FetchFolder(parent, name, std::move(*held));
  }

  FetchFolder(FetchFolder&& other) noexcept
      : parent_(other.parent_), name_(std::move(other.name_)), held_(std::exchange(other.held_, std::nullopt)) {}
  FetchFolder& operator=(FetchFolder&&) = delete;
  FetchFolder(const FetchFolder&) = delete;
  FetchFolder& operator=(const FetchFolder&) = delete;
  ~FetchFolder() {
    if (!held_) return;
    for (const std::string& entry : platform::listNames(held_->handle())) {
      (void)platform::removeFile(held_->handle(), entry);
    }
    (void)platform::removeEmptyDirectory(parent_.handle(), name_);
  }

  const std::string& path() const { return held_->path(); }
  const DestDir& dir() const { return *held_; }

 private:
  FetchFolder(const DestDir& parent, std::string name, DestDir held)
      : parent_(parent), name_(std::move(name)), held_(std::move(held)) {}

  DestDir parent_;
  std::string name_;
  std::optional<DestDir> held_;
};

// Fetches one artifact through the public way into `fetched` and gives back what a pin records
// of it, as digested while it was installed; nothing when the store does not have it.
Result<std::optional<PinnedArtifact>> fetchPublicly(HttpClient& http, const std::string& url,
                                                    const std::string& fetched, SyncSettings settings) {
  std::optional<PinnedArtifact> measured;
  settings.measured = &measured;
  if (Status got = ensure(http, url, fetched, settings); !got) {
    if (got.error().kind() == ErrorKind::NotPublished) return std::optional<PinnedArtifact>();
    return got.error();
  }
  // The folder is new, so nothing in it was kept instead of installed.
  if (!measured) return Error("no digest was taken while " + baseName(fetched) + " was installed");
  return measured;
}

// Fetches one artifact through the AWS command-line tool into the folder and gives back what a
// pin records of it; nothing when the bucket does not have it. The tool writes the file unseen,
// so it is read once, for its digest.
Result<std::optional<PinnedArtifact>> fetchPrivately(const std::string& name, const FetchFolder& folder) {
  Result<bool> present = awsPrivateObjectExists(name, folder.dir());
  if (!present) return present.error();
  if (!*present) return std::optional<PinnedArtifact>();
  const std::string fetched = joinPath(folder.path(), name);
  if (Status copied = awsPrivateDownload(name, fetched); !copied) return copied.error();
  Result<FileHandle> file = openRegularForReading(folder.dir(), name, fetched);
  if (!file) return file.error();
  Result<ContentDigests> digests = filePinDigest(*file, fetched);
  if (!digests) return Error::wrap("could not hash " + name, digests.error());
  return std::optional<PinnedArtifact>(PinnedArtifact{digests->sha256Hex.value_or(""), digests->size});
}

}  // namespace

Status writePinFile(HttpClient& http, const std::string& pinPath, const std::string& version, FetchWay way,
                    const SyncSettings& settings) {
  Result<std::string> resolved = resolveVersionOrLatest(http, version);
  if (!resolved) return resolved.error();
  // The private way's objects lie where the environment says, whatever the version.
  std::string base;
  if (way == FetchWay::Public) {
    Result<std::string> url = baseURL(http, *resolved);
    if (!url) return url.error();
    base = *url;
  }

  const std::string pinName = baseName(pinPath);
  Result<DestDir> parent = DestDir::openFor(pinPath, pinPath);
  if (!parent) return parent.error();
  Result<FetchFolder> folder = FetchFolder::create(*parent, pinName);
  if (!folder) return Error::wrap("could not create a folder to fetch into", folder.error());

  PinFile pin;
  pin.version = "v" + *resolved;
  for (const std::string& name : pinnedPlatformArtifactNames()) {
    Result<std::optional<PinnedArtifact>> fetched =
        way == FetchWay::Public ? fetchPublicly(http, base + name, joinPath(folder->path(), name), settings)
                                : fetchPrivately(name, *folder);
    if (!fetched) return Error::wrap("failed to download " + name, fetched.error());
    if (!*fetched) {
      logNote(name + " is not in the store; left out of the pin");
      continue;
    }
    pin.artifacts[name] = **fetched;
    logLine("pinned " + name + " (SHA-256 " + (*fetched)->sha256 + ")");
  }
  return replaceFileContent(*parent, pinName, pinPath, serializePinFile(pin), {0644}, "." + pinName + ".tmp-");
}

}  // namespace corvath
