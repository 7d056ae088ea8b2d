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

}  // namespace

Status writePinFile(HttpClient& http, const std::string& pinPath, const std::string& version,
                    const SyncSettings& settings) {
  Result<std::string> resolved = resolveVersionOrLatest(http, version);
  if (!resolved) return resolved.error();
  Result<std::string> base = baseURL(http, *resolved);
  if (!base) return base.error();

  const std::string pinName = baseName(pinPath);
  Result<DestDir> parent = DestDir::openFor(pinPath, pinPath);
  if (!parent) return parent.error();
  Result<FetchFolder> folder = FetchFolder::create(*parent, pinName);
  if (!folder) return Error::wrap("could not create a folder to fetch into", folder.error());

  PinFile pin;
  pin.version = "v" + *resolved;
  for (const std::string& name : pinnedPlatformArtifactNames()) {
    const std::string fetched = joinPath(folder->path(), name);
    if (Status got = ensure(http, *base + name, fetched, settings); !got) {
      if (got.error().kind() != ErrorKind::NotPublished) {
        return Error::wrap("failed to download " + name, got.error());
      }
      logNote(name + " is not in the store; left out of the pin");
      continue;
    }
    Result<FileHandle> file = openRegularForReading(folder->dir(), name, fetched);
    Result<ContentDigests> digests = file ? filePinDigest(*file, fetched) : Result<ContentDigests>(file.error());
    if (!digests) return Error::wrap("could not hash " + name, digests.error());
    pin.artifacts[name] = PinnedArtifact{*digests->sha256Hex, digests->size};
    logLine("pinned " + name + " (SHA-256 " + *digests->sha256Hex + ")");
  }
  return replaceFileContent(*parent, pinName, pinPath, serializePinFile(pin), {0644}, "." + pinName + ".tmp-");
}

}  // namespace corvath
