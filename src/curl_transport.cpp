#include "curl_transport.hpp"

#include "environment.hpp"
#include "log.hpp"
#include "trust_store.hpp"

namespace corvath {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 512 * 1024;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// libcurl rejects a response header line over its limit, reporting it as running out of memory
// (newer versions have an error of its own for it).
bool headerTooLarge(CURLcode rc) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (rc == CURLE_TOO_LARGE) return true;
#endif
  return rc == CURLE_OUT_OF_MEMORY;
}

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

// libcurl's built-in hashed CA directory; empty when it has none.
const std::string& builtInCaPath() {
  static const std::string path = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->age < CURLVERSION_SEVENTH || info->cainfo == nullptr || info->capath == nullptr) {
      return std::string();
    }
    return std::string(info->capath);
  }();
  return path;
}

// libcurl's built-in trust store, decided once per process.
bool builtInDirectoryMatchesBundle() {
  static const bool matches = [] {
    if (builtInCaPath().empty()) return false;
    return hashedDirectoryMatchesBundle(curl_version_info(CURLVERSION_NOW)->cainfo, builtInCaPath());
  }();
  return matches;
}

}  // namespace

const char* methodName(Method m) { return m == Method::Get ? "GET" : "HEAD"; }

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

void applyTransportOptions(CURL* h, const HttpSettings& settings) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  const TrustStore trust = chooseTrustStore(builtInDirectoryMatchesBundle);
  if (!trust.file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, trust.file.c_str());
  }
  if (trust.builtInDirectoryOnly) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  }
  if (!trust.directory.empty()) {
    // OpenSSL reads a list of directories; the built-in one stands in for the built-in bundle.
    const std::string directories = trust.builtInDirectoryOnly && trust.directory != builtInCaPath()
                                        ? trust.directory + ":" + builtInCaPath()
                                        : trust.directory;
    curl_easy_setopt(h, CURLOPT_CAPATH, directories.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, directories.c_str());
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

Error transferError(const std::string& what, CURLcode rc, const char* errorBuffer, const HandshakeWatch& handshake,
                    bool headComplete) {
  std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : transportKind(rc);
  if (handshake.timedOut() && rc == CURLE_ABORTED_BY_CALLBACK) {
    detail = kHandshakeTimedOut;
    kind = ErrorKind::Timeout;
  } else if (headerTooLarge(rc) && !headComplete) {
    detail = "response header too large";
  }
  return Error(what + ": " + detail, kind);
}

// What libcurl's callbacks of one request see.
struct CurlTransport::Request {
  ResponseReader& reader;
  HandshakeWatch handshake;

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    return static_cast<Request*>(user)->reader.headerLine(line) ? line.size() : 0;
  }

  // Called at least about once a second, also while nothing arrives.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* request = static_cast<Request*>(user);
    if (!request->reader.keepWaiting()) return 1;
    return request->handshake.overdue(request->reader.responseBegun()) ? 1 : 0;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    size_t n = size * count;
    return static_cast<Request*>(user)->reader.body({reinterpret_cast<const uint8_t*>(data), n}) ? n : 0;
  }
};

CurlTransport::CurlTransport(const HttpSettings& settings) : settings_(settings) {
  if (!connections_ ||
      curl_share_setopt(connections_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    connections_.reset();  // each handle keeps its own connections, as without sharing
  }
  // curl_easy_reset() keeps the share.
  if (connections_ && easy_) curl_easy_setopt(easy_.get(), CURLOPT_SHARE, connections_.get());
}

CurlTransport::~CurlTransport() = default;

void CurlTransport::shareConnections(CURL* handle) const {
  if (connections_) curl_easy_setopt(handle, CURLOPT_SHARE, connections_.get());
}

Status CurlTransport::perform(const TransferRequest& request, ResponseReader& reader) {
  CURL* h = easy_.get();
  curl_easy_reset(h);  // keeps the connection cache, TLS sessions and DNS cache
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  applyTransportOptions(h, settings_);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Request::onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Request::onBody);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The request's own header list, set on every request: the handle is reused, and a list
  // left from an earlier request would be sent again (or be gone).
  CurlSlist requestHeaders;
  for (const std::string& line : request.headerLines) {
    if (curl_slist* grown = curl_slist_append(requestHeaders.get(), line.c_str())) {
      (void)requestHeaders.release();
      requestHeaders.reset(grown);
    }
  }
  if (request.method == Method::Head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // The client undoes a content coding itself: libcurl's own decoding would also undo, or fail
    // on, every other coding a stored object may be labelled with.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, requestHeaders.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
  Request callbacks{reader, {}};
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &callbacks);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &callbacks);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Request::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &callbacks);
  callbacks.handshake.attach(h, settings_.handshakeTimeLimit);
  errorBuffer_[0] = '\0';
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};
  if (reader.cutOff() && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK)) return {};
  return transferError(std::string(methodName(request.method)) + " " + request.url, rc, errorBuffer_,
                       callbacks.handshake, reader.headComplete());
}

std::unique_ptr<Transport> makeTransport(const HttpSettings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

bool transportFetchesRanges() { return true; }

}  // namespace corvath
