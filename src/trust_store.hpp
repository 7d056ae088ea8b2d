#pragma once

#include <functional>
#include <string>

namespace corvath {

// The certificates that TLS peers, the store's and a proxy's, are verified against.
struct TrustStore {
  // OpenSSL's own variables SSL_CERT_FILE and SSL_CERT_DIR (empty when unset), so that users
  // behind a TLS-inspecting proxy can trust their CA; the TLS library alone does not read them.
  std::string file;
  std::string directory;
  // No file is named and the built-in trust store is a bundle file and a hashed directory made
  // from the same certificates: the built-in directory stands in for the bundle (beside a named
  // directory, if there is one). It verifies the same, and OpenSSL then loads just the
  // certificates a connection needs instead of parsing the whole bundle for every TLS context,
  // which costs most of a megabyte for each connection of a ranged download.
  bool builtInDirectoryOnly = false;
};

// The trust store of a connection, read from the environment at every call. `builtInPairMatches`
// tells whether the built-in bundle and directory match (see hashedDirectoryMatchesBundle); it
// is asked only when neither variable names a store.
TrustStore chooseTrustStore(const std::function<bool()>& builtInPairMatches);

// Whether the hashed CA directory holds as many certificates as the CA bundle file, as when the
// system's CA tools made both from the same certificates.
bool hashedDirectoryMatchesBundle(const std::string& bundle, const std::string& directory);

}  // namespace corvath
