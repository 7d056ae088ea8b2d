#pragma once

#include <string>

#include "error.hpp"

namespace corvath {

// Fetches one artifact through the AWS command-line tool (`aws s3 cp`), for private buckets.
Status awsPrivateDownload(const std::string& artifactName, const std::string& destPath);

}  // namespace corvath
