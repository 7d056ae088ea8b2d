#pragma once

// Helpers shared by unit tests: scoped environment overrides, per-test temporary directories and
// the factor that stretches short time limits under an emulator.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/test_platform.hpp"

namespace corvath::testenv {

// Sets and unsets environment variables for the lifetime of the object, then puts every touched
// variable back as it was (in reverse order, so touching one name twice still restores the
// original).
class EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setEnvironment(it->first, *it->second);
      } else {
        unsetEnvironment(it->first);
      }
    }
  }

  EnvOverride& set(const std::string& name, const std::string& value) {
    remember(name);
    setEnvironment(name, value);
    return *this;
  }

  EnvOverride& unset(const std::string& name) {
    remember(name);
    unsetEnvironment(name);
    return *this;
  }

  EnvOverride& unsetAll(std::initializer_list<const char*> names) {
    for (const char* name : names) unset(name);
    return *this;
  }

 private:
  void remember(const std::string& name) {
    const char* current = std::getenv(name.c_str());
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Variables this machine or a developer's shell may preset that change how the tool behaves.
inline constexpr std::initializer_list<const char*> kToolEnvironment = {
    "INT_LIBRARY_BUCKET", "INT_LIBRARY_REGION", "INT_LIBRARY_PATH", "SKIP_DOWNLOAD", "S3_PRIVATE",
    "HTTPS_PROXY",        "https_proxy",        "HTTP_PROXY",       "http_proxy",    "ALL_PROXY",
    "all_proxy",          "NO_PROXY",           "no_proxy",         "SSL_CERT_FILE", "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",     "AWS_CA_BUNDLE",      "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3",
    "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "CORVATH_CACHE_DIR", "CORVATH_CONNECTIONS"};

// Whether every peer the tests check against (node and the checksum reference packages) must be
// installed: the test command sets CORVATH_REQUIRE_PEERS, CI sets CI. A missing one then fails
// the test instead of skipping it.
inline bool peersRequired() {
  const char* required = std::getenv("CORVATH_REQUIRE_PEERS");
  if (required != nullptr && *required != '\0' && std::string_view(required) != "0") return true;
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string value(ci);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !value.empty() && value != "0" && value != "false";
}

// How much longer than natively the tests' shortest time limits must be: the build's test
// definitions set CORVATH_TEST_TIME_SCALE above 1 when the programs run under an emulator, where
// a TLS handshake alone can take most of a second. 1 when unset.
inline double timeScale() {
  const char* text = std::getenv("CORVATH_TEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  double scale = std::strtod(text, &end);
  if (*end != '\0' || !(scale >= 1.0 && scale <= 100.0)) {
    throw std::invalid_argument(std::string("CORVATH_TEST_TIME_SCALE must be a number from 1 to 100, not ") + text);
  }
  return scale;
}

// A fresh directory for one test. Removed afterwards unless the test failed, so that its files
// can be inspected.
class TempDir {
 public:
  TempDir() {
    path_ = makeUniqueDirectory(std::filesystem::temp_directory_path(), "corvath-unit-").string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  ~TempDir() {
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "keeping %s for inspection\n", path_.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `content` to `name` inside the directory and returns the file's path.
  std::string write(std::string_view name, std::string_view content) const {
    std::string target = file(name);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + target);
    return target;
  }

 private:
  std::string path_;
};

}  // namespace corvath::testenv
