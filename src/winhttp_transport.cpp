// The WinHTTP transport: TLS by Schannel and the Windows trust store, or, when SSL_CERT_FILE or
// SSL_CERT_DIR names certificates, those alone; proxies from HTTPS_PROXY and NO_PROXY.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "environment.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "platform/directory.hpp"
#include "platform/file.hpp"
#include "transport.hpp"
#include "trust_store.hpp"
#include "windows_text.hpp"
#include "winhttp_messages.hpp"
#include "winhttp_own_trust.hpp"
#include "winhttp_transport.hpp"

namespace corvath {

namespace {

using platform::narrow;
using platform::widen;

struct InternetCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

using Clock = std::chrono::steady_clock;

int64_t msUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Some WinHTTP implementations (Wine's) report a receive timeout with the socket's own code.
DWORD winhttpCode(DWORD code) { return code == WSAETIMEDOUT ? ERROR_WINHTTP_TIMEOUT : code; }

ErrorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return ErrorKind::Timeout;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return ErrorKind::Transport;
    default:
      return ErrorKind::Other;
  }
}

struct UrlParts {
  std::wstring host;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring pathAndQuery;
  bool https = false;
};

std::optional<UrlParts> crack(const std::string& url) {
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  UrlParts out;
  out.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment stays with the client.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  out.pathAndQuery += extra.substr(0, extra.find(L'#'));
  if (out.pathAndQuery.empty()) out.pathAndQuery = L"/";
  return out;
}

// Whether a URL's host is an IPv4 or IPv6 address rather than a name.
bool isAddressLiteral(const std::wstring& host) {
  return host.find(L':') != std::wstring::npos || host.find_first_not_of(L"0123456789.") == std::wstring::npos;
}

// "host:port" of an HTTPS_PROXY value, the only form WinHTTP takes for a named proxy
// ("http://host:port/" becomes "host:port").
std::wstring proxyHostPort(std::string value) {
  if (size_t scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
  if (size_t at = value.rfind('@'); at != std::string::npos) value.erase(0, at + 1);
  if (size_t slash = value.find('/'); slash != std::string::npos) value.erase(slash);
  return widen(value);
}

// Whether NO_PROXY names `host`: "*", a name equal to it, or a domain it ends in (a leading dot
// optional); ports in the list are ignored.
bool bypassesProxy(const std::string& host, const std::string& noProxy) {
  const std::string name = lowerAscii(host);
  std::stringstream list(noProxy);
  for (std::string entry; std::getline(list, entry, ',');) {
    const size_t first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = lowerAscii(entry.substr(first, entry.find_last_not_of(" \t") - first + 1));
    if (entry == "*") return true;
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos) {
      entry.erase(colon);
    }
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry))) return true;
  }
  return false;
}

// The "host:port" of the proxy for `host` (HTTPS_PROXY unless NO_PROXY names the host); empty
// for a direct connection.
std::wstring proxyFor(const std::wstring& host) {
  const std::string proxy = envFirstOf("HTTPS_PROXY", "https_proxy");
  if (proxy.empty() || bypassesProxy(narrow(host), envFirstOf("NO_PROXY", "no_proxy"))) return {};
  return proxyHostPort(proxy);
}

// The host and port of a "host:port" ("[v6]:port") value; none for an empty one.
std::optional<PeerAddress> peerAddress(const std::wstring& value) {
  if (value.empty()) return std::nullopt;
  const std::string hostPort = narrow(value);
  const size_t colon = hostPort.rfind(':');
  const bool hasPort = colon != std::string::npos && hostPort.find(']', colon) == std::string::npos;
  std::string host = hasPort ? hostPort.substr(0, colon) : hostPort;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return PeerAddress{host, static_cast<uint16_t>(hasPort ? std::atoi(hostPort.c_str() + colon + 1) : 80)};
}

}  // namespace

// A request's handle, closed once by whichever comes first: its owner at the end of the
// request, the request's status callback, or another thread that cancels the request. A
// WinHTTP call that waits on the handle in another thread then returns.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET handle) : handle_(handle) {}
  ~RequestHandle() { close(); }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;

  HINTERNET get() const { return handle_; }

  void close() {
    std::lock_guard hold(mutex_);
    if (handle_ != nullptr && !closed_) ::WinHttpCloseHandle(handle_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  HINTERNET handle_;
  bool closed_ = false;
};

void RequestCancel::cancel() {
  std::lock_guard hold(mutex_);
  cancelled_ = true;
  if (request_ != nullptr) request_->close();
}

bool RequestCancel::attach(RequestHandle& request) {
  std::lock_guard hold(mutex_);
  if (cancelled_) return false;
  request_ = &request;
  return true;
}

void RequestCancel::detach() {
  std::lock_guard hold(mutex_);
  request_ = nullptr;
}

namespace {

// What the status callback of one request sees: whether a new connection's TCP connection is
// up (its TLS handshake then follows), and the certificate the server showed in the tool's own
// handshake, which passed the check.
// The length a response's head declares for its body, where it declares one.
struct DeclaredLength {
  bool known = false;
  uint64_t bytes = 0;
};

struct RequestWatch {
  RequestHandle* request = nullptr;
  bool connected = false;
  PCCERT_CONTEXT verified = nullptr;
  std::optional<std::string> failure;
};

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* watch = reinterpret_cast<RequestWatch*>(context);
  if (watch == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) watch->connected = true;
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || watch->verified == nullptr) return;
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || server == nullptr) {
    watch->failure = "no server certificate";
    return;
  }
  const Certificate held(server);
  if (!sameCertificate(server, watch->verified)) {
    watch->failure = "the server's certificate changed after it was verified";
    // Closing the request here keeps it from being sent where the system honours that.
    watch->request->close();
  }
}

class WinHttpTransport : public Transport {
 public:
  explicit WinHttpTransport(const HttpSettings& settings) : settings_(settings) {
    const TrustStore trust = chooseTrustStore([] { return false; });
    if (!trust.file.empty() || !trust.directory.empty()) ownTrust_ = std::make_unique<OwnTrust>(trust);
  }

  Status perform(const TransferRequest& request, ResponseReader& reader) override {
    return exchange(request, reader, std::string(methodName(request.method)) + " " + request.url, nullptr,
                    kWinHttpReadSize);
  }

  // One request, its errors about `what`. The sessions and the verified certificates are shared
  // under a lock, so that several threads can each send one at once.
  Status exchange(const TransferRequest& request, ResponseReader& reader, const std::string& what,
                  RequestCancel* cancel, size_t readSize) const {
    auto fail = [&](DWORD code) {
      code = winhttpCode(code);
      return Error(what + ": " + winhttpMessage(code), kindOf(code));
    };
    const Clock::time_point deadline = Clock::now() + request.timeLimit;
    std::optional<UrlParts> url = crack(request.url);
    if (!url || !url->https) return Error(what + ": not an https URL");
    HINTERNET session = sessionFor(*url);
    if (session == nullptr) return fail(::GetLastError());
    const int limit = static_cast<int>(std::min<int64_t>(request.timeLimit.count(), INT32_MAX));
    const int connect = static_cast<int>(settings_.connectTimeLimit.count());
    ::WinHttpSetTimeouts(session, connect, connect, limit, limit);
    Internet connection(::WinHttpConnect(session, url->host.c_str(), url->port, 0));
    if (!connection) return fail(::GetLastError());
    RequestHandle handle(::WinHttpOpenRequest(connection.get(), widen(methodName(request.method)).c_str(),
                                              url->pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    HINTERNET h = handle.get();
    if (h == nullptr) return fail(::GetLastError());
    if (cancel != nullptr && !cancel->attach(handle)) return Error(what + ": aborted");
    // Declared after the handle: the canceller lets go of it before it is closed.
    struct Detach {
      RequestCancel* canceller;
      ~Detach() {
        if (canceller != nullptr) canceller->detach();
      }
    } detach{cancel};
    // Redirects are the client's; content codings are undone by the client too.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD headerLimit = static_cast<DWORD>(kMaxResponseHeaderBytes);
    ::WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit, sizeof headerLimit);
    RequestWatch watch;
    watch.request = &handle;
    if (ownTrust_) {
      // WinHTTP gives the server's certificate only once the request is on its way, and not every
      // system stops it then: the certificate is checked in a handshake of the tool's own first.
      Result<PCCERT_CONTEXT> verified = verifiedCertificate(*url, deadline);
      if (!verified) {
        if (msUntil(deadline) <= 0) return fail(ERROR_WINHTTP_TIMEOUT);
        return Error(what + ": " + verified.error().message(), verified.error().kind());
      }
      watch.verified = *verified;
      DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      // Some systems (Wine) match only DNS names against a certificate; the tool's own check has
      // matched the address, and the callback below holds WinHTTP to the certificate it checked.
      if (isAddressLiteral(url->host)) ignore |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      ::WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
    }
    ::WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                               0);
    // A new connection's TLS handshake happens within WinHttpSendRequest: until that returns,
    // sending and receiving wait no longer than the handshake's time limit.
    const int handshake = static_cast<int>(std::min<int64_t>(settings_.handshakeTimeLimit.count(), limit));
    ::WinHttpSetTimeouts(h, connect, connect, handshake, handshake);
    // Some systems (Wine) wait for the response head within WinHttpSendRequest already.
    DWORD headWait = static_cast<DWORD>(std::max<int64_t>(1, msUntil(deadline)));
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);
    std::wstring headers;
    for (const std::string& line : request.headerLines) headers += widen(line) + L"\r\n";
    const BOOL sent =
        ::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                             static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(&watch));
    if (watch.failure) {
      return Error(what + ": TLS peer verification failed: " + *watch.failure, ErrorKind::Transport);
    }
    if (!sent) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_WINHTTP_TIMEOUT && watch.connected) return Error(what + ": " + kHandshakeTimedOut, ErrorKind::Timeout);
      return fail(err);
    }
    if (!receiveWithin(h, connect, deadline)) return fail(ERROR_WINHTTP_TIMEOUT);
    if (!::WinHttpReceiveResponse(h, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) return Error(what + ": response header too large");
      return fail(err);
    }
    DeclaredLength declaredLength;
    if (Status head = deliverHead(h, reader, declaredLength); !head) return reader.cutOff() ? Status{} : head;
    if (request.method == Method::Head) {
      // A HEAD's response has no body: reading its end hands the connection back for the next
      // request (WinHTTP keeps only connections whose response was read to its end).
      uint8_t none = 0;
      DWORD n = 0;
      if (!::WinHttpReadData(h, &none, 1, &n)) return fail(::GetLastError());
      return {};
    }
    std::vector<uint8_t> buffer(readSize);
    uint64_t received = 0;
    for (;;) {
      if (!reader.keepWaiting()) return reader.cutOff() ? Status{} : Error(what + ": aborted");
      if (!receiveWithin(h, connect, deadline)) return fail(ERROR_WINHTTP_TIMEOUT);
      // Only what has arrived is read, so the bytes before a stall reach the reader.
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(h, &available)) return fail(::GetLastError());
      DWORD n = 0;
      if (available > 0 &&
          !::WinHttpReadData(h, buffer.data(), std::min(available, static_cast<DWORD>(buffer.size())), &n)) {
        return fail(::GetLastError());
      }
      if (n == 0) {
        // A connection closed before the declared length is a cut body, not its end.
        if (declaredLength.known && received < declaredLength.bytes) {
          return Error(what + ": transfer closed with " + std::to_string(declaredLength.bytes - received) +
                       " bytes remaining to read");
        }
        return {};
      }
      received += n;
      if (!reader.body({buffer.data(), n})) return reader.cutOff() ? Status{} : Error(what + ": body refused");
    }
  }

 private:
  // Lets the request's next wait for the server last until `deadline`; false once it has passed.
  static bool receiveWithin(HINTERNET h, int connect, Clock::time_point deadline) {
    const int64_t left = msUntil(deadline);
    if (left <= 0) return false;
    const int ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    ::WinHttpSetTimeouts(h, connect, connect, ms, ms);
    // The wait for a response head has a time limit of its own.
    DWORD head = static_cast<DWORD>(ms);
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
    return true;
  }

  // The certificate `url`'s server shows, once it passed the check against SSL_CERT_FILE and
  // SSL_CERT_DIR; kept for later requests to the same server.
  // Within the request's own time limit too.
  Result<PCCERT_CONTEXT> verifiedCertificate(const UrlParts& url, Clock::time_point deadline) const {
    // One handshake per server, also when several requests ask at once.
    std::lock_guard hold(mutex_);
    const std::wstring key = url.host + L":" + std::to_wstring(url.port);
    if (auto known = verified_.find(key); known != verified_.end()) return known->second.get();
    const std::optional<PeerAddress> proxy = peerAddress(proxyFor(url.host));
    const std::chrono::milliseconds left(std::max<int64_t>(1, msUntil(deadline)));
    Result<Certificate> shown =
        handshakeCertificate({narrow(url.host), url.port}, proxy ? &*proxy : nullptr,
                             std::min(settings_.connectTimeLimit, left), std::min(settings_.handshakeTimeLimit, left));
    if (!shown) return shown.error();
    if (std::string failure = ownTrust_->verify(shown->get(), url.host); !failure.empty()) {
      return Error("TLS peer verification failed: " + failure, ErrorKind::Transport);
    }
    return verified_.emplace(key, std::move(*shown)).first->second.get();
  }

  // The session for `url`: through the proxy HTTPS_PROXY names unless NO_PROXY names the host
  // (WinHTTP takes a named proxy only for a whole session). Kept for later requests.
  HINTERNET sessionFor(const UrlParts& url) const {
    const std::wstring name = proxyFor(url.host);
    std::lock_guard hold(mutex_);
    const bool direct = name.empty();
    Internet& session = direct ? direct_ : proxied_;
    if (!direct && proxyName_ != name) session.reset();
    if (!session) {
      session.reset(::WinHttpOpen(L"corvath-download",
                                  direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                  direct ? WINHTTP_NO_PROXY_NAME : name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
      if (!direct) proxyName_ = name;
    }
    return session.get();
  }

  // The status line and header lines, each with its line end, then the empty line; and the
  // length the final response declares for a body that ends with the connection or a length
  // (none for a chunked body or one without a length).
  static Status deliverHead(HINTERNET h, ResponseReader& reader, DeclaredLength& declaredLength) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                          WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return Error(winhttpMessage(::GetLastError()));
    }
    raw.resize(size / sizeof(wchar_t));
    const std::string text = narrow(raw);
    size_t start = 0;
    bool blank = false;
    bool chunked = false;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      end = end == std::string::npos ? text.size() : end + 2;
      const std::string_view line(text.data() + start, end - start);
      blank = line == "\r\n";
      const std::string name = lowerAscii(std::string(line.substr(0, line.find(':'))));
      if (name == "transfer-encoding") chunked = true;
      if (name == "content-length" && !declaredLength.known) {
        // The first value; disagreeing ones are the client's to refuse.
        const std::string_view value = line.substr(line.find(':') + 1);
        const size_t digits = value.find_first_of("0123456789");
        if (digits != std::string_view::npos) {
          declaredLength = {true, std::strtoull(value.data() + digits, nullptr, 10)};
        }
      }
      if (!reader.headerLine(line)) return Error("response head refused");
      start = end;
    }
    if (!blank && !reader.headerLine("\r\n")) return Error("response head refused");
    // Statuses that carry no body, whatever length they name.
    const size_t space = text.find(' ');
    const int status = space == std::string::npos ? 0 : std::atoi(text.c_str() + space + 1);
    if (chunked || status < 200 || status == 204 || status == 304) declaredLength = {};
    return {};
  }

  const HttpSettings& settings_;
  std::unique_ptr<OwnTrust> ownTrust_;
  mutable std::mutex mutex_;  // guards what follows
  mutable Internet direct_;
  mutable Internet proxied_;
  mutable std::wstring proxyName_;
  mutable std::map<std::wstring, Certificate> verified_;
};

}  // namespace

std::unique_ptr<Transport> makeTransport(const HttpSettings& settings) {
  return std::make_unique<WinHttpTransport>(settings);
}

Status performConcurrently(const Transport& transport, const TransferRequest& request, ResponseReader& reader,
                           const std::string& what, RequestCancel* cancel, size_t readSize) {
  const auto* winhttp = dynamic_cast<const WinHttpTransport*>(&transport);
  if (winhttp == nullptr) return Error(what + ": not the WinHTTP transport");
  return winhttp->exchange(request, reader, what, cancel, readSize);
}

bool transportFetchesRanges() { return true; }

const char* methodName(Method m) { return m == Method::Get ? "GET" : "HEAD"; }

Result<std::string> checkedUrl(const std::string& url) {
  std::optional<UrlParts> parts = crack(url);
  if (!parts) return Error("parse " + quote(url) + ": " + winhttpMessage(::GetLastError()));
  if (!parts->https) return Error("refusing " + quote(url) + ": only https URLs are allowed");
  return url;
}

Result<std::string> resolveReference(const std::string& base, const std::string& location) {
  // An absolute URL, one without a scheme, an absolute path, or a path relative to the base's.
  const size_t colon = location.find(':');
  const size_t slash = location.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return location;
  const size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return Error("parse " + quote(base) + ": not an absolute URL");
  if (location.starts_with("//")) return base.substr(0, schemeEnd + 1) + location;
  const size_t pathStart = base.find('/', schemeEnd + 3);
  const std::string origin = base.substr(0, pathStart);
  if (location.starts_with('/')) return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.empty()) return base.substr(0, base.find('#'));
  if (location.starts_with('?')) return origin + path + location;
  std::string merged = path.substr(0, path.rfind('/') + 1) + location;
  // Dot segments removed.
  std::vector<std::string> segments;
  const size_t queryAt = merged.find_first_of("?#");
  const std::string tail = queryAt == std::string::npos ? "" : merged.substr(queryAt);
  merged = merged.substr(0, queryAt);
  std::stringstream in(merged.substr(1));
  std::string segment;
  bool endsInFolder = merged.ends_with('/') || merged.ends_with("/.") || merged.ends_with("/..");
  while (std::getline(in, segment, '/')) {
    if (segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = origin;
  for (const std::string& s : segments) out += "/" + s;
  if (endsInFolder || segments.empty()) out += "/";
  return out + tail;
}

}  // namespace corvath
