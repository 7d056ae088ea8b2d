#pragma once

#include <string>

#include "error.hpp"
#include "pin_file.hpp"

namespace corvath {

// Fetches one artifact through the AWS command-line tool (`aws s3 cp`), for private buckets.
// With `pinned`, the tool writes a temporary file beside the artifact, which replaces the
// artifact only when it has the pinned SHA-256 and size; otherwise the artifact is untouched.
Status awsPrivateDownload(const std::string& artifactName, const std::string& destPath,
                          const PinnedArtifact* pinned = nullptr);

}  // namespace corvath
