/*
 * Derives from an artifact's path the names and paths of the files kept beside it, and opens their
 * directory.
 */
#include "destination.hpp"

#include "paths.hpp"

namespace corvath {

Result<Destination> Destination::open(const std::string& path) {
  Result<DestDir> dir = DestDir::openFor(path, path + ".lock");
  if (!dir) return dir.error();
  return Destination(std::move(*dir), path);
}

// Members are initialised in declaration order, so `name` and `path` must stay declared ahead of
// those built from them: "out/a.so" gives the lock "a.so.lock" and the prefix ".a.so.part-".
Destination::Destination(DestDir held, const std::string& artifactPath)
    : dir(std::move(held)),
      name(baseName(artifactPath)),
      path(artifactPath),
      lockName(name + ".lock"),
      lockPath(path + ".lock"),
      sidecarName(name + ".etag"),
      sidecarPath(path + ".etag"),
      pinRecordName(name + ".sha256"),
      pinRecordPath(path + ".sha256"),
      tempPrefix("." + name + ".part-") {}

}  // namespace corvath
