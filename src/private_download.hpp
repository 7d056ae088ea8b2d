#pragma once

#include <string>
#include <string_view>

#include "dest_dir.hpp"
#include "error.hpp"
#include "pin_file.hpp"

namespace corvath {

// Fetches one artifact through the AWS command-line tool (`aws s3 cp`), for private buckets.
// With `pinned`, the tool writes a temporary file beside the artifact, which replaces the
// artifact only when it has the pinned SHA-256 and size; otherwise the artifact is untouched.
Status awsPrivateDownload(const std::string& artifactName, const std::string& destPath,
                          const PinnedArtifact* pinned = nullptr);

// Asks the AWS command-line tool whether the private bucket holds the artifact
// (`aws s3api head-object`). False when the bucket answers that it has no such object; any
// other failure is an error, after the tool's own complaint has been passed on to standard
// error. The tool's answer is held in an unnamed file in `scratch` while it is read.
Result<bool> awsPrivateObjectExists(const std::string& artifactName, const DestDir& scratch);

// Whether the AWS tool's output says that a HeadObject request found no such object: status
// 404, or 403, which S3 gives for a missing key to a caller that may not list the bucket.
bool reportsNoSuchObject(std::string_view toolOutput);

}  // namespace corvath
