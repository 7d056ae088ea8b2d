#pragma once

#include <chrono>
#include <string>

#include "error.hpp"

namespace corvath {

class HttpClient;
struct RangedChoice;

enum class Copy { Raw, Compressed };

struct RetrySettings {
  int attempts = 3;
  // Before attempt n (n >= 2) the pause is n times this unit: 2 s, then 3 s.
  std::chrono::milliseconds pauseUnit{std::chrono::seconds(1)};
};

// Up to `attempts` attempts of downloadVariant with growing pauses; the last error unchanged.
Status downloadWithRetries(HttpClient& http, const std::string& url, const std::string& dest, Copy copy,
                           const RetrySettings& settings = {}, const RangedChoice* ranged = nullptr);

// One attempt: stream into a temporary file beside `dest`, verify, set mode 0644, rename over
// `dest`, record the ETag sidecar. With `ranged` (the HEAD that chose this copy, and the
// connection settings) a large object comes as parallel ranges where the server offers them.
Status downloadVariant(HttpClient& http, const std::string& url, const std::string& dest, Copy copy,
                       const RangedChoice* ranged = nullptr);

// Checks a raw download against an MD5-form ETag.
Status verifyIntegrity(const std::string& path, const std::string& etag);

// Records the installed copy's ETag in `<dest>.etag`; a failure is only a warning.
void writeSidecar(const std::string& dest, const std::string& etag);

std::string sidecarPath(const std::string& dest);

}  // namespace corvath
