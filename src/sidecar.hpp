#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "destination.hpp"
#include "http_client.hpp"

namespace corvath {

// The sidecar `<artifact>.etag` beside an installed artifact: the ETag of the copy installed,
// which the next run's up-to-date check trusts first.

// A sidecar holds one ETag, which can be no longer than a response header; readers take this
// much more for white space around it. A larger file is not read: it counts as differing.
inline constexpr size_t kSidecarReadLimit = kMaxResponseHeaderBytes + (size_t{64} << 10);

// What a sidecar read gives: its content, nothing readable, or more than any sidecar the tool
// writes could hold.
struct SidecarRead {
  std::optional<std::string> content;
  bool tooLarge = false;
};

// Reads the regular file at the sidecar's name; a link or anything else there reads as nothing.
SidecarRead readSidecar(const Destination& target);

// Records the installed copy's ETag; a failure is only a warning. The sidecar is written whole
// under a new name and renamed over the old one, which keeps its permission bits; a link at its
// name is replaced, never followed.
void writeSidecar(const Destination& target, const std::string& etag);

// The record `<artifact>.sha256` beside an installed artifact, in sha256sum's format
// ("<64 hex>  <artifact name>\n"): written once the installed bytes were checked against a pin,
// so that later runs under the same pin need not read them again.
std::string pinRecordContent(const Destination& target, const std::string& sha256);

// Whether the record names exactly `sha256` for this artifact and was written no earlier than
// the artifact's last change (`artifactModified`); a link or anything but a regular file there
// never does.
bool pinRecordNames(const Destination& target, const std::string& sha256,
                    std::chrono::system_clock::time_point artifactModified);

// Records the checked SHA-256 like the ETag sidecar; a failure is only a warning.
void writePinRecord(const Destination& target, const std::string& sha256);

// Removes the record: bytes installed without a pin were checked against none.
void removePinRecord(const Destination& target);

}  // namespace corvath
