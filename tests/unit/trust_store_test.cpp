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

}  // namespace
}  // namespace corvath
