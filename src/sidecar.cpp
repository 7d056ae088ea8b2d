#include "sidecar.hpp"

#include <cstdint>

#include "log.hpp"
#include "platform/file.hpp"

namespace corvath {

SidecarRead readSidecar(const Destination& target) {
  Result<FileHandle> file = openRegularForReading(target.dir, target.sidecarName, target.sidecarPath);
  if (!file) return {};
  std::string content;
  uint8_t buffer[16 << 10];
  for (;;) {
    Result<size_t> n = platform::read(*file, buffer, target.sidecarPath);
    if (!n) return {};
    if (*n == 0) break;
    if (content.size() + *n > kSidecarReadLimit) return {std::nullopt, true};
    content.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return {std::move(content), false};
}

void writeSidecar(const Destination& target, const std::string& etag) {
  // Its temporary file is named like the artifact's, so that a run killed meanwhile leaves only
  // the kind of file that a killed download leaves.
  Status written =
      replaceFileContent(target.dir, target.sidecarName, target.sidecarPath, etag, {0644}, target.tempPrefix);
  if (!written) logWarning("could not record etag for " + target.name + ": " + written.error().message());
}

}  // namespace corvath
