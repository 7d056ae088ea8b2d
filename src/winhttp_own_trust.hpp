#pragma once

// The WinHTTP transport's own certificate check, for when SSL_CERT_FILE or SSL_CERT_DIR replace
// the Windows trust store (Windows builds only).

#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "trust_store.hpp"

namespace corvath {

struct CertificateCloser {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateCloser>;

struct CertStoreCloser {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
using CertStore = std::unique_ptr<void, CertStoreCloser>;

struct ChainEngineCloser {
  void operator()(HCERTCHAINENGINE e) const { ::CertFreeCertificateChainEngine(e); }
};
using ChainEngine = std::unique_ptr<void, ChainEngineCloser>;

// The certificates SSL_CERT_FILE and SSL_CERT_DIR name, and a chain engine that trusts them alone.
class OwnTrust {
 public:
  explicit OwnTrust(const TrustStore& trust);

  // Empty when the server's chain ends in one of the certificates and names `host`; otherwise why not.
  std::string verify(PCCERT_CONTEXT server, const std::wstring& host) const;

 private:
  CertStore roots_;
  ChainEngine engine_;
};

// A host and port to open a TCP connection to.
struct PeerAddress {
  std::string host;
  uint16_t port = 443;
};

// The certificate (with the intermediates it came with) that `server` shows in a TLS handshake
// of the tool's own, made with Schannel through `proxy`'s CONNECT tunnel when it is set. The
// handshake is all that is sent: no byte of a request reaches the server. Failures read like
// WinHTTP's: "<reason>", "TLS handshake timed out".
Result<Certificate> handshakeCertificate(const PeerAddress& server, const PeerAddress* proxy,
                                         std::chrono::milliseconds connectTimeLimit,
                                         std::chrono::milliseconds handshakeTimeLimit);

// Whether two certificates are the same, byte for byte.
bool sameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b);

}  // namespace corvath
