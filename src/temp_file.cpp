#include "temp_file.hpp"

#include <cstdint>

#include "paths.hpp"
#include "platform/directory.hpp"
#include "platform/random.hpp"

namespace corvath {

namespace {

constexpr int kNameDraws = 10000;

}  // namespace

Result<TempFile> TempFile::create(const DestDir& dir, const std::string& prefix, Permissions permissions) {
  const std::string pattern = joinPath(dir.path(), prefix + "*");
  for (int draw = 1;; ++draw) {
    // An interrupt between the create and the registration of its clean-up would leave the file
    // behind: it waits until the file is registered (the tool's other threads block it).
    InterruptsBlocked blocked;
    std::string name = prefix + std::to_string(platform::randomNumber());
    Result<FileHandle> file =
        platform::createExclusive(dir.handle(), name, permissions, platform::Access::ReadWrite, pattern);
    if (file) {
      Result<FileInfo> created = platform::info(*file, joinPath(dir.path(), name));
      if (!created) {
        (void)platform::removeFile(dir.handle(), name);  // just created exclusively: ours
        return created.error();
      }
      return TempFile(dir, std::move(name), std::move(*file), created->identity);
    }
    if (!file.error().holds(ErrorKind::AlreadyExists) || draw == kNameDraws) return file.error();
  }
}

TempFile::TempFile(DestDir dir, std::string name, FileHandle file, FileIdentity identity)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(joinPath(dir_.path(), name_)),
      file_(std::move(file)),
      identity_(identity),
      onInterrupt_(dir_.handle(), name_, identity_) {}

Result<FileHandle> createAnonymousFile(const DestDir& dir, const std::string& prefix) {
  if (std::optional<FileHandle> unnamed = platform::createUnnamed(dir.handle())) return std::move(*unnamed);
  // File systems without unnamed files: a named one, unlinked before anything is written. Its
  // clean-up is registered until then, so that an interrupt cannot leave it behind either.
  Result<TempFile> named = TempFile::create(dir, prefix);
  if (!named) return named.error();
  // The TempFile, never committed, removes the name on its way out.
  return platform::duplicate(named->file(), named->path());
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      identity_(other.identity_),
      onInterrupt_(std::move(other.onInterrupt_)),
      committed_(other.committed_) {
  other.committed_ = true;
}

TempFile::~TempFile() {
  file_.reset();
  onInterrupt_.reset();
  if (!committed_ && !name_.empty()) removeIfSame(dir_, name_, identity_);
}

Status TempFile::setPermissions(Permissions permissions) {
  return platform::setPermissions(file_, permissions, path_);
}

Status TempFile::close() { return file_.closeChecked(path_); }

Status TempFile::commitTo(const std::string& targetName, const std::string& targetPath) {
  Result<FileInfo> named = statEntry(dir_, name_, path_);
  if (!named) return named.error();
  auto swapped = [&] {
    return Error("install " + targetPath + ": " + path_ + " is no longer the file this run wrote");
  };
  if (!named->regular() || named->identity != identity_) return swapped();
  if (Status renamed = platform::renameAt(dir_.handle(), name_, dir_.handle(), targetName); !renamed) {
    return Error("rename " + path_ + " " + targetPath + ": " + renamed.error().message());
  }
  onInterrupt_.reset();
  committed_ = true;
  // A swap between the check and the rename would have installed the other file: the attempt
  // fails rather than report it as installed.
  Result<FileInfo> installed = statEntry(dir_, targetName, targetPath);
  if (!installed) return installed.error();
  if (installed->identity != identity_) return swapped();
  return {};
}

}  // namespace corvath
