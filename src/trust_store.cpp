#include "trust_store.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "digest.hpp"
#include "environment.hpp"

namespace corvath {

namespace {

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

}  // namespace

bool hashedDirectoryMatchesBundle(const std::string& bundle, const std::string& directory) {
  const int bundled = certificatesInBundle(bundle);
  return bundled > 0 && bundled == hashLinksInDirectory(directory);
}

TrustStore chooseTrustStore(const std::function<bool()>& builtInPairMatches) {
  TrustStore chosen{envOrEmpty("SSL_CERT_FILE"), envOrEmpty("SSL_CERT_DIR"), false};
  chosen.builtInDirectoryOnly = chosen.file.empty() && builtInPairMatches();
  return chosen;
}

}  // namespace corvath
