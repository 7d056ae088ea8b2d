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

// An S3-compatible store or a mirror that serves the bucket path-style, named by the variables
// the AWS tools read, so that one setting moves this tool and the AWS CLI alike.
struct S3Endpoint {
  std::string url;       // https://host[:port][/prefix], without its one trailing "/"
  std::string variable;  // the variable that named it
};

// An endpoint value as it may be shown: user info becomes "***@", a query "?***" and a fragment
// "#***" (an empty query or fragment stays empty); a value with none of them is shown as given.
std::string redactedEndpoint(std::string_view value);

// Checks an endpoint value: an absolute https URL with a host, an optional port and path
// prefix, and no credentials, query or fragment. One trailing "/" is dropped. The error names
// the variable and the value, redacted.
Result<S3Endpoint> parseS3Endpoint(const std::string& variable, std::string_view value);

// The endpoint that AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, names (an empty value counts as
// unset); none when neither does or AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true" in any letter
// case, as the AWS tools read that switch.
Result<std::optional<S3Endpoint>> configuredS3Endpoint();

// The URL of the bucket's root without a closing "/": path-style under an endpoint, else the
// bucket's own endpoint.
std::string bucketRoot(const std::optional<S3Endpoint>& endpoint, const std::string& bucket,
                       const std::string& region);

// The version without one leading lowercase "v"; empty when the latest release must be resolved.
std::string withoutLeadingV(std::string_view version);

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

// The region of the bucket when INT_LIBRARY_REGION names none, for either way.
inline constexpr const char* kDefaultRegion = "us-west-2";

}  // namespace corvath
