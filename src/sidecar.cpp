#include "sidecar.hpp"

#include <cstdint>

#include "log.hpp"
#include "platform/directory.hpp"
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

std::string pinRecordContent(const Destination& target, const std::string& sha256) {
  return sha256 + "  " + target.name + "\n";
}

bool pinRecordNames(const Destination& target, const std::string& sha256,
                    std::chrono::system_clock::time_point artifactModified) {
  Result<FileHandle> file = openRegularForReading(target.dir, target.pinRecordName, target.pinRecordPath);
  if (!file) return false;
  // Bytes changed after they were checked are not the bytes the record speaks of.
  Result<FileInfo> recorded = platform::info(*file, target.pinRecordPath);
  if (!recorded || recorded->modified < artifactModified) return false;
  const std::string wanted = pinRecordContent(target, sha256);
  // One byte more than the record can hold tells a longer file apart.
  std::string content(wanted.size() + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    Result<size_t> n = platform::read(
        *file, {reinterpret_cast<uint8_t*>(content.data()) + filled, content.size() - filled}, target.pinRecordPath);
    if (!n) return false;
    if (*n == 0) break;
    filled += *n;
  }
  content.resize(filled);
  return content == wanted;
}

void writePinRecord(const Destination& target, const std::string& sha256) {
  Status written = replaceFileContent(target.dir, target.pinRecordName, target.pinRecordPath,
                                      pinRecordContent(target, sha256), {0644}, target.tempPrefix);
  if (!written) logWarning("could not record SHA-256 for " + target.name + ": " + written.error().message());
}

void removePinRecord(const Destination& target) {
  if (!statEntry(target.dir, target.pinRecordName, target.pinRecordPath)) return;
  (void)platform::removeFile(target.dir.handle(), target.pinRecordName);
}

}  // namespace corvath
