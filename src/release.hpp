#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvath {

class HttpClient;

struct ArtifactNames {
  std::string library;
  std::string header;
};

// Artifact file names for a platform, e.g. corvath-linux-386.so and corvath-linux-386.h.
Result<ArtifactNames> artifactNamesFor(const std::string& os, const std::string& arch);
// Artifact file names for the platform this tool was built for.
Result<ArtifactNames> artifactNames();

// The bucket's endpoint, https://<bucket>.s3.<region>.<domain>.
std::string bucketEndpoint(const std::string& bucket, const std::string& region);

// The base URL of a release's artifact folder, always ending in "/".
Result<std::string> baseURL(HttpClient& http, const std::string& version);
// The given version without one leading "v", or the latest release's when none is given.
Result<std::string> resolveVersionOrLatest(HttpClient& http, const std::string& version);
// The latest release's version exactly as latest.json gives it.
Result<std::string> latestVersion(HttpClient& http, const std::string& bucket, const std::string& region);

// Reads a latest.json document; the version is absent when the document names none.
// Errors are the JSON reader's own.
Result<std::optional<std::string>> readLatestJson(std::string_view document);

// Largest latest.json accepted; the real document is a few dozen bytes.
inline constexpr size_t kLatestJsonLimit = 1024 * 1024;

// Environment helpers shared by the ways that read INT_LIBRARY_* settings.
std::string envOrEmpty(const char* name);
std::string trimSlashes(std::string_view path);

}  // namespace corvath
