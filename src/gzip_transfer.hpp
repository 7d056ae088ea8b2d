#pragma once

#include <string>

#include "error.hpp"
#include "http_client.hpp"

namespace corvath {

// Fetches a gzip object, decompressing it into `sink` while the compressed bytes are digested,
// and checks the digest against an MD5-form ETag. Returns the response's ETag.
Result<std::string> httpDownloadGz(HttpClient& http, const std::string& url, BodySink& sink);

}  // namespace corvath
