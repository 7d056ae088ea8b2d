#pragma once

#include <string>

#include "dest_dir.hpp"
#include "error.hpp"

namespace corvath {

// One artifact's place in the destination, made once per artifact and handed to the lock, the
// up-to-date decision, the install and the cache: the directory held open, and the names and
// paths of the artifact, its lock and its sidecar in it.
struct Destination {
  DestDir dir;
  std::string name;         // the artifact's file name, e.g. "corvath-linux-amd64.so"
  std::string path;         // the artifact as messages show it
  std::string lockName;     // "<name>.lock"
  std::string lockPath;
  std::string sidecarName;  // "<name>.etag", the installed copy's ETag
  std::string sidecarPath;
  std::string pinRecordName;  // "<name>.sha256", the installed bytes' SHA-256 once checked against a pin
  std::string pinRecordPath;
  // The temporary files an install writes beside the artifact: ".<name>.part-<digits>".
  std::string tempPrefix;

  // Opens the directory that holds `path`; a failure reads as a failed open of its lock, the
  // first file a run creates there.
  static Result<Destination> open(const std::string& path);
  Destination(DestDir held, const std::string& artifactPath);
};

}  // namespace corvath
