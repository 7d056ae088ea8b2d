#include "private_download.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include "dest_dir.hpp"
#include "environment.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "platform/directory.hpp"
#include "platform/process.hpp"
#include "release.hpp"

namespace corvath {

Status awsPrivateDownload(const std::string& artifactName, const std::string& destPath) {
  const std::string bucket = envOrEmpty("INT_LIBRARY_BUCKET");
  if (bucket.empty()) return Error("S3_PRIVATE set but INT_LIBRARY_BUCKET is empty");
  std::string region = envOrEmpty("INT_LIBRARY_REGION");
  if (region.empty()) region = kDefaultRegion;
  const std::string prefix = trimSlashes(envOrEmpty("INT_LIBRARY_PATH"));

  const std::string key = prefix.empty() ? artifactName : prefix + "/" + artifactName;
  const std::string uri = "s3://" + bucket + "/" + key;

  // Announced before the lookup, so a missing tool still shows what was being fetched.
  logLine("copying " + uri + " via aws cli...");

  Result<std::string> program = lookPath("aws", envOrEmpty("PATH"));
  if (!program) {
    if (program.error().holds(ErrorKind::NotFoundOnPath)) {
      return Error::wrap("aws CLI not found; required for S3_PRIVATE downloads", program.error());
    }
    return Error::wrap("aws s3 cp " + uri + " failed", program.error());
  }

  // The tool's own output joins our log on standard error; our standard output stays clean.
  ChildStdio stdio;
  stdio.output = platform::StandardStream::Error;
  const std::vector<std::string> argv = {"aws", "s3", "cp", uri, destPath, "--region", region};

  // Opened before the tool runs, so that the file it leaves is looked for where it was asked
  // to write it.
  Result<DestDir> dir = DestDir::openFor(destPath, destPath);

  Result<ChildProcess> child = ChildProcess::start(*program, argv, stdio);
  if (!child) return Error::wrap("aws s3 cp " + uri + " failed", child.error());
  if (Status ended = child->wait(); !ended) {
    return Error::wrap("aws s3 cp " + uri + " failed", ended.error());
  }

  // The tool creates the file under our umask; the installed library is always 0644. The mode
  // goes through a handle of that very file: a link at the name is never followed.
  Status moded = dir ? platform::setPermissionsAt(dir->handle(), baseName(destPath), {0644}, destPath)
                     : Status(Error::fromErrno("chmod", destPath, ENOENT));
  if (!moded) logWarning("could not chmod " + baseName(destPath) + ": " + moded.error().message());
  return {};
}

}  // namespace corvath
