// Certificates of SSL_CERT_FILE and SSL_CERT_DIR for the WinHTTP transport, and the TLS
// handshake of the tool's own that shows a server's certificate before WinHTTP sends to it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <winhttp.h>

#include "winhttp_own_trust.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/directory.hpp"
#include "platform/file.hpp"
#include "http_client.hpp"
#include "transport.hpp"
#include "windows_text.hpp"
#include "winhttp_messages.hpp"

namespace corvath {

using platform::narrow;
using platform::widen;

namespace {

// Gives the chain context back on each return of verify() that follows the building of the chain.
struct ChainCloser {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

// Certificates from a PEM file into `store`.
void addPemFile(HCERTSTORE store, const std::string& path) {
  // Stays empty when the file cannot be opened, and keeps what was read before a failed read.
  // Neither case is reported; the certificates found are added and the rest is simply absent from
  // the store.
  std::string text;
  if (Result<FileHandle> file = platform::openForReading(path)) {
    uint8_t chunk[16384];
    for (Result<size_t> n = platform::read(*file, chunk, path); n && *n > 0; n = platform::read(*file, chunk, path)) {
      text.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // Each round takes one block, from its begin marker through its end marker, so text between
  // blocks is skipped. A begin marker with no end marker after it stops the scan.
  for (size_t begin = text.find(kBegin); begin != std::string::npos;) {
    const size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    const std::string block = text.substr(begin, end + kEnd.size() - begin);
    DWORD size = 0;
    // The first call has no output buffer and asks just for the decoded size; the second fills the
    // vector. A block that does not decode is passed over and the scan goes on.
    if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                               &size, nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      // The store gets the size as this call leaves it. Adding replaces an existing entry, so a
      // certificate present in both the file and the directory ends up in the store once.
      if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                 der.data(), &size, nullptr, nullptr)) {
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                           nullptr);
      }
    }
    begin = text.find(kBegin, end);
  }
}

// The bytes of the IPv4 or IPv6 address `host` writes ("[...]" allowed); none for a name.
std::optional<std::vector<BYTE>> addressBytes(std::wstring host) {
  // InetPtonW takes an IPv6 address without the brackets a URL puts around it: "[::1]" becomes
  // "::1".
  if (host.size() > 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
  IN_ADDR v4{};
  if (::InetPtonW(AF_INET, host.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&v4);
    return std::vector<BYTE>(bytes, bytes + sizeof v4);
  }
  IN6_ADDR v6{};
  if (::InetPtonW(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&v6);
    return std::vector<BYTE>(bytes, bytes + sizeof v6);
  }
  return std::nullopt;
}

// For memory that CryptDecodeObjectEx allocates under CRYPT_DECODE_ALLOC_FLAG, which LocalFree
// releases.
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// Whether one of the certificate's subject alternative names is the IP address `address`.
bool namesAddress(PCCERT_CONTEXT certificate, const std::vector<BYTE>& address) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* names = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  // Without the extension the certificate names no address; the common name in its subject is not
  // consulted instead.
  if (names == nullptr) return false;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, names->Value.pbData, names->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
    return false;
  }
  const std::unique_ptr<CERT_ALT_NAME_INFO, LocalFreer> held(decoded);
  for (DWORD i = 0; i < decoded->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = decoded->rgAltEntry[i];
    // Comparing the lengths first keeps memcmp inside both buffers and a 4-byte IPv4 address from
    // matching part of a 16-byte IPv6 entry.
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
        std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Lower-case digits without prefix or padding: 32 gives "20". A DWORD needs at most eight digits,
// so the buffer has room to spare.
std::string hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
  return text;
}

// Winsock, started for as long as the handshake needs it.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data{};
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    // WSACleanup must balance a successful WSAStartup, so a failed start is not undone.
    if (started_) ::WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// Owns one socket handle and closes it once, which is why it cannot be copied. It may hold
// INVALID_SOCKET from a failed socket() call, which is then not closed.
class Socket {
 public:
  explicit Socket(SOCKET s) : socket_(s) {}
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

// Frees the whole list at once, so the entries connectTo() walks are valid only while the list's
// owner lives.
struct AddressListCloser {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};

// Holds a Schannel credentials handle. The handle is filled in from outside through handle(), and
// the caller must report success with acquired(); until then the destructor frees nothing.
class Credentials {
 public:
  Credentials() = default;
  ~Credentials() {
    if (acquired_) ::FreeCredentialsHandle(&handle_);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  CredHandle* handle() { return &handle_; }
  void acquired() { acquired_ = true; }

 private:
  CredHandle handle_{};
  bool acquired_ = false;
};

// Works as Credentials does: the first handshake call fills in the handle, and made() records that
// there is now a context to delete.
class SecurityContext {
 public:
  SecurityContext() = default;
  ~SecurityContext() {
    if (made_) ::DeleteSecurityContext(&handle_);
  }
  SecurityContext(const SecurityContext&) = delete;
  SecurityContext& operator=(const SecurityContext&) = delete;
  CtxtHandle* handle() { return &handle_; }
  // Null until made() is called; InitializeSecurityContextW takes a null context as the request to
  // begin a new handshake.
  CtxtHandle* ifMade() { return made_ ? &handle_ : nullptr; }
  void made() { made_ = true; }

 private:
  CtxtHandle handle_{};
  bool made_ = false;
};

// A token Schannel allocated for the tool to send.
struct ContextBufferFreer {
  void operator()(void* buffer) const { ::FreeContextBuffer(buffer); }
};
using ContextBuffer = std::unique_ptr<void, ContextBufferFreer>;

using Clock = std::chrono::steady_clock;

std::string socketMessage(const std::string& operation, int code) {
  return operation + ": " + platform::systemMessage(static_cast<DWORD>(code));
}

// A TCP connection to `peer`, tried address by address within `limit`.
Result<std::unique_ptr<Socket>> connectTo(const PeerAddress& peer, std::chrono::milliseconds limit) {
  // Both address families are asked for, so the loop below may try IPv6 and IPv4 addresses, in the
  // order the resolver lists them.
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  const std::wstring host = widen(peer.host);
  const std::wstring port = std::to_wstring(peer.port);
  if (int rc = ::GetAddrInfoW(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error(winhttpMessage(ERROR_WINHTTP_NAME_NOT_RESOLVED), ErrorKind::Transport);
  }
  const std::unique_ptr<ADDRINFOW, AddressListCloser> addresses(found);
  // The limit starts once the name is resolved and is shared by all addresses, not granted to each
  // of them.
  const Clock::time_point deadline = Clock::now() + limit;
  for (const ADDRINFOW* address = found; address != nullptr; address = address->ai_next) {
    auto socket = std::make_unique<Socket>(::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
    if (socket->get() == INVALID_SOCKET) continue;
    // In non-blocking mode connect() returns at once with WSAEWOULDBLOCK, and select() can then
    // bound the wait.
    u_long nonBlocking = 1;
    ::ioctlsocket(socket->get(), FIONBIO, &nonBlocking);
    if (::connect(socket->get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error(winhttpMessage(ERROR_WINHTTP_TIMEOUT), ErrorKind::Timeout);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket->get(), &writable);
    // Windows reports a failed non-blocking connect through the exception set and a successful one
    // through the writable set, so both are watched.
    FD_SET(socket->get(), &failed);
    // Whole seconds and the remaining microseconds: 2500000 left becomes 2 and 500000.
    timeval wait{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    // A timeout has used up the shared limit, so the remaining addresses are not tried; a refused
    // connection, below, moves on to the next one.
    if (ready == 0) return Error(winhttpMessage(ERROR_WINHTTP_TIMEOUT), ErrorKind::Timeout);
    if (ready < 0 || FD_ISSET(socket->get(), &failed)) continue;
    // Back to blocking mode, because the timeouts armFor() sets bound blocking sends and receives.
    u_long blocking = 0;
    ::ioctlsocket(socket->get(), FIONBIO, &blocking);
    return socket;
  }
  return Error(winhttpMessage(ERROR_WINHTTP_CANNOT_CONNECT), ErrorKind::Transport);
}

// When an exchange on a socket must be over, and what it is called when it is not.
struct Deadline {
  Clock::time_point at;
  // The text of the Timeout error, so that the same send and receive helpers can serve both the
  // proxy tunnel and the TLS handshake.
  const char* timedOut;
};

// Lets the socket's next send or receive wait only until the deadline; false once it has passed.
bool armFor(const Socket& socket, const Deadline& deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now());
  // Winsock takes a timeout of 0 as waiting without end, so zero must not reach setsockopt. The
  // division drops fractions: less than a millisecond left counts as passed.
  if (left.count() <= 0) return false;
  const DWORD ms = static_cast<DWORD>(std::min<int64_t>(left.count(), INT32_MAX));
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  return true;
}

Error socketFailure(const char* operation, const Deadline& deadline) {
  // Read before anything else, since a later Winsock call could overwrite the code; callers
  // therefore come here directly after the call that failed.
  const int code = ::WSAGetLastError();
  if (code == WSAETIMEDOUT) return Error(deadline.timedOut, ErrorKind::Timeout);
  return Error(socketMessage(operation, code), ErrorKind::Transport);
}

Status sendAll(const Socket& socket, const void* data, size_t size, const Deadline& deadline) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // Armed anew for each piece, so that many slow partial sends still share one deadline.
    if (!armFor(socket, deadline)) return Error(deadline.timedOut, ErrorKind::Timeout);
    // send() may take fewer bytes than offered, and the loop goes on with the rest. The cap of 1
    // MiB per call keeps the size within an int.
    const int n = ::send(socket.get(), bytes, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (n <= 0) return socketFailure("send", deadline);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Appends what arrives next, at most `most` bytes, to `into`.
Status receiveMore(const Socket& socket, std::vector<char>& into, size_t most, const Deadline& deadline) {
  if (!armFor(socket, deadline)) return Error(deadline.timedOut, ErrorKind::Timeout);
  char chunk[16384];
  const int n = ::recv(socket.get(), chunk, static_cast<int>(std::min(most, sizeof chunk)), 0);
  // Zero means the peer closed its side in an orderly way. Both users of this function call it
  // when they still need bytes, so that is an error here.
  if (n == 0) return Error("connection closed by the peer", ErrorKind::Transport);
  if (n < 0) return socketFailure("recv", deadline);
  into.insert(into.end(), chunk, chunk + n);
  return {};
}

// Asks the proxy for a tunnel to `server`; its answer head must be a 2xx.
Status openTunnel(const Socket& socket, const PeerAddress& server, const Deadline& deadline) {
  // The port is a separate field, so a colon in the host marks an IPv6 address, which needs
  // brackets here: "::1" with port 443 gives "[::1]:443".
  const bool literal6 = server.host.find(':') != std::string::npos;
  const std::string authority = (literal6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (Status sent = sendAll(socket, request.data(), request.size(), deadline); !sent) return sent;
  std::vector<char> answer;
  // Byte by byte, so nothing after the head (the server's first TLS bytes) is taken.
  while (answer.size() < 4 || std::memcmp(answer.data() + answer.size() - 4, "\r\n\r\n", 4) != 0) {
    // Checked before each further byte, so an answer whose head never ends cannot grow without
    // bound.
    if (answer.size() > kMaxResponseHeaderBytes) return Error("proxy CONNECT answer too large", ErrorKind::Transport);
    if (Status more = receiveMore(socket, answer, 1, deadline); !more) return more;
  }
  const std::string head(answer.begin(), answer.end());
  // The first digit of the status follows the first space: "HTTP/1.1 200 OK" passes, while
  // "HTTP/1.1 407 Proxy Authentication Required" is refused, with that status line in the error.
  const size_t space = head.find(' ');
  if (!head.starts_with("HTTP/") || space == std::string::npos || head.compare(space + 1, 1, "2") != 0) {
    return Error("proxy refused CONNECT: " + head.substr(0, head.find("\r\n")), ErrorKind::Transport);
  }
  return {};
}

}  // namespace

// Collects the certificates in a store in memory and builds a chain engine on it. A failure is not
// reported here: engine_ stays empty, and verify() then refuses every certificate.
OwnTrust::OwnTrust(const TrustStore& trust)
    : roots_(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)) {
  if (!roots_) return;
  if (!trust.file.empty()) addPemFile(roots_.get(), trust.file);
  if (!trust.directory.empty()) {
    if (Result<FileHandle> dir = platform::openDirectory(trust.directory, trust.directory)) {
      // Names need not have the hashed form that OpenSSL looks up; each entry is read as PEM, and
      // one without a certificate block adds nothing.
      for (const std::string& name : platform::listNames(*dir)) addPemFile(roots_.get(), trust.directory + "\\" + name);
    }
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size before dwExclusiveFlags: older systems, and Wine, refuse the larger one.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  // An exclusive root store replaces the system's roots for this engine, so a chain must end in
  // one of the certificates loaded above.
  config.hExclusiveRoot = roots_.get();
  HCERTCHAINENGINE engine = nullptr;
  if (::CertCreateCertificateChainEngine(&config, &engine)) engine_.reset(engine);
}

// Returns an empty string when the certificate is accepted and otherwise the reason for refusing
// it. The steps run in order, and the first objection ends the check: building the chain, the SSL
// policy, the address match for an IP host, and last the chain's own trust status.
std::string OwnTrust::verify(PCCERT_CONTEXT server, const std::wstring& host) const {
  if (!engine_) return "the certificates of SSL_CERT_FILE or SSL_CERT_DIR could not be loaded";
  // Asks for a chain valid for server authentication, so that a certificate restricted to another
  // use, such as code signing, is marked in the chain's trust status.
  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  PCCERT_CHAIN_CONTEXT chainContext = nullptr;
  // The certificate's own store is offered as an extra source of intermediates; for a certificate
  // taken from a handshake it holds those the server sent. They can help to complete a chain but
  // do not become trusted roots.
  if (!::CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine_.get()), server, nullptr, server->hCertStore,
                                 &para, 0, nullptr, &chainContext)) {
    return "building the certificate chain: " + winhttpMessage(::GetLastError());
  }
  const Chain chain(chainContext);
  HTTPSPolicyCallbackData ssl{};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  // Not every policy (Wine's) matches an address against the certificate's IP address names:
  // for an address the tool matches them itself.
  const std::optional<std::vector<BYTE>> address = addressBytes(host);
  // Switches off the name comparison alone; the policy's other checks still apply, and
  // namesAddress() does the matching further down.
  if (address) ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The return value tells just whether the policy could be evaluated. Its verdict is in
  // status.dwError, so both have to be looked at.
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chainContext, &policy, &status)) {
    return "checking the certificate chain: " + winhttpMessage(::GetLastError());
  }
  if (status.dwError != 0) return "certificate refused: " + winhttpMessage(status.dwError);
  if (address && !namesAddress(server, *address)) return winhttpMessage(static_cast<DWORD>(CERT_E_CN_NO_MATCH));
  // Some policy implementations (Wine's) pass a chain that does not reach a trusted root.
  if (chain->TrustStatus.dwErrorStatus != 0) {
    return "certificate chain not trusted by SSL_CERT_FILE or SSL_CERT_DIR (status 0x" +
           hex(chain->TrustStatus.dwErrorStatus) + ")";
  }
  return {};
}

// Connects to the server, or to the proxy and through its tunnel, completes a TLS handshake with
// Schannel and returns the certificate the server showed, unverified. No application data is sent,
// and the connection is closed on return. With a proxy, connectTimeLimit applies twice, to the TCP
// connection and then to CONNECT; handshakeTimeLimit starts counting after both.
Result<Certificate> handshakeCertificate(const PeerAddress& server, const PeerAddress* proxy,
                                         std::chrono::milliseconds connectTimeLimit,
                                         std::chrono::milliseconds handshakeTimeLimit) {
  // Declared before the socket and so destroyed after it: the socket must be closed while Winsock
  // is still running.
  const WinsockUse winsock;
  if (!winsock.started()) return Error(socketMessage("WSAStartup", ::WSAGetLastError()), ErrorKind::Transport);
  Result<std::unique_ptr<Socket>> connected = connectTo(proxy != nullptr ? *proxy : server, connectTimeLimit);
  if (!connected) return connected.error();
  const Socket& socket = **connected;
  if (proxy != nullptr) {
    const Deadline tunnelDeadline{Clock::now() + connectTimeLimit, "proxy CONNECT timed out"};
    if (Status tunnel = openTunnel(socket, server, tunnelDeadline); !tunnel) return tunnel.error();
  }
  const Deadline deadline{Clock::now() + handshakeTimeLimit, kHandshakeTimedOut};

  // Schannel checks nothing itself: the chain is the caller's to verify.
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  // SCH_CRED_NO_DEFAULT_CREDS keeps Schannel from picking a client certificate of the user's by
  // itself.
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  Credentials credentials;
  SECURITY_STATUS status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                       nullptr, &settings, nullptr, nullptr, credentials.handle(), nullptr);
  if (status != SEC_E_OK) return Error(platform::systemMessage(static_cast<DWORD>(status)), ErrorKind::Transport);
  credentials.acquired();

  // A host name given as the target is sent as SNI, so a server with several certificates can show
  // the one for this name. The string is not const because the API takes a mutable pointer.
  std::wstring target = widen(server.host);
  // ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate the output tokens, which is why out starts
  // with a null pointer and ContextBuffer frees the result.
  constexpr DWORD kWanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
  SecurityContext context;
  // Bytes from the server that Schannel has not consumed yet, carried over from round to round.
  std::vector<char> received;
  // Each round gives Schannel the bytes at hand and sends the token it produces, until it reports
  // SEC_E_OK. The first round has neither input nor a context and produces the opening message of
  // the handshake.
  for (bool first = true;; first = false) {
    // Schannel uses the second, empty buffer to report input it did not consume.
    SecBuffer in[2] = {{static_cast<unsigned long>(received.size()), SECBUFFER_TOKEN, received.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    unsigned long granted = 0;
    status = ::InitializeSecurityContextW(credentials.handle(), context.ifMade(), target.data(), kWanted, 0, 0,
                                          first ? nullptr : &inDesc, 0, first ? context.handle() : nullptr, &outDesc,
                                          &granted, nullptr);
    // From here on there is a context to delete, and the later rounds pass it in as the existing
    // one.
    if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) context.made();
    const ContextBuffer token(out[0].pvBuffer);
    // The input ends inside a TLS record and nothing was consumed, so the bytes stay and the next
    // ones are appended behind them.
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (Status more = receiveMore(socket, received, SIZE_MAX, deadline); !more) return more.error();
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      return Error(platform::systemMessage(static_cast<DWORD>(status)), ErrorKind::Transport);
    }
    // Sent before the loop can end, because the round that returns SEC_E_OK may still produce a
    // token the server waits for.
    if (out[0].cbBuffer > 0 && token) {
      if (Status sent = sendAll(socket, token.get(), out[0].cbBuffer, deadline); !sent) return sent.error();
    }
    // SECBUFFER_EXTRA counts the unconsumed bytes at the end of the input. With 1000 bytes
    // received and 200 extra, the first 800 are dropped and the last 200 open the next round.
    if (!first && in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      received.erase(received.begin(), received.end() - in[1].cbBuffer);
    } else {
      received.clear();
    }
    if (status == SEC_E_OK) break;
    // Leftover bytes may already hold the next record, so they are tried first; reading at once
    // could wait for data the server has no reason to send.
    if (received.empty()) {
      if (Status more = receiveMore(socket, received, SIZE_MAX, deadline); !more) return more.error();
    }
  }
  PCCERT_CONTEXT shown = nullptr;
  // The certificate context this query returns must be freed by the one who asked for it, so it
  // goes straight into a Certificate.
  status = ::QueryContextAttributesW(context.handle(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &shown);
  if (status != SEC_E_OK || shown == nullptr) return Error("no server certificate", ErrorKind::Transport);
  return Certificate(shown);
}

// Compares the encoded certificates byte for byte, so separate contexts for one certificate count
// as the same. The length check comes first and keeps memcmp within both buffers.
bool sameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace corvath
