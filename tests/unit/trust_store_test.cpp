#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "trust_store.hpp"
#include "test_env.hpp"

namespace corvath {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// The hashed directory stands in for the bundle only when both hold the same number of
// certificates; anything else keeps the bundle.
TEST(TrustStoreTest, HashedDirectoryStandsInOnlyForABundleOfTheSameCertificates) {
  struct Case {
    const char* name;
    int inBundle;
    std::vector<std::string> names;  // in the directory
    bool matches;
  };
  const std::vector<Case> cases = {
      {"same count, a collision suffix included", 3, {"0123abcd.0", "0123abcd.1", "ffffffff.0", "ca.pem", "README"}, true},
      {"a certificate only in the bundle", 3, {"0123abcd.0", "ffffffff.0"}, false},
      {"a link only in the directory", 1, {"0123abcd.0", "ffffffff.0"}, false},
      {"names that only look hashed", 2, {"0123abcd.0", "0123abcg.0", "0123abcd.x", "0123abc.0", "0123abcd."}, false},
      {"empty bundle, empty directory", 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    const fs::path bundle = fs::path(dir.path()) / "bundle.crt";
    const fs::path hashed = fs::path(dir.path()) / "certs";
    fs::create_directory(hashed);
    std::ofstream out(bundle);
    for (int i = 0; i < c.inBundle; ++i) out << kPem;
    out.close();
    for (const std::string& name : c.names) std::ofstream(hashed / name) << kPem;
    EXPECT_EQ(hashedDirectoryMatchesBundle(bundle.string(), hashed.string()), c.matches);
  }
  testenv::TempDir dir;
  EXPECT_FALSE(hashedDirectoryMatchesBundle(dir.path() + "/missing.crt", dir.path()));
  EXPECT_FALSE(hashedDirectoryMatchesBundle(dir.path() + "/missing.crt", dir.path() + "/missing"));
}

// A named store is used as named; only when no file is named does the built-in pair's check
// run, and a matching pair then leaves just its directory for the built-in bundle.
TEST(TrustStoreTest, NamedStoresWinAndTheBuiltInPairIsCheckedOnlyWithoutThem) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: unset
    const char* dir;
    bool pairMatches;
    bool checked;
    bool directoryOnly;
  };
  const std::vector<Case> cases = {
      {"nothing named, matching pair", nullptr, nullptr, true, true, true},
      {"nothing named, pair differs", nullptr, "", false, true, false},
      {"file named", "/ca.pem", nullptr, true, false, false},
      {"directory named, matching pair", "", "/certs", true, true, true},
      {"directory named, pair differs", nullptr, "/certs", false, true, false},
      {"both named", "/ca.pem", "/certs", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::EnvOverride env;
    for (const auto& [variable, value] : {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.dir}}) {
      if (value == nullptr) {
        env.unset(variable);
      } else {
        env.set(variable, value);
      }
    }
    bool checked = false;
    const TrustStore chosen = chooseTrustStore([&] {
      checked = true;
      return c.pairMatches;
    });
    EXPECT_EQ(chosen.file, c.file == nullptr ? "" : c.file);
    EXPECT_EQ(chosen.directory, c.dir == nullptr ? "" : c.dir);
    EXPECT_EQ(checked, c.checked);
    EXPECT_EQ(chosen.builtInDirectoryOnly, c.directoryOnly);
  }
}

}  // namespace
}  // namespace corvath
