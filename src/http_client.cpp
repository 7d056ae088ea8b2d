#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "curl_transport.hpp"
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

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string firstEnv(const char* upper, const char* lower) {
  std::string v = envValue(upper);
  return v.empty() ? envValue(lower) : v;
}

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

bool isClientFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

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
  if (trimmed.empty()) return HeaderLine::End;
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    head.headers.emplace_back(lowerAscii(trimSpaces(trimmed.substr(0, colon))),
                              std::string(trimSpaces(trimmed.substr(colon + 1))));
  }
  return HeaderLine::Field;
}

std::string respETag(const ResponseHead& head) { return trimETagQuotes(head.header("ETag")); }

Status MemorySink::write(std::span<const uint8_t> bytes) {
  if (data_.size() + bytes.size() > limit_) {
    return Error("response body larger than " + std::to_string(limit_) + " bytes");
  }
  data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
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
  if (std::string file = envValue("SSL_CERT_FILE"); !file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file.c_str());
  }
  if (std::string dir = envValue("SSL_CERT_DIR"); !dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir.c_str());
  }
  // Proxies from the environment; libcurl alone would ignore upper-case HTTP_PROXY.
  std::string proxy = firstEnv("HTTPS_PROXY", "https_proxy");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own lookup
  std::string noProxy = firstEnv("NO_PROXY", "no_proxy");
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  // The proxy's "200 Connection established" must never pass for the server's 200: a TLS
  // failure after it would count as a failure of the body.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeLimit.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idleConnectionAge.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "corvath-download");
}

// One transfer's state, seen by libcurl's callbacks.
struct Exchange {
  Method method = Method::Get;
  ResponseHead head;
  bool headComplete = false;
  BodySink* sink = nullptr;  // receives the body of a 200 response
  bool sinkBegun = false;
  std::optional<Error> sinkError;
  size_t drained = 0;
  bool drainCutOff = false;
  std::optional<Clock::time_point> unwantedSince;  // the head of a response whose body is not read

  void completeHead() {
    headComplete = true;
    if (head.status >= 200 && (head.status != 200 || sink == nullptr)) unwantedSince = Clock::now();
    if (method == Method::Get && lowerAscii(head.header("Content-Encoding")) == "gzip") {
      // The client decodes the body, so the stored length no longer applies.
      head.contentLength = -1;
    } else {
      std::string length = head.header("Content-Length");
      head.contentLength = length.empty() ? -1 : parseContentLength(length);
    }
  }

  // readHeaderLine has begun a new head.
  void startResponse() {
    headComplete = false;
    unwantedSince.reset();
  }
};

struct HttpClient::Impl {
  CurlGlobal global;
  CurlEasy easy{curl_easy_init()};
  char errorBuffer[CURL_ERROR_SIZE] = {};

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    switch (readHeaderLine(line, ex->head)) {
      case HeaderLine::StatusLine:
        ex->startResponse();
        break;
      case HeaderLine::End:
        ex->completeHead();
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
    return 0;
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
    if (!ex->sinkBegun) {
      ex->sinkBegun = true;
      if (Status s = ex->sink->begin(ex->head); !s) {
        ex->sinkError = s.error();
        return 0;
      }
    }
    if (Status s = ex->sink->write({reinterpret_cast<const uint8_t*>(data), n}); !s) {
      ex->sinkError = s.error();
      return 0;
    }
    return n;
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
    if (method == Method::Head) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    ex.method = method;
    errorBuffer[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    if (ex.sinkError) return *ex.sinkError;
    bool cutOff = ex.drainCutOff && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK);
    if (rc != CURLE_OK && !cutOff) {
      std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
      ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other;
      return Error(std::string(methodName(method)) + " " + url + ": " + detail, kind);
    }
    if (!ex.headComplete) ex.completeHead();
    return ex.head;
  }

  // One request of the program's loop: the client follows 301, 302, 303, 307 and 308 by itself,
  // at most `clientRedirectLimit` requests in a chain, under one time limit.
  Result<ResponseHead> request(const HttpSettings& settings, Method method, const std::string& url,
                               BodySink* sink, HttpClient::FailedIn* failedIn) {
    auto limit = method == Method::Get ? settings.getTimeLimit : settings.headTimeLimit;
    Clock::time_point deadline = Clock::now() + limit;
    std::string current = url;
    for (int requests = 1;; ++requests) {
      Result<std::string> checked = checkedUrl(current);
      if (!checked) return checked.error();
      Exchange ex;
      ex.sink = sink;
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

HttpClient::HttpClient(HttpSettings settings)
    : settings_(std::move(settings)) {
  // Under CURLOPT_NOSIGNAL libcurl leaves SIGPIPE to us. Ignoring it also keeps a reader of
  // standard error that went away from killing a run that holds a lock: writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
}

// libcurl and its TLS library are set up at the first request, so that runs that make none
// (skip mode, usage, rejected command lines) do not pay for them.
HttpClient::Impl& HttpClient::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

HttpClient::~HttpClient() = default;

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

Result<ResponseHead> HttpClient::httpGet(const std::string& url, BodySink& sink, FailedIn* failedIn) {
  if (failedIn != nullptr) *failedIn = FailedIn::Request;
  return redirectLoop(settings_, url, true, [&](const std::string& current) {
    return impl().request(settings_, Method::Get, current, &sink, failedIn);
  });
}

Result<std::string> HttpClient::httpDownload(const std::string& url, BodySink& sink) {
  Result<ResponseHead> head = httpGet(url, sink);
  if (!head) return head.error();
  return respETag(*head);
}

Result<RemoteMeta> HttpClient::headMeta(const std::string& url) {
  Result<ResponseHead> head = redirectLoop(settings_, url, false, [&](const std::string& current) {
    return impl().request(settings_, Method::Head, current, nullptr, nullptr);
  });
  if (!head) return head.error();
  bool byteRanges = lowerAscii(head->header("Accept-Ranges")) == "bytes";
  return RemoteMeta{respETag(*head), head->contentLength, byteRanges};
}

HttpClient& sharedHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace corvath
