#include "private_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "dest_dir.hpp"
#include "environment.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "release.hpp"

namespace corvath {

namespace {

// Sets mode 0644 on the regular file that the tool left at `destPath`. The mode goes through a
// descriptor of that very file: a link at the name is never followed.
Status setInstalledMode(const DestDir& dir, const std::string& destPath) {
  UniqueFd fd(::openat(dir.fd(), baseName(destPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Error("chmod " + destPath + ": not a regular file (a symbolic link)");
    return Error::fromErrno("chmod", destPath, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("chmod", destPath, errno);
  if (!S_ISREG(st.st_mode)) return Error("chmod " + destPath + ": not a regular file");
  if (::fchmod(fd.get(), 0644) != 0) return Error::fromErrno("chmod", destPath, errno);
  return {};
}

}  // namespace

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
  stdio.stdinPath = "/dev/null";
  stdio.stdoutFd = STDERR_FILENO;
  stdio.stderrFd = STDERR_FILENO;
  const std::vector<std::string> argv = {"aws", "s3", "cp", uri, destPath, "--region", region};

  // Opened before the tool runs, so that the file it leaves is looked for where it was asked
  // to write it.
  Result<DestDir> dir = DestDir::openFor(destPath, destPath);

  Result<ChildProcess> child = ChildProcess::start(*program, argv, stdio);
  if (!child) return Error::wrap("aws s3 cp " + uri + " failed", child.error());
  if (Status ended = child->wait(); !ended) {
    return Error::wrap("aws s3 cp " + uri + " failed", ended.error());
  }

  // The tool creates the file under our umask; the installed library is always 0644.
  Status moded = dir ? setInstalledMode(*dir, destPath) : Status(Error::fromErrno("chmod", destPath, ENOENT));
  if (!moded) logWarning("could not chmod " + baseName(destPath) + ": " + moded.error().message());
  return {};
}

}  // namespace corvath
