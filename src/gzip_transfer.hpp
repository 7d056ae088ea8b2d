#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "http_client.hpp"

namespace corvath {

// What a verified transfer brings back: the response's ETag, and the full-object checksum the
// stored bytes were proven against, if the response reported one.
struct Downloaded {
  std::string etag;
  std::optional<ObjectChecksum> checksum;
};

// Fetches a gzip object, decompressing it into `sink` while the compressed bytes are digested,
// and checks them against an MD5-form ETag and against the object's full-object checksum.
Result<Downloaded> httpDownloadGz(HttpClient& http, const std::string& url, BodySink& sink);

}  // namespace corvath
