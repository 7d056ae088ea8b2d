// The WinHTTP transport: TLS by Schannel and the Windows trust store, or, when SSL_CERT_FILE or
// SSL_CERT_DIR names certificates, those alone; proxies from HTTPS_PROXY and NO_PROXY.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cstddef>
#include <memory>
#include <sstream>

#include "environment.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "platform/directory.hpp"
#include "platform/file.hpp"
#include "transport.hpp"
#include "trust_store.hpp"
#include "windows_text.hpp"

namespace corvath {

namespace {

using platform::narrow;
using platform::widen;

struct InternetCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
using CertStore = std::unique_ptr<void, StoreCloser>;

struct EngineCloser {
  void operator()(HCERTCHAINENGINE e) const { ::CertFreeCertificateChainEngine(e); }
};
using ChainEngine = std::unique_ptr<void, EngineCloser>;

struct ChainCloser {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

struct CertCloser {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertCloser>;

// WinHTTP's text for its own error codes (12001 to 12199), the system's for the others.
std::string winhttpMessage(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                     reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : "WinHTTP error " + std::to_string(code);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
  }
  return platform::systemMessage(code);
}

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

// Certificates from a PEM file into `store`.
void addPemFile(HCERTSTORE store, const std::string& path) {
  std::string text;
  if (Result<FileHandle> file = platform::openForReading(path)) {
    uint8_t chunk[16384];
    for (Result<size_t> n = platform::read(*file, chunk, path); n && *n > 0; n = platform::read(*file, chunk, path)) {
      text.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (size_t begin = text.find("-----BEGIN CERTIFICATE-----"); begin != std::string::npos;) {
    const size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    const std::string block = text.substr(begin, end + kEnd.size() - begin);
    DWORD size = 0;
    if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                               &size, nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                 der.data(), &size, nullptr, nullptr)) {
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                           nullptr);
      }
    }
    begin = text.find("-----BEGIN CERTIFICATE-----", end);
  }
}

// The certificates SSL_CERT_FILE and SSL_CERT_DIR name; a chain engine that trusts them alone.
class OwnTrust {
 public:
  explicit OwnTrust(const TrustStore& trust)
      : roots_(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)) {
    if (!roots_) return;
    if (!trust.file.empty()) addPemFile(roots_.get(), trust.file);
    if (!trust.directory.empty()) {
      if (Result<FileHandle> dir = platform::openDirectory(trust.directory, trust.directory)) {
        for (const std::string& name : platform::listNames(*dir)) addPemFile(roots_.get(), trust.directory + "\\" + name);
      }
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The size before dwExclusiveFlags: older systems, and Wine, refuse the larger one.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots_.get();
    HCERTCHAINENGINE engine = nullptr;
    if (::CertCreateCertificateChainEngine(&config, &engine)) engine_.reset(engine);
  }

  // Empty when the server's chain ends in one of the certificates and names `host`.
  std::string verify(PCCERT_CONTEXT server, const std::wstring& host) const {
    if (!engine_) return "the certificates of SSL_CERT_FILE or SSL_CERT_DIR could not be loaded";
    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    PCCERT_CHAIN_CONTEXT chainContext = nullptr;
    if (!::CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine_.get()), server, nullptr, server->hCertStore,
                                   &para, 0, nullptr, &chainContext)) {
      return winhttpMessage(::GetLastError());
    }
    const Chain chain(chainContext);
    HTTPSPolicyCallbackData ssl{};
    ssl.cbStruct = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chainContext, &policy, &status)) {
      return winhttpMessage(::GetLastError());
    }
    if (status.dwError != 0) return winhttpMessage(status.dwError);
    // Some policy implementations (Wine's) pass a chain that does not reach a trusted root.
    if (chain->TrustStatus.dwErrorStatus != 0) {
      return "certificate chain not trusted by SSL_CERT_FILE or SSL_CERT_DIR (status 0x" +
             [](DWORD v) { char t[16]; std::snprintf(t, sizeof t, "%lx", static_cast<unsigned long>(v)); return std::string(t); }(
                 chain->TrustStatus.dwErrorStatus) +
             ")";
    }
    return {};
  }

 private:
  CertStore roots_;
  ChainEngine engine_;
};

// What the status callback of one request sees.
struct Verification {
  const OwnTrust* trust = nullptr;
  std::wstring host;
  std::optional<std::string> failure;
};

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* verification = reinterpret_cast<Verification*>(context);
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || verification == nullptr || verification->trust == nullptr) {
    return;
  }
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || server == nullptr) {
    verification->failure = "no server certificate";
    return;
  }
  const Certificate held(server);
  std::string failure = verification->trust->verify(server, verification->host);
  if (!failure.empty()) {
    verification->failure = std::move(failure);
    // Nothing of the request may reach a server that failed the check.
    ::WinHttpCloseHandle(request);
  }
}

class WinHttpTransport : public Transport {
 public:
  explicit WinHttpTransport(const HttpSettings& settings) : settings_(settings) {
    const TrustStore trust = chooseTrustStore([] { return false; });
    if (!trust.file.empty() || !trust.directory.empty()) ownTrust_ = std::make_unique<OwnTrust>(trust);
  }

  Status perform(const TransferRequest& request, ResponseReader& reader) override {
    const std::string what = std::string(methodName(request.method)) + " " + request.url;
    auto fail = [&](DWORD code) { return Error(what + ": " + winhttpMessage(code), kindOf(code)); };
    std::optional<UrlParts> url = crack(request.url);
    if (!url || !url->https) return Error(what + ": not an https URL");
    HINTERNET session = sessionFor(*url);
    if (session == nullptr) return fail(::GetLastError());
    const int limit = static_cast<int>(std::min<int64_t>(request.timeLimit.count(), INT32_MAX));
    const int connect = static_cast<int>(settings_.connectTimeLimit.count());
    ::WinHttpSetTimeouts(session, connect, connect, limit, limit);
    Internet connection(::WinHttpConnect(session, url->host.c_str(), url->port, 0));
    if (!connection) return fail(::GetLastError());
    Internet handle(::WinHttpOpenRequest(connection.get(), widen(methodName(request.method)).c_str(),
                                         url->pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!handle) return fail(::GetLastError());
    HINTERNET h = handle.get();
    // Redirects are the client's; content codings are undone by the client too.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD headerLimit = static_cast<DWORD>(kMaxResponseHeaderBytes);
    ::WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit, sizeof headerLimit);
    Verification verification{ownTrust_.get(), url->host, std::nullopt};
    if (ownTrust_) {
      DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ::WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
      ::WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
    }
    std::wstring headers;
    for (const std::string& line : request.headerLines) headers += widen(line) + L"\r\n";
    const BOOL sent =
        ::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                             static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0,
                             reinterpret_cast<DWORD_PTR>(&verification));
    if (verification.failure) {
      (void)handle.release();  // closed by the callback
      return Error(what + ": TLS peer verification failed: " + *verification.failure, ErrorKind::Transport);
    }
    if (!sent || !::WinHttpReceiveResponse(h, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) return Error(what + ": response header too large");
      return fail(err);
    }
    if (Status head = deliverHead(h, reader); !head) return reader.cutOff() ? Status{} : head;
    if (request.method == Method::Head) return {};
    std::vector<uint8_t> buffer(512 * 1024);
    for (;;) {
      if (!reader.keepWaiting()) return reader.cutOff() ? Status{} : Error(what + ": aborted");
      DWORD n = 0;
      if (!::WinHttpReadData(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) return fail(::GetLastError());
      if (n == 0) return {};
      if (!reader.body({buffer.data(), n})) return reader.cutOff() ? Status{} : Error(what + ": body refused");
    }
  }

 private:
  // The session for `url`: through the proxy HTTPS_PROXY names unless NO_PROXY names the host
  // (WinHTTP takes a named proxy only for a whole session). Kept for later requests.
  HINTERNET sessionFor(const UrlParts& url) {
    const std::string proxy = envFirstOf("HTTPS_PROXY", "https_proxy");
    const bool direct = proxy.empty() || bypassesProxy(narrow(url.host), envFirstOf("NO_PROXY", "no_proxy"));
    const std::wstring name = direct ? L"" : proxyHostPort(proxy);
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

  // The status line and header lines, each with its line end, then the empty line.
  static Status deliverHead(HINTERNET h, ResponseReader& reader) {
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
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      end = end == std::string::npos ? text.size() : end + 2;
      const std::string_view line(text.data() + start, end - start);
      blank = line == "\r\n";
      if (!reader.headerLine(line)) return Error("response head refused");
      start = end;
    }
    if (!blank && !reader.headerLine("\r\n")) return Error("response head refused");
    return {};
  }

  const HttpSettings& settings_;
  Internet direct_;
  Internet proxied_;
  std::wstring proxyName_;
  std::unique_ptr<OwnTrust> ownTrust_;
};

}  // namespace

std::unique_ptr<Transport> makeTransport(const HttpSettings& settings) {
  return std::make_unique<WinHttpTransport>(settings);
}

bool transportFetchesRanges() { return false; }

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
