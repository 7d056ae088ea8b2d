#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "dest_dir.hpp"
#include "error.hpp"
#include "temp_file.hpp"
#include "platform/file_handle.hpp"

namespace corvath {

class HttpClient;
struct RangedChoice;

enum class Copy { Raw, Compressed };

struct RetrySettings {
  int attempts = 3;
  // Before attempt n (n >= 2) the pause is n times this unit: 2 s, then 3 s.
  std::chrono::milliseconds pauseUnit{std::chrono::seconds(1)};
};

// Up to `attempts` attempts of downloadVariant with growing pauses. Gives back the installed
// copy's ETag (empty when the response had none), or the last error unchanged.
Result<std::string> downloadWithRetries(HttpClient& http, const std::string& url, const std::string& dest,
                                        Copy copy, const RetrySettings& settings = {});

// The same in `dir`, the directory of `dest` already opened (when given). With `ranged` (the
// HEAD that chose this copy, and the connection settings) a large object comes as parallel
// ranges where the server offers them; an attempt that found the object changed marks the
// choice for the next attempt to describe it anew.
Result<std::string> downloadWithRetries(HttpClient& http, const std::optional<DestDir>& dir,
                                        const std::string& url, const std::string& dest, Copy copy,
                                        const RetrySettings& settings = {}, RangedChoice* ranged = nullptr,
                                        FileHandle* installed = nullptr);

// One attempt: stream into a temporary file beside `dest`, verify, set mode 0644, rename over
// `dest`, record the ETag sidecar. Every step works through the directory's descriptor and the
// temporary file's own descriptor (see TempFile). Gives back the ETag of the response. With
// `installed`, it gets a descriptor of the file that was verified and installed.
Result<std::string> downloadVariant(HttpClient& http, const std::string& url, const std::string& dest, Copy copy,
                                    RangedChoice* ranged = nullptr);
Result<std::string> downloadVariant(HttpClient& http, const DestDir& dir, const std::string& url,
                                    const std::string& dest, Copy copy, RangedChoice* ranged = nullptr,
                                    FileHandle* installed = nullptr);

// The temporary file that every install of `dest` is written into: ".<name>.part-<digits>" beside
// it, in `dir` (the directory of `dest`, opened here when not given).
Result<TempFile> createInstallTemp(const DestDir& dir, const std::string& dest);
Result<TempFile> createInstallTemp(const std::string& dest);

// The steps every install shares once the temporary file holds the artifact: set mode 0644 on the
// open file, close it, run `check` on the closed file, rename it over `dest` once its name still
// refers to it, and record `etag` in the sidecar when it is not empty. With `installed`, it gets
// a descriptor of the installed file, for whatever reads it afterwards without its name.
Status installTemp(TempFile& temp, const std::string& dest, const std::string& etag,
                   const std::function<Status()>& check, FileHandle* installed = nullptr);

// The "saved" line that follows every successful install.
void logSaved(const std::string& dest);

// Checks a raw download against an MD5-form ETag.
Status verifyIntegrity(const std::string& path, const std::string& etag);

// Records the installed copy's ETag in `<dest>.etag`; a failure is only a warning.
// The sidecar is written whole under a new name and renamed over the old one, which keeps its
// permission bits; a link at its name is replaced, never followed.
void writeSidecar(const std::string& dest, const std::string& etag);
void writeSidecar(const DestDir& dir, const std::string& dest, const std::string& etag);

std::string sidecarPath(const std::string& dest);

}  // namespace corvath
