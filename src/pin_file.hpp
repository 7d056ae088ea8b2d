#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvath {

// What a pin file records of one artifact: its installed (decompressed) form.
struct PinnedArtifact {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;

  bool operator==(const PinnedArtifact&) const = default;
};

// A pin file: one release and the artifacts of it that may be installed, by name.
struct PinFile {
  std::string version;                            // always with one leading "v", e.g. "v1.4.0"
  std::map<std::string, PinnedArtifact> artifacts;  // in byte order of the names

  bool operator==(const PinFile&) const = default;
};

// Reads a pin file's bytes. `source` names the file in the error, which says in one line what
// is wrong: "pin file \"<source>\": <reason>". The version is normalised to its "v" form and
// hashes to lower case.
Result<PinFile> parsePinFile(std::string_view source, std::string_view bytes);

// Reads and parses the pin file at `path`; an unreadable file is an error in the same form.
Result<PinFile> readPinFile(const std::string& path);

// The pin file's bytes: UTF-8 JSON with keys sorted, two spaces of indent, each artifact on one
// line and a newline at the end. Equal pins give equal bytes.
std::string serializePinFile(const PinFile& pin);

// The artifact pinned under `name`; the error names the pin file and the artifact.
Result<PinnedArtifact> pinnedArtifact(const PinFile& pin, std::string_view source, std::string_view name);

// A version as a pin file records it, one leading "v" added when absent ("1.4.0" -> "v1.4.0").
// The error says why the version cannot name a release folder (empty, a slash, a space, ...).
Result<std::string> pinVersionOf(std::string_view version);

// Whether a -version value names the pinned release (an empty value names any).
bool versionMatchesPin(const PinFile& pin, std::string_view version);

// Checks an artifact's installed bytes, as digested, against its pin; the error is the
// integrity failure that names the artifact and both values.
Status verifyAgainstPin(std::string_view name, const PinnedArtifact& pinned, std::string_view sha256,
                        std::uint64_t size);

// Every artifact name a pin is written for: libraries and headers of linux, darwin and windows
// on 386, amd64 and arm64, each library followed by its header.
std::vector<std::string> pinnedPlatformArtifactNames();

}  // namespace corvath
