#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>

#include "curl_transport.hpp"
#include "digest.hpp"
#include "environment.hpp"
#include "gzip_decoder.hpp"
#include "log.hpp"

namespace corvath {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 512 * 1024;
// Bodies of unwanted responses (errors, redirects) are drained up to this size so that the
// connection stays reusable; larger ones are cut off.
constexpr size_t kDrainLimit = 64 * 1024;
// ... and for at most this long after their head, so that one that stalls cannot hold the
// request until its time limit.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

enum class Method { Get, Head };

const char* methodName(Method m) { return m == Method::Get ? "GET" : "HEAD"; }

// Checks that `url` parses as an absolute URL and that its scheme is https. A native library is
// code that will run, so it is never fetched over plain HTTP or any other scheme.
Result<std::string> checkedUrl(const std::string& url) {
  CurlUrl handle(curl_url());
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error("parse " + quote(url) + ": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
  CurlString schemeHolder(scheme);
  if (scheme == nullptr || lowerAscii(scheme) != "https") {
    return Error("refusing " + quote(url) + ": only https URLs are allowed");
  }
  return url;
}

// Resolves a Location value against the URL of the request that drew it.
Result<std::string> resolveReference(const std::string& base, const std::string& location) {
  CurlUrl handle(curl_url());
  curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error("parse " + quote(location) + ": " + curl_url_strerror(rc));
  }
  char* resolved = nullptr;
  rc = curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0);
  CurlString holder(resolved);
  if (rc != CURLUE_OK || resolved == nullptr) {
    return Error("parse " + quote(location) + ": " + curl_url_strerror(rc));
  }
  return std::string(resolved);
}

// libcurl rejects a response header line over its limit, reporting it as running out of memory
// (newer versions have an error of its own for it).
bool headerTooLarge(CURLcode rc) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (rc == CURLE_TOO_LARGE) return true;
#endif
  return rc == CURLE_OUT_OF_MEMORY;
}

bool isClientFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Only the gzip coding (x-gzip is its old name) is undone; a body declared with any other coding,
// or with a list of codings, is handed over as it came.
bool isGzipCoding(std::string_view contentEncoding) {
  std::string coding = lowerAscii(contentEncoding);
  return coding == "gzip" || coding == "x-gzip";
}

// The members of every Content-Length field, which must all name the same length: a body whose
// fields disagree has no known end. Returns the first two that disagree.
std::optional<std::pair<std::string, std::string>> disagreeingLengths(const ResponseHead& head) {
  std::optional<std::string> first;
  for (const auto& [name, value] : head.headers) {
    if (name != "content-length") continue;
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string member(trimSpaces(rest.substr(0, comma)));
      if (!first) {
        first = member;
      } else if (member != *first && (parseContentLength(member) != parseContentLength(*first) ||
                                      parseContentLength(member) < 0)) {
        return std::make_pair(*first, member);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int64_t parseContentLength(std::string_view text) {
  int64_t value = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 0) return -1;
  return value;
}

std::string ResponseHead::header(std::string_view name) const {
  std::string wanted = lowerAscii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return {};
}

std::string trimETagQuotes(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

HeaderLine readHeaderLine(std::string_view line, ResponseHead& head) {
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx response may come before the final one).
    head = ResponseHead{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), head.status);
    }
    return HeaderLine::StatusLine;
  }
  std::string_view trimmed = trimSpaces(line);
  if (line.starts_with(' ') || line.starts_with('\t')) {
    // An obsolete line fold continues the previous field's value; the fold reads as a space.
    if (!head.headers.empty() && !trimmed.empty()) {
      std::string& value = head.headers.back().second;
      if (!value.empty()) value += ' ';
      value += trimmed;
    }
    return HeaderLine::Field;
  }
  if (trimmed.empty()) return HeaderLine::End;
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    head.headers.emplace_back(lowerAscii(trimSpaces(trimmed.substr(0, colon))),
                              std::string(trimSpaces(trimmed.substr(colon + 1))));
  }
  return HeaderLine::Field;
}

std::string respETag(const ResponseHead& head) { return trimETagQuotes(head.header("ETag")); }

RemoteMeta metaOf(const ResponseHead& head) {
  return RemoteMeta{respETag(head), head.contentLength, readReportedChecksum(head.headers),
                    lowerAscii(head.header("Accept-Ranges")) == "bytes", readStrongChecksum(head.headers)};
}

Status MemorySink::write(std::span<const uint8_t> bytes) {
  if (data_.size() + bytes.size() > limit_) {
    return Error("response body larger than " + std::to_string(limit_) + " bytes");
  }
  data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

namespace {

// Failures before or outside any exchange with the server: the store could not be reached.
ErrorKind transportKind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return ErrorKind::Transport;
    default:
      return ErrorKind::Other;
  }
}

// How many certificates the PEM file at `path` holds; -1 when it cannot be read.
int certificatesInBundle(const std::string& path) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  int count = 0;
  std::string lineStart;  // up to the marker's length of the line being read
  Status read = readWhole(path, [&](std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
      if (byte == '\n') {
        count += lineStart.starts_with(kBegin);
        lineStart.clear();
      } else if (lineStart.size() < kBegin.size()) {
        lineStart.push_back(static_cast<char>(byte));
      }
    }
  });
  if (!read) return -1;
  return count + lineStart.starts_with(kBegin);
}

// How many "<8 hex digits>.<n>" names, the links OpenSSL looks certificates up by, `path` holds.
int hashLinksInDirectory(const std::string& path) {
  std::error_code ec;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    const std::string name = entry.path().filename().string();
    const auto digits = [](std::string_view text, auto isDigit) {
      return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) { return isDigit(static_cast<unsigned char>(c)); });
    };
    if (name.size() > 9 && name[8] == '.' && digits(std::string_view(name).substr(0, 8), ::isxdigit) &&
        digits(std::string_view(name).substr(9), ::isdigit)) {
      ++count;
    }
  }
  return ec ? -1 : count;
}

// libcurl's built-in trust store, decided once per process.
bool builtInDirectoryMatchesBundle() {
  static const bool matches = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->age < CURLVERSION_SEVENTH || info->cainfo == nullptr || info->capath == nullptr) {
      return false;
    }
    return hashedDirectoryMatchesBundle(info->cainfo, info->capath);
  }();
  return matches;
}

}  // namespace

bool hashedDirectoryMatchesBundle(const std::string& bundle, const std::string& directory) {
  const int bundled = certificatesInBundle(bundle);
  return bundled > 0 && bundled == hashLinksInDirectory(directory);
}

void applyTransportOptions(CURL* h, const HttpSettings& settings) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // OpenSSL's own variables name the trust store, so users behind a TLS-inspecting proxy can
  // trust their CA; libcurl does not read them by itself.
  if (std::string file = envOrEmpty("SSL_CERT_FILE"); !file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file.c_str());
  }
  if (std::string dir = envOrEmpty("SSL_CERT_DIR"); !dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir.c_str());
  } else if (envOrEmpty("SSL_CERT_FILE").empty() && builtInDirectoryMatchesBundle()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  }
  // Proxies from the environment; libcurl alone would ignore upper-case HTTP_PROXY.
  std::string proxy = envFirstOf("HTTPS_PROXY", "https_proxy");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own lookup
  std::string noProxy = envFirstOf("NO_PROXY", "no_proxy");
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  // The proxy's "200 Connection established" must never pass for the server's 200: a TLS
  // failure after it would count as a failure of the body.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeLimit.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idleConnectionAge.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "corvath-download");
}

void HandshakeWatch::attach(CURL* handle, std::chrono::milliseconds limit) {
  easy_ = handle;
  limit_ = limit;
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &HandshakeWatch::onTlsSetup);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
}

// Called when a new TLS connection is set up, just before its handshake.
CURLcode HandshakeWatch::onTlsSetup(CURL*, void*, void* user) {
  static_cast<HandshakeWatch*>(user)->started_ = Clock::now();
  return CURLE_OK;
}

bool HandshakeWatch::overdue(bool responseBegun) {
  if (!started_ || responseBegun || limit_.count() <= 0) return false;
  if (Clock::now() - *started_ <= limit_) return false;
  curl_off_t handshakeUs = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &handshakeUs) != CURLE_OK || handshakeUs != 0) return false;
  timedOut_ = true;
  return true;
}

// One transfer's state, seen by libcurl's callbacks.
struct Exchange {
  Method method = Method::Get;
  ChecksumMode checksumMode = ChecksumMode::Off;
  ResponseHead head;
  bool headComplete = false;
  BodySink* sink = nullptr;  // receives the body of a 200 response
  bool sinkBegun = false;
  std::optional<Error> sinkError;
  std::optional<std::string> framingError;  // the response head leaves the body's end unknown
  std::unique_ptr<GzipDecoder> contentDecoder;  // undoes a gzip content coding of the body
  bool contentDecoderFed = false;
  std::optional<Error> decodeError;
  size_t drained = 0;
  bool drainCutOff = false;
  std::optional<Clock::time_point> unwantedSince;  // the head of a response whose body is not read
  HandshakeWatch handshake;
  size_t headerBytes = 0;  // of the response heads so far

  // Whether the response is final and its body is framed by its length (a GET's, unless the
  // status carries no body).
  bool bodyFollows() const {
    return method == Method::Get && head.status >= 200 && head.status != 204 && head.status != 304;
  }

  // Returns false when the head cannot be used.
  bool completeHead() {
    if (bodyFollows()) {
      if (auto lengths = disagreeingLengths(head)) {
        framingError = "Content-Length fields disagree: " + quote(lengths->first) + " and " + quote(lengths->second);
        return false;
      }
    }
    headComplete = true;
    if (head.status >= 200 && (head.status != 200 || sink == nullptr)) unwantedSince = Clock::now();
    if (method == Method::Get && isGzipCoding(head.header("Content-Encoding"))) {
      // The body is handed over decoded, so the stored length no longer applies.
      head.contentLength = -1;
      if (head.status == 200 && sink != nullptr) contentDecoder = GzipDecoder::create();
    } else {
      std::string length = head.header("Content-Length");
      head.contentLength = length.empty() ? -1 : parseContentLength(length);
    }
    return true;
  }

  // readHeaderLine has begun a new head.
  void startResponse() {
    headComplete = false;
    contentDecoder.reset();
    unwantedSince.reset();
  }

  // Hands body bytes of a 200 response to the sink, through the content decoder if there is one.
  bool deliver(std::span<const uint8_t> bytes) {
    if (!sinkBegun) {
      sinkBegun = true;
      if (Status s = sink->begin(metaOf(head)); !s) {
        sinkError = s.error();
        return false;
      }
    }
    if (!contentDecoder) return write(bytes);
    contentDecoderFed = true;
    Status decoded = contentDecoder->feed(bytes, [this](std::span<const uint8_t> piece) -> Status {
      if (!write(piece)) return *sinkError;
      return {};
    });
    if (!decoded && !sinkError) decodeError = decoded.error();
    return decoded.ok();
  }

  // The body has ended: a gzip coding must end with a whole member. An empty body stays empty.
  void finishBody() {
    if (!contentDecoder || !contentDecoderFed || decodeError || sinkError) return;
    if (Status finished = contentDecoder->finish(); !finished) decodeError = finished.error();
  }

 private:
  bool write(std::span<const uint8_t> bytes) {
    if (Status s = sink->write(bytes); !s) {
      sinkError = s.error();
      return false;
    }
    return true;
  }
};

struct HttpClient::Impl {
  CurlGlobal global;
  // The kept-alive connections, which the handles of ranged downloads share with this one: the
  // connection of the HEAD that chose a copy carries that copy's first range at once. Declared
  // before the handles, which must be gone before it is.
  CurlShare connections{curl_share_init()};
  CurlEasy easy{curl_easy_init()};
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Impl() {
    if (!connections || curl_share_setopt(connections.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      connections.reset();  // each handle keeps its own connections, as without sharing
    }
    // curl_easy_reset() keeps the share.
    if (connections && easy) curl_easy_setopt(easy.get(), CURLOPT_SHARE, connections.get());
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    ex->headerBytes += line.size();
    // Once a final response's head is complete, what comes is the trailer of a chunked body:
    // its fields are not headers, so none of them is read.
    if (ex->headComplete && ex->head.status >= 200) return line.size();
    switch (readHeaderLine(line, ex->head)) {
      case HeaderLine::StatusLine:
        ex->startResponse();
        break;
      case HeaderLine::End:
        if (!ex->completeHead()) return 0;
        break;
      case HeaderLine::Field:
        break;
    }
    return line.size();
  }

  // Called at least about once a second, also while nothing arrives.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->unwantedSince && Clock::now() - *ex->unwantedSince > kDrainGrace) {
      ex->drainCutOff = true;
      return 1;
    }
    return ex->handshake.overdue(ex->headerBytes > 0) ? 1 : 0;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (ex->head.status != 200 || ex->sink == nullptr) {
      ex->drained += n;
      if (ex->drained > kDrainLimit) {
        ex->drainCutOff = true;
        return 0;
      }
      return n;
    }
    return ex->deliver({reinterpret_cast<const uint8_t*>(data), n}) ? n : 0;
  }

  void applyCommonOptions(const HttpSettings& settings) {
    CURL* h = easy.get();
    curl_easy_reset(h);  // keeps the connection cache, TLS sessions and DNS cache
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    applyTransportOptions(h, settings);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  }

  // Sends one request and returns its response head; the body of a 200 response goes to the
  // exchange's sink.
  Result<ResponseHead> perform(const HttpSettings& settings, Method method, const std::string& url,
                               Clock::time_point deadline, Exchange& ex) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return Error(std::string(methodName(method)) + " " + url + ": time limit reached", ErrorKind::Timeout);
    }
    applyCommonOptions(settings);
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The request's own header list, set on every request: the handle is reused, and a list
    // left from an earlier request would be sent again (or be gone).
    CurlSlist requestHeaders;
    auto addHeader = [&](std::string_view line) {
      if (curl_slist* grown = curl_slist_append(requestHeaders.get(), std::string(line).c_str())) {
        (void)requestHeaders.release();
        requestHeaders.reset(grown);
      }
    };
    if (method == Method::Head) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      // Asks for gzip but decodes it here: libcurl's own decoding would also undo, or fail on,
      // every other coding a stored object may be labelled with.
      addHeader("Accept-Encoding: gzip");
      curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (ex.checksumMode == ChecksumMode::Enabled) addHeader(kChecksumModeHeader);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, requestHeaders.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    ex.handshake.attach(h, settings.handshakeTimeLimit);
    ex.method = method;
    errorBuffer[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) ex.finishBody();
    if (ex.sinkError) return *ex.sinkError;
    const std::string failed = std::string(methodName(method)) + " " + url;
    if (ex.framingError) return Error(failed + ": " + *ex.framingError);
    if (ex.decodeError) return Error::wrap(failed + ": gzip content coding", *ex.decodeError);
    bool cutOff = ex.drainCutOff && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK);
    if (rc != CURLE_OK && !cutOff) {
      std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
      ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : transportKind(rc);
      if (ex.handshake.timedOut() && rc == CURLE_ABORTED_BY_CALLBACK) {
        detail = kHandshakeTimedOut;
        kind = ErrorKind::Timeout;
      } else if (headerTooLarge(rc) && !ex.headComplete) {
        detail = "response header too large";
      }
      return Error(failed + ": " + detail, kind);
    }
    if (!ex.headComplete && !ex.completeHead()) return Error(failed + ": " + *ex.framingError);
    return ex.head;
  }

  // One request of the program's loop: the client follows 301, 302, 303, 307 and 308 by itself,
  // at most `clientRedirectLimit` requests in a chain, under one time limit.
  Result<ResponseHead> request(const HttpSettings& settings, Method method, const std::string& url,
                               BodySink* sink, HttpClient::FailedIn* failedIn, ChecksumMode checksumMode) {
    auto limit = method == Method::Get ? settings.getTimeLimit : settings.headTimeLimit;
    Clock::time_point deadline = Clock::now() + limit;
    std::string current = url;
    for (int requests = 1;; ++requests) {
      Result<std::string> checked = checkedUrl(current);
      if (!checked) return checked.error();
      Exchange ex;
      ex.sink = sink;
      ex.checksumMode = checksumMode;
      Result<ResponseHead> head = perform(settings, method, current, deadline, ex);
      if (!head) {
        if (failedIn != nullptr) {
          bool inBody = ex.head.status == 200 && ex.headComplete;
          *failedIn = ex.sinkError ? HttpClient::FailedIn::Sink
                     : inBody       ? HttpClient::FailedIn::Body
                                    : HttpClient::FailedIn::Request;
        }
        return head;
      }
      if (!isClientFollowed(head->status)) return head;
      std::string location = head->header("Location");
      if (location.empty()) return head;
      Result<std::string> next = resolveReference(current, location);
      if (!next) return next.error();
      if (requests >= settings.clientRedirectLimit) {
        return Error(std::string(methodName(method)) + " " + quote(*next) + ": stopped after " +
                     std::to_string(settings.clientRedirectLimit) + " redirects");
      }
      current = *next;
    }
  }
};

bool isTransportFailure(const Error& error) {
  return error.holds(ErrorKind::Transport) || error.holds(ErrorKind::Timeout);
}

HttpClient::HttpClient(HttpSettings settings)
    : settings_(std::move(settings)) {
}

// libcurl and its TLS library are set up at the first request, so that runs that make none
// (skip mode, usage, rejected command lines) do not pay for them.
HttpClient::Impl& HttpClient::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

HttpClient::~HttpClient() = default;

void shareConnections(const HttpClient& client, CURL* handle) {
  if (client.impl_ && client.impl_->connections) {
    curl_easy_setopt(handle, CURLOPT_SHARE, client.impl_->connections.get());
  }
}

namespace {

// The program's own redirect loop for the 3xx statuses that the client hands back.
template <class Send>
Result<ResponseHead> redirectLoop(const HttpSettings& settings, const std::string& url, bool logRedirects,
                                  Send&& send) {
  std::string current = url;
  for (int followed = 0; followed < settings.loopRequestLimit; ++followed) {
    Result<ResponseHead> head = send(current);
    if (!head) return head;
    std::string location;
    if (head->status >= 300 && head->status <= 399) location = head->header("Location");
    if (location.empty()) {
      if (head->status == 200) return head;
      return Error("HTTP " + std::to_string(head->status) + ": " + current);
    }
    if (logRedirects) logLine("following redirect to " + location);
    current = location;
  }
  return Error("too many redirects for " + current);
}

}  // namespace

Result<ResponseHead> HttpClient::httpGet(const std::string& url, BodySink& sink, FailedIn* failedIn,
                                         ChecksumMode checksumMode) {
  if (failedIn != nullptr) *failedIn = FailedIn::Request;
  return redirectLoop(settings_, url, true, [&](const std::string& current) {
    return impl().request(settings_, Method::Get, current, &sink, failedIn, checksumMode);
  });
}

Result<std::string> HttpClient::httpDownload(const std::string& url, BodySink& sink, ChecksumMode checksumMode) {
  Result<ResponseHead> head = httpGet(url, sink, nullptr, checksumMode);
  if (!head) return head.error();
  return respETag(*head);
}

Result<RemoteMeta> HttpClient::headMeta(const std::string& url) {
  Result<ResponseHead> head = redirectLoop(settings_, url, false, [&](const std::string& current) {
    return impl().request(settings_, Method::Head, current, nullptr, nullptr, ChecksumMode::Enabled);
  });
  if (!head) return head.error();
  return metaOf(*head);
}

HttpClient& sharedHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace corvath
