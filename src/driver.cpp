#include "driver.hpp"

#include <cstdio>
#include <map>
#include <optional>

#include "download_cache.hpp"
#include "environment.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "options.hpp"
#include "paths.hpp"
#include "pin_file.hpp"
#include "platform/terminal.hpp"
#include "private_download.hpp"
#include "release.hpp"
#include "sync.hpp"
#include "test_timings.hpp"
#include "write_pin.hpp"

namespace corvath {

namespace {

constexpr int kExitFatal = 1;
constexpr int kExitUsage = 2;

// Writes the fatal line; the caller returns the status to main, which ends the process.
[[nodiscard]] int fatalf(const std::string& message) {
  logLine(message);
  return kExitFatal;
}

// Usage texts go to standard error, where a failed write has nowhere to be reported.
void writeUsage(const std::string& text) { (void)platform::writeAll(platform::StandardStream::Error, text); }

// Checks the S3 endpoint setting before the public way makes its first request and, when one is
// set, names it, so that a CI log shows where the artifacts came from.
Status announceS3Endpoint() {
  Result<std::optional<S3Endpoint>> endpoint = configuredS3Endpoint();
  if (!endpoint) return endpoint.error();
  if (endpoint->has_value()) {
    // A usable endpoint carries no credentials; redacting anyway keeps any from ever showing.
    logLine("using S3 endpoint " + redactedEndpoint(endpoint->value().url) + " (from " + endpoint->value().variable +
            ")");
  }
  return {};
}

// The public way's connections, as the environment sets them.
void useConfiguredRanges(SyncSettings& sync, RangePolicy& ranges) {
  ranges.settings = rangedSettingsFrom(envOrEmpty("CORVATH_CONNECTIONS"));
  applyTestRangeTimings(ranges.settings);
  sync.ranges = &ranges;
}

// The download cache, as the environment sets it.
void useConfiguredCache(SyncSettings& sync, std::optional<DownloadCache>& cache) {
  cache = openConfiguredCache(envOrEmpty("CORVATH_CACHE_DIR"));
  if (cache) sync.cache = &*cache;
}

// Writes the pin file, fetching the artifacts the way S3_PRIVATE chooses.
int writePin(HttpClient& http, const std::string& pinPath, const std::string& version) {
  const FetchWay way = truthy(envOrEmpty("S3_PRIVATE")) ? FetchWay::Private : FetchWay::Public;
  SyncSettings sync;
  RangePolicy ranges;
  applyTestTimings(sync);
  std::optional<DownloadCache> cache;
  if (way == FetchWay::Public) useConfiguredRanges(sync, ranges);
  // The private way reads no endpoint; latest.json, fetched over HTTPS on either way, does.
  if (way == FetchWay::Public || withoutLeadingV(version).empty()) {
    if (Status announced = announceS3Endpoint(); !announced) return fatalf(announced.error().message());
  }
  if (way == FetchWay::Public) useConfiguredCache(sync, cache);
  if (Status written = writePinFile(http, pinPath, version, way, sync); !written) {
    return fatalf("could not write pin file " + quote(pinPath) + ": " + written.error().message());
  }
  return 0;
}

}  // namespace

int runDriver(const std::vector<std::string>& argv, HttpClient& http) {
  std::string programName = argv.empty() ? "corvath-download" : argv.front();
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());

  ParseOutcome parsed = parseOptions(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    writeUsage(usageText(programName));
    return 0;
  }
  if (const auto* rejected = std::get_if<Rejected>(&parsed)) {
    writeUsage(rejected->message + "\n" + usageText(programName));
    return kExitUsage;
  }
  const Options& options = std::get<Options>(parsed);

  // A pin is read and checked before any request: its release is the one installed. A skipped
  // run stays a no-op, whatever the pin file holds.
  const bool skipping = !options.printVersion && !options.writePin && truthy(envOrEmpty("SKIP_DOWNLOAD"));
  std::optional<PinFile> pin;
  if (options.pin && !skipping) {
    Result<PinFile> read = readPinFile(*options.pin);
    if (!read) return fatalf(read.error().message());
    if (!versionMatchesPin(*read, options.version)) {
      return fatalf("-version " + options.version + " is not the release " + read->version + " pinned by " +
                    quote(*options.pin));
    }
    pin = std::move(*read);
  }
  const std::string version = pin ? pin->version : options.version;

  if (options.printVersion) {
    // Only the latest release needs a request; a given version is printed without one.
    if (withoutLeadingV(version).empty()) {
      if (Status announced = announceS3Endpoint(); !announced) return fatalf(announced.error().message());
    }
    Result<std::string> printed = resolveVersionOrLatest(http, version);
    if (!printed) return fatalf(printed.error().message());
    // A version that did not reach standard output must not pass for printed: the caller
    // would go on with an empty one.
    if (Status written = platform::writeAll(platform::StandardStream::Output, *printed + "\n", "write version");
        !written) {
      return fatalf(written.error().message());
    }
    return 0;
  }

  if (options.writePin) return writePin(http, *options.writePin, options.version);

  if (skipping) {
    logLine("skipping download as requested by SKIP_DOWNLOAD");
    return 0;
  }

  Result<ArtifactNames> names = artifactNames();
  if (!names) return fatalf(names.error().message());

  std::vector<std::string> artifacts{names->library};
  if (options.header) artifacts.push_back(names->header);
  // Each artifact's pin; the library's must be there, a header left out of the pin is not fetched.
  std::map<std::string, Result<PinnedArtifact>> pinned;
  if (pin) {
    for (const std::string& name : artifacts) {
      Result<PinnedArtifact> entry = pinnedArtifact(*pin, *options.pin, name);
      if (!entry && name == names->library) return fatalf(entry.error().message());
      pinned.emplace(name, std::move(entry));
    }
  }

  if (Status made = makeDirectories(options.dest, 0755); !made) {
    return fatalf("failed to create destination " + quote(options.dest) + ": " + made.error().message());
  }

  bool privateWay = truthy(envOrEmpty("S3_PRIVATE"));
  std::string base;
  std::optional<DownloadCache> cache;
  SyncSettings sync;
  RangePolicy ranges;
  applyTestTimings(sync);
  if (!privateWay) {
    useConfiguredRanges(sync, ranges);
    if (Status announced = announceS3Endpoint(); !announced) return fatalf(announced.error().message());
    Result<std::string> url = baseURL(http, version);
    if (!url) return fatalf(url.error().message());
    base = *url;
    useConfiguredCache(sync, cache);
  }

  for (const std::string& name : artifacts) {
    std::string destPath = joinPath(options.dest, name);
    SyncSettings artifactSync = sync;
    Status fetched;
    if (auto entry = pinned.find(name); entry != pinned.end()) {
      if (entry->second) {
        artifactSync.pin = &*entry->second;
      } else {
        fetched = entry->second.error();
      }
    }
    if (fetched) {
      fetched = privateWay ? awsPrivateDownload(name, destPath, artifactSync.pin)
                           : ensure(http, base + name, destPath, artifactSync);
    }
    if (fetched) continue;
    if (name == names->header) {
      logWarning("could not fetch header " + name + ": " + fetched.error().message());
      continue;
    }
    return fatalf("failed to download " + name + ": " + fetched.error().message());
  }
  return 0;
}

}  // namespace corvath
