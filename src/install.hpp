#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "destination.hpp"
#include "error.hpp"
#include "pin_file.hpp"
#include "temp_file.hpp"
#include "platform/file_handle.hpp"

namespace corvath {

class HttpClient;
struct RangedChoice;

enum class Copy { Raw, Compressed };

// What an install does with the SHA-256 and size of the bytes it installs, digested in the same
// pass as its other checks: holds them to a pin, hands them back to the caller, or both.
struct PinDigestUse {
  const PinnedArtifact* expected = nullptr;            // the bytes must match it, else the install fails
  std::optional<PinnedArtifact>* measured = nullptr;   // receives them once the bytes are installed
  bool wanted() const { return expected != nullptr || measured != nullptr; }
};

struct RetrySettings {
  int attempts = 3;
  // Before attempt n (n >= 2) the pause is n times this unit: 2 s, then 3 s.
  std::chrono::milliseconds pauseUnit{std::chrono::seconds(1)};
};

// Up to `attempts` attempts of downloadCopy with growing pauses. Gives back the installed
// copy's ETag (empty when the response had none), or the last error unchanged. With `ranged`
// (the HEAD that chose this copy, and the connection settings) a large object comes as parallel
// ranges where the server offers them; an attempt that found the object changed marks the
// choice for the next attempt to describe it anew.
Result<std::string> downloadWithRetries(HttpClient& http, const Destination& target, const std::string& url,
                                        Copy copy, const RetrySettings& settings = {},
                                        RangedChoice* ranged = nullptr, FileHandle* installed = nullptr,
                                        const PinDigestUse& pin = {});

// One attempt: stream into a temporary file beside the artifact, verify, set mode 0644, rename
// over the artifact, record the ETag sidecar. With `pin`, the installed bytes' SHA-256 and size are
// digested in the same pass as the other checks (see PinDigestUse). Every step works through the held directory and
// the temporary file's own handle (see TempFile). Gives back the ETag of the response. With
// `installed`, it gets a handle of the file that was verified and installed.
Result<std::string> downloadCopy(HttpClient& http, const Destination& target, const std::string& url, Copy copy,
                                    RangedChoice* ranged = nullptr, FileHandle* installed = nullptr,
                                    const PinDigestUse& pin = {});

// The temporary file that every install of the artifact is written into:
// ".<name>.part-<digits>" beside it.
Result<TempFile> createInstallTemp(const Destination& target);

// The steps every install shares once the temporary file holds the artifact: set mode 0644 on the
// open file, close it, run `check` on the closed file, rename it over the artifact once its name
// still refers to it, and record `etag` in the sidecar when it is not empty. With `installed`,
// it gets a handle of the installed file, for whatever reads it afterwards without its name.
// With `pinned` (whose SHA-256 `check` has proven) the pin record names the installed bytes'
// hash; without, a pin record left from before is removed ahead of the rename.
Status installTemp(TempFile& temp, const Destination& target, const std::string& etag,
                   const std::function<Status()>& check, FileHandle* installed = nullptr,
                   const PinnedArtifact* pinned = nullptr);

// The "saved" line that follows every successful install.
void logSaved(const Destination& target);

}  // namespace corvath
