#pragma once

#include <string>

#include "error.hpp"
#include "sync.hpp"

namespace corvath {

class HttpClient;

// Writes the pin file at `pinPath` for the release `version` (the latest when empty) and
// installs nothing: every artifact of pinnedPlatformArtifactNames() is fetched through the
// public way, with its usual checks, into a temporary folder beside the pin file, and its
// installed form's SHA-256 and size recorded. An artifact the store does not have is left out
// with a note; any other failure leaves an existing pin file as it was.
Status writePinFile(HttpClient& http, const std::string& pinPath, const std::string& version,
                    const SyncSettings& settings);

}  // namespace corvath
