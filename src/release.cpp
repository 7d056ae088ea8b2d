/*
 * Works out where the library artifacts of a release live: their file names for a platform, and
 * the https folder URL that holds them. baseURL ties the parts together. It takes bucket, region,
 * folder and endpoint from the environment, and when neither a folder nor a version is given it
 * goes through resolveVersionOrLatest and latestVersion to fetch latest.json and read the version
 * from it. The JSON text is checked and adjusted first, then read by a SAX reader that tracks its
 * position with a stack. Failures travel upward as Error values, with context added at some of the
 * steps.
 */
#include "release.hpp"

#include <nlohmann/json.hpp>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "build_config.hpp"
#include "environment.hpp"
#include "http_client.hpp"
#include "json_error.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "unicode_fold.hpp"

namespace corvath {

namespace {

std::string settingOr(const char* name, const std::string& fallback) {
  std::string value = envOrEmpty(name);
  // An empty value counts as no setting, so blanking the variable brings the fallback back.
  return value.empty() ? fallback : value;
}

std::string bucketSetting() { return settingOr("INT_LIBRARY_BUCKET", build::kDefaultBucket); }
std::string regionSetting() { return settingOr("INT_LIBRARY_REGION", kDefaultRegion); }

// SAX reader that applies latest.json's rules as it goes: members named release (at the top)
// and version (inside release) are matched exactly or under case folding, later members win,
// null changes nothing, and a value of another type spoils the document.
class LatestJsonReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Stays unset until a string is met at release.version. A later null, or a second release object
  // without a version, leaves the earlier string in place.
  std::optional<std::string> version;
  // The first mismatch found. It does not stop the parse, so readLatestJson must look at it even
  // when the parse succeeds.
  std::optional<std::string> typeError;
  std::string syntaxError;

  bool null() override { return scalar("null", false); }
  bool boolean(bool) override { return scalar("boolean", false); }
  bool number_integer(number_integer_t) override { return scalar("number", false); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", false); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", false); }
  bool binary(binary_t&) override { return scalar("binary", false); }
  bool string(string_t& value) override {
    if (role() == Role::Version) {
      version = value;
      return true;
    }
    return scalar("string", false);
  }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // The name stays in the innermost frame until the next key replaces it, which is how role()
    // can place the value that follows. The parser reports keys inside an object only, so a frame
    // exists here.
    frames_.back().key = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError = jsonErrorText(ex);
    // Returning false ends the parse, and sax_parse then returns false as well.
    return false;
  }

 private:
  enum class Frame { Top, Release, Ignored };
  enum class Role { TopLevel, Release, Version, Ignored };
  struct FrameState {
    Frame frame;
    std::string key;
  };
  // One entry for each object or array now open, innermost last; empty before the document's first
  // value.
  std::vector<FrameState> frames_;

  // Tells what the value about to be read stands for, from the innermost frame and its last key.
  // In {"release":{"version":"1.2"}} the outer object finds no frame and is TopLevel, the inner
  // one finds Top with key release, and "1.2" finds Release with key version. A version member at
  // any other depth is Ignored.
  Role role() const {
    if (frames_.empty()) return Role::TopLevel;
    const FrameState& f = frames_.back();
    if (f.frame == Frame::Top && equalFold(f.key, "release")) return Role::Release;
    if (f.frame == Frame::Release && equalFold(f.key, "version")) return Role::Version;
    return Role::Ignored;
  }

  void noteTypeError(const char* found, const char* where, const char* wanted) {
    // Only the first mismatch is kept. Reading goes on after it, so that a syntax error further
    // down is still found and takes precedence.
    if (!typeError) {
      typeError = std::string("cannot read a ") + found + " as " + where + " (want " + wanted + ")";
    }
  }

  bool scalar(const char* found, bool /*unused*/) {
    bool isNull = std::string_view(found) == "null";
    switch (role()) {
      case Role::TopLevel:
        if (!isNull) noteTypeError(found, "the document", "an object");
        break;
      case Role::Release:
        if (!isNull) noteTypeError(found, "release", "an object");
        break;
      case Role::Version:
        if (!isNull) noteTypeError(found, "release.version", "a string");
        break;
      case Role::Ignored:
        break;
    }
    // Goes on even after a mismatch, which has been noted and does not make the text invalid JSON.
    return true;
  }

  // Picks the frame for a container from its role, taken before the push while the parent is still
  // innermost. Arrays get an Ignored frame wherever they stand, so nothing inside [{"release":{}}]
  // is taken for the release.
  bool open(bool isObject) {
    Role r = role();
    Frame next = Frame::Ignored;
    if (isObject && r == Role::TopLevel) next = Frame::Top;
    if (isObject && r == Role::Release) next = Frame::Release;
    const char* found = isObject ? "object" : "array";
    if (r == Role::TopLevel && !isObject) noteTypeError(found, "the document", "an object");
    if (r == Role::Release && !isObject) noteTypeError(found, "release", "an object");
    if (r == Role::Version) noteTypeError(found, "release.version", "a string");
    // Ignored containers are pushed too: close() pops without looking, so every opening needs its
    // own entry.
    frames_.push_back({next, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }
};

// End of the JSON number that begins at `start`, or `start` when none begins there.
size_t numberEnd(std::string_view text, size_t start) {
  // Checks the bound itself, so callers may ask about a position past the end of the text.
  auto digitAt = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = start;
  if (i < text.size() && text[i] == '-') ++i;
  if (!digitAt(i)) return start;
  // JSON allows no digits after a leading zero: for "012" the number ends after the 0, and the
  // rest is left for the parser to refuse.
  if (text[i] == '0') {
    ++i;
  } else {
    while (digitAt(i)) ++i;
  }
  // The point belongs to the number only if a digit follows: "1." ends after the 1.
  if (i < text.size() && text[i] == '.' && digitAt(i + 1)) {
    i += 2;
    while (digitAt(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t exponent = i + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    // An exponent without digits is not taken in, so "1e+" ends after the 1.
    if (digitAt(exponent)) {
      i = exponent;
      while (digitAt(i)) ++i;
    }
  }
  return i;
}

// The JSON reader refuses a number whose value lies beyond a double's range, although the text
// is valid JSON. Such a number is never a value the document is read for (a number is always
// of the wrong type for release and for version), so it is rewritten into a zero of the same
// length ("0.000"): the document keeps its validity, its types and every offset of its text.
// Returns nothing when no number needs it.
std::optional<std::string> withHugeNumbersZeroed(std::string_view document) {
  // Stays empty until the first number needs rewriting, so an ordinary document is not copied.
  std::optional<std::string> rewritten;
  bool valueMayStart = true;  // at the start, and after '[', ',' or ':' (white space aside)
  for (size_t i = 0; i < document.size();) {
    const char c = document[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '"') {
      for (++i; i < document.size() && document[i] != '"'; ++i) {
        // Skips the escaped character, so that \" does not end the string. The index may run past
        // the end in an unterminated string; the outer loop's condition then stops the scan.
        if (document[i] == '\\') ++i;
      }
      ++i;
      valueMayStart = false;
      continue;
    }
    if (valueMayStart && (c == '-' || (c >= '0' && c <= '9'))) {
      const size_t end = numberEnd(document, i);
      const std::string token(document.substr(i, end - i));
      // strtod gives infinity for a value too large for a double. "1e999" has five characters and
      // becomes "0.000". The minimum of three leaves room for "0." and at least one digit, and
      // keeps the subtraction below from wrapping.
      if (token.size() >= 3 && !std::isfinite(std::strtod(token.c_str(), nullptr))) {
        if (!rewritten) rewritten.emplace(document);
        rewritten->replace(i, token.size(), "0." + std::string(token.size() - 2, '0'));
      }
      // A lone '-' makes numberEnd return its start; stepping at least one character keeps the
      // loop from standing still.
      i = std::max(end, i + 1);
      valueMayStart = false;
      continue;
    }
    valueMayStart = c == '[' || c == ',' || c == ':';
    ++i;
  }
  return rewritten;
}

}  // namespace

// For linux and amd64 this gives corvath-linux-amd64.so and corvath-linux-amd64.h. Only the system
// decides whether the platform is supported; the architecture goes into the names as given.
Result<ArtifactNames> artifactNamesFor(const std::string& os, const std::string& arch) {
  std::string extension;
  if (os == "darwin") extension = "dylib";
  if (os == "linux") extension = "so";
  if (os == "windows") extension = "dll";
  if (extension.empty()) return Error("unsupported platform " + os + "/" + arch);
  std::string base = "corvath-" + os + "-" + arch;
  return ArtifactNames{base + "." + extension, base + ".h"};
}

Result<ArtifactNames> artifactNames() { return artifactNamesFor(build::kTargetOs, build::kTargetArch); }

std::string bucketEndpoint(const std::string& bucket, const std::string& region) {
  return "https://" + bucket + ".s3." + region + "." + build::kS3Domain;
}

std::string redactedEndpoint(std::string_view value) {
  constexpr std::string_view kHidden = "***";
  // A scheme's "://" counts only before the first "/", "?" or "#": later it is part of a path or query.
  size_t separator = value.find("://");
  if (separator != std::string_view::npos && separator > value.find_first_of("/?#")) {
    separator = std::string_view::npos;
  }
  const size_t authorityStart = separator == std::string_view::npos ? 0 : separator + 3;
  // Without a scheme the authority cannot be told apart, so all before the query may be user info.
  const size_t authorityEnd = separator == std::string_view::npos ? value.find_first_of("?#")
                                                                  : value.find('/', authorityStart);
  std::string_view authority = value.substr(0, authorityEnd).substr(authorityStart);
  std::string shown(value.substr(0, authorityStart));
  std::string_view rest = value.substr(authorityStart);
  // The last '@' is used, so a password that itself holds an '@' is hidden whole. Both views begin
  // at authorityStart, so the position found in one fits the other.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    shown += std::string(kHidden) + "@";
    rest.remove_prefix(at + 1);
  }
  // The fragment is cut off before the query is looked for, because a '?' after the '#' belongs to
  // the fragment.
  std::optional<std::string_view> fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    shown += std::string(rest.substr(0, question + 1)) + std::string(rest.size() > question + 1 ? kHidden : "");
  } else {
    shown += rest;
  }
  if (fragment) shown += "#" + std::string(fragment->empty() ? "" : kHidden);
  return shown;
}

Result<S3Endpoint> parseS3Endpoint(const std::string& variable, std::string_view value) {
  auto reject = [&](std::string_view reason) {
    return Error(variable + "=" + quote(redactedEndpoint(value)) + " is not a usable S3 endpoint: " +
                 std::string(reason));
  };
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative, so the range test needs the
    // unsigned value.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      return reject("it may hold only printable ASCII characters and no spaces (percent-encode the others)");
    }
  }
  constexpr std::string_view kScheme = "https://";
  // The length is tested first because a string_view need not end in a NUL that would stop the
  // comparison. The scheme may be in any case; the result carries it in lower case.
  if (value.size() < kScheme.size() || ::strncasecmp(value.data(), kScheme.data(), kScheme.size()) != 0) {
    // Artifacts are code that will run: they are only ever fetched over https.
    return reject("it must be an absolute URL that begins with https://");
  }
  std::string_view rest = value.substr(kScheme.size());
  if (rest.find('#') != std::string_view::npos) return reject("it must not carry a fragment");
  if (rest.find('?') != std::string_view::npos) return reject("it must not carry a query");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Credentials in the URL would show in the log line that names the endpoint.
  if (authority.find('@') != std::string_view::npos) return reject("it must not carry user credentials");

  std::string_view host = authority;
  std::optional<std::string_view> port;
  std::string_view hostChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._";
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:9000" gives host
  // "::1" and port "9000". Without brackets the first colon splits, so "::1" has an empty host and
  // is refused.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return reject("its IPv6 address lacks the closing ]");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return reject("only a port may follow its IPv6 address");
    if (!after.empty()) port = after.substr(1);
    hostChars = "0123456789ABCDEFabcdef:.";
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return reject("it has no host");
  if (host.find_first_not_of(hostChars) != std::string_view::npos) return reject("its host is not a valid host name");
  if (port) {
    unsigned number = 0;
    auto [end, failure] = std::from_chars(port->data(), port->data() + port->size(), number);
    // from_chars takes no sign or leading space and reports overflow, and the end check refuses
    // trailing text such as "80x". A colon with nothing after it fails here too.
    if (failure != std::errc() || end != port->data() + port->size() || number == 0 || number > 65535) {
      return reject("its port must be a number from 1 to 65535");
    }
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  return S3Endpoint{std::string(kScheme) + std::string(authority) + std::string(path), variable};
}

// Has three outcomes: an error for an unusable setting, an empty optional when none applies, or
// the endpoint. An unusable AWS_ENDPOINT_URL_S3 is an error and does not fall through to
// AWS_ENDPOINT_URL.
Result<std::optional<S3Endpoint>> configuredS3Endpoint() {
  if (::strcasecmp(envOrEmpty("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").c_str(), "true") == 0) {
    return std::optional<S3Endpoint>();
  }
  // The service-specific variable wins over the general one, as in the AWS tools.
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    std::string value = envOrEmpty(name);
    if (value.empty()) continue;
    Result<S3Endpoint> endpoint = parseS3Endpoint(name, value);
    if (!endpoint) return endpoint.error();
    return std::optional<S3Endpoint>(*endpoint);
  }
  return std::optional<S3Endpoint>();
}

std::string bucketRoot(const std::optional<S3Endpoint>& endpoint, const std::string& bucket,
                       const std::string& region) {
  if (endpoint) return endpoint->url + "/" + bucket;
  return bucketEndpoint(bucket, region);
}

std::string withoutLeadingV(std::string_view version) {
  // Removes a single lower-case v, since baseURL puts one in front again: "v1.4.0" and "1.4.0"
  // lead to the same folder.
  if (version.starts_with('v')) version.remove_prefix(1);
  return std::string(version);
}

Result<std::optional<std::string>> readLatestJson(std::string_view document) {
  // The reader would skip a byte-order mark; the document must not carry one.
  if (document.starts_with("\xEF\xBB\xBF")) {
    return Error("invalid character 'ï' looking for beginning of value (byte-order mark)");
  }
  // The reader takes a NUL byte for the end of the text and would ignore whatever follows it;
  // a raw NUL is never valid JSON.
  if (size_t nul = document.find('\0'); nul != std::string_view::npos) {
    return Error("invalid character '\\x00' at offset " + std::to_string(nul));
  }
  const std::optional<std::string> tamed = withHugeNumbersZeroed(document);
  // From here on the view points into tamed, which therefore has to live until the parse is over.
  if (tamed) document = *tamed;
  LatestJsonReader reader;
  // The final true asks for strict parsing: text after the first complete value is an error.
  bool parsed = nlohmann::json::sax_parse(document, &reader, nlohmann::json::input_format_t::json, true);
  if (!parsed) return Error(reader.syntaxError.empty() ? "invalid JSON" : reader.syntaxError);
  if (reader.typeError) return Error(*reader.typeError);
  // Empty when the document is valid but names no version; latestVersion turns that into an error.
  return reader.version;
}

Result<std::string> latestVersion(HttpClient& http, const std::string& bucket, const std::string& region) {
  Result<std::optional<S3Endpoint>> endpoint = configuredS3Endpoint();
  if (!endpoint) return endpoint.error();
  std::string url = bucketRoot(*endpoint, bucket, region) + "/latest.json";
  MemorySink body(kLatestJsonLimit);
  if (Result<std::string> fetched = http.httpDownload(url, body); !fetched) {
    return Error::wrap("fetch latest.json", fetched.error());
  }
  Result<std::optional<std::string>> read = readLatestJson(body.data());
  if (!read) return Error::wrap("parse latest.json", read.error());
  if (!read->has_value() || read->value().empty()) return Error("latest.json has no release.version");
  return read->value();
}

Result<std::string> resolveVersionOrLatest(HttpClient& http, const std::string& version) {
  std::string given = withoutLeadingV(version);
  // A version that was given is returned without any request. A bare "v" is empty by now and
  // counts as not given.
  if (!given.empty()) return given;
  Result<std::string> latest = latestVersion(http, bucketSetting(), regionSetting());
  if (!latest) {
    return Error::wrap("no --version given and could not resolve the latest release", latest.error());
  }
  logLine("no version specified; using latest release " + *latest);
  return withoutLeadingV(*latest);
}

Result<std::string> baseURL(HttpClient& http, const std::string& version) {
  std::string bucket = bucketSetting();
  std::string region = regionSetting();
  std::string folder = envOrEmpty("INT_LIBRARY_PATH");
  Result<std::optional<S3Endpoint>> endpoint = configuredS3Endpoint();
  if (!endpoint) return endpoint.error();
  // A folder from INT_LIBRARY_PATH replaces the release folder altogether: the version is then not
  // looked at and latest.json is not fetched. Otherwise version "v1.4.0" gives
  // "release/v1.4.0/lib".
  if (folder.empty()) {
    Result<std::string> resolved = resolveVersionOrLatest(http, version);
    if (!resolved) return resolved.error();
    folder = "release/v" + *resolved + "/lib";
  }
  return bucketRoot(*endpoint, bucket, region) + "/" + trimSlashes(folder) + "/";
}

}  // namespace corvath
