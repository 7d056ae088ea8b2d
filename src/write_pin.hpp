#pragma once

#include <string>

#include "error.hpp"
#include "sync.hpp"

namespace corvath {

class HttpClient;

// How the artifacts are fetched: over HTTPS from the store, or through the AWS command-line tool
// from a private bucket.
enum class FetchWay { Public, Private };

// Writes the pin file at `pinPath` for the release `version` (the latest when empty) and
// installs nothing: every artifact of pinnedPlatformArtifactNames() is fetched the given way,
// with its usual checks, into a temporary folder beside the pin file, and its installed form's
// SHA-256 and size recorded (on the public way as digested while it was installed). An artifact
// the store does not have is left out with a note; any other failure leaves an existing pin file
// as it was. `settings` are the public way's.
Status writePinFile(HttpClient& http, const std::string& pinPath, const std::string& version, FetchWay way,
                    const SyncSettings& settings);

}  // namespace corvath
