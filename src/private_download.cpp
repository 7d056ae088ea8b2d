#include "private_download.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "dest_dir.hpp"
#include "destination.hpp"
#include "digest.hpp"
#include "install.hpp"
#include "sidecar.hpp"
#include "temp_file.hpp"
#include "environment.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "platform/directory.hpp"
#include "platform/process.hpp"
#include "release.hpp"

namespace corvath {

namespace {

// Checks the file the tool wrote at the temporary name against the pin and renames it over the
// artifact. The file is opened without following a link and read through that handle; it is
// renamed only while the name still refers to it.
Status installPinnedCopy(const TempFile& temp, const Destination& target, const PinnedArtifact& pinned) {
  const std::string tempName = baseName(temp.path());
  Result<FileHandle> file = openRegularForReading(target.dir, tempName, temp.path());
  if (!file) return file.error();
  Result<ContentDigests> got = filePinDigest(*file, temp.path());
  if (!got) return Error::wrap("could not hash downloaded file " + tempName, got.error());
  Result<FileInfo> copied = platform::info(*file, temp.path());
  if (!copied) return copied.error();
  // Whatever happens next, a file the tool left at the temporary name does not stay.
  struct Leftover {
    const DestDir& dir;
    const std::string& name;
    FileIdentity identity;
    ~Leftover() { removeIfSame(dir, name, identity); }
  } leftover{target.dir, tempName, copied->identity};
  if (Status verified = verifyAgainstPin(target.name, pinned, got->sha256Hex.value_or(""), got->size); !verified) {
    return verified;
  }
  if (Status moded = platform::setPermissions(*file, {0644}, temp.path()); !moded) return moded;
  Result<FileInfo> named = statEntry(target.dir, tempName, temp.path());
  if (!named || !named->regular() || named->identity != copied->identity) {
    return Error("rename " + temp.path() + ": the file was replaced before it was installed");
  }
  removePinRecord(target);
  if (Status renamed = platform::renameAt(target.dir.handle(), tempName, target.dir.handle(), target.name); !renamed) {
    return Error::wrap("rename " + temp.path(), renamed.error());
  }
  writePinRecord(target, pinned.sha256);
  return {};
}

// Where an artifact lies in the private bucket, as the environment names it.
struct PrivateObject {
  std::string bucket;
  std::string region;
  std::string key;
  std::string uri;  // s3://<bucket>/<key>
};

Result<PrivateObject> privateObjectOf(const std::string& artifactName) {
  PrivateObject object;
  object.bucket = envOrEmpty("INT_LIBRARY_BUCKET");
  if (object.bucket.empty()) return Error("S3_PRIVATE set but INT_LIBRARY_BUCKET is empty");
  object.region = envOrEmpty("INT_LIBRARY_REGION");
  if (object.region.empty()) object.region = kDefaultRegion;
  const std::string prefix = trimSlashes(envOrEmpty("INT_LIBRARY_PATH"));
  object.key = prefix.empty() ? artifactName : prefix + "/" + artifactName;
  object.uri = "s3://" + object.bucket + "/" + object.key;
  return object;
}

// The AWS tool on the search path. A lookup that failed for another reason than its absence
// reads as `failure`.
Result<std::string> findAws(const std::string& failure) {
  Result<std::string> program = lookPath("aws", envOrEmpty("PATH"));
  if (!program) {
    if (program.error().holds(ErrorKind::NotFoundOnPath)) {
      return Error::wrap("aws CLI not found; required for S3_PRIVATE downloads", program.error());
    }
    return Error::wrap(failure, program.error());
  }
  return program;
}

// The start of what the tool wrote into `file`: its answer to one question is a few lines.
std::string answerOf(const FileHandle& file) {
  constexpr size_t kLimit = size_t{64} << 10;
  std::string text;
  (void)readWhole(file, "aws output", [&](std::span<const uint8_t> piece) {
    const size_t room = kLimit - std::min(kLimit, text.size());
    text.append(reinterpret_cast<const char*>(piece.data()), std::min(room, piece.size()));
  });
  return text;
}

}  // namespace

bool reportsNoSuchObject(std::string_view toolOutput) {
  // A HEAD's error has no body, so the tool can only give the status: 404 for a missing key,
  // 403 where the caller may not list the bucket and S3 will not say whether the key exists.
  for (std::string_view status : {"404", "403"}) {
    const std::string said = "An error occurred (" + std::string(status) + ") when calling the HeadObject operation";
    if (toolOutput.find(said) != std::string_view::npos) return true;
  }
  return false;
}

Result<bool> awsPrivateObjectExists(const std::string& artifactName, const DestDir& scratch) {
  Result<PrivateObject> object = privateObjectOf(artifactName);
  if (!object) return object.error();
  const std::string failure = "aws s3api head-object " + object->uri + " failed";
  Result<std::string> program = findAws(failure);
  if (!program) return program.error();

  // The tool's answer is kept, to tell a missing object from any other failure by what it says.
  Result<FileHandle> answer = createAnonymousFile(scratch, ".aws-answer-");
  if (!answer) return Error::wrap(failure, answer.error());
  ChildStdio stdio;
  stdio.output = &*answer;
  stdio.errors = &*answer;
  // "--name=value": a key that starts with a dash is still taken as the value.
  const std::vector<std::string> argv = {"aws", "s3api", "head-object", "--bucket=" + object->bucket,
                                         "--key=" + object->key, "--region", object->region};
  Result<ChildProcess> child = ChildProcess::start(*program, argv, stdio);
  if (!child) return Error::wrap(failure, child.error());
  Status ended = child->wait();
  if (ended) return true;
  const std::string said = answerOf(*answer);
  if (reportsNoSuchObject(said)) return false;
  // Any other failure: the tool's own complaint joins our log, as a copy's does.
  (void)platform::writeAll(platform::StandardStream::Error, said);
  return Error::wrap(failure, ended.error());
}

Status awsPrivateDownload(const std::string& artifactName, const std::string& destPath,
                          const PinnedArtifact* pinned) {
  Result<PrivateObject> object = privateObjectOf(artifactName);
  if (!object) return object.error();
  const std::string& uri = object->uri;

  // Announced before the lookup, so a missing tool still shows what was being fetched.
  logLine("copying " + uri + " via aws cli...");

  const std::string failure = "aws s3 cp " + uri + " failed";
  Result<std::string> program = findAws(failure);
  if (!program) return program.error();

  // The tool's own output joins our log on standard error; our standard output stays clean.
  ChildStdio stdio;
  stdio.output = platform::StandardStream::Error;

  // Opened before the tool runs, so that the file it leaves is looked for where it was asked
  // to write it.
  Result<DestDir> dir = DestDir::openFor(destPath, destPath);

  // Under a pin the tool writes a temporary file beside the artifact, whose name is taken here.
  std::optional<Destination> target;
  std::optional<TempFile> temp;
  if (pinned != nullptr) {
    if (!dir) return dir.error();
    target.emplace(*dir, destPath);
    Result<TempFile> created = createInstallTemp(*target);
    if (!created) return created.error();
    temp.emplace(std::move(*created));
  }
  const std::string written = temp ? temp->path() : destPath;
  const std::vector<std::string> argv = {"aws", "s3", "cp", uri, written, "--region", object->region};

  Result<ChildProcess> child = ChildProcess::start(*program, argv, stdio);
  if (!child) return Error::wrap(failure, child.error());
  if (Status ended = child->wait(); !ended) return Error::wrap(failure, ended.error());
  if (temp) return installPinnedCopy(*temp, *target, *pinned);

  // The tool creates the file under our umask; the installed library is always 0644. The mode
  // goes through a handle of that very file: a link at the name is never followed.
  Status moded = dir ? platform::setPermissionsAt(dir->handle(), baseName(destPath), {0644}, destPath)
                     : Status(Error::fromErrno("chmod", destPath, ENOENT));
  if (!moded) logWarning("could not chmod " + baseName(destPath) + ": " + moded.error().message());
  return {};
}

}  // namespace corvath
