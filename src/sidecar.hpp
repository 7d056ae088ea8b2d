#pragma once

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

}  // namespace corvath
