#include "pin_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvath {
namespace {

const std::string kHashA(64, 'a');
const std::string kHashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A file's bytes with one artifact whose entry is given as JSON text.
std::string withEntry(const std::string& entry) {
  return R"({"version": "v1.4.0", "artifacts": {"lib.so": )" + entry + "}}";
}

std::string outcome(std::string_view bytes) {
  Result<PinFile> pin = parsePinFile("pins/release.json", bytes);
  return pin ? "ok " + serializePinFile(*pin) : pin.error().message();
}

TEST(PinFileTest, MalformedFilesAreRefusedInOneLineNamingTheFileAndTheFault) {
  const std::string file = "pin file \"pins/release.json\"";
  const std::string entry = file + ": artifact \"lib.so\": ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", file + ": not valid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
                  "'{', or a literal"},
      {"{\"version\": \"v1\", \"artifacts\": {}", file + ": not valid JSON: parse error at line 1, column 34: "
                                                         "syntax error while parsing object - unexpected end of input; expected '}'"},
      {std::string("{\"version\": \"v1\", \"artifacts\": {}}\0{\"x\": 1}", 37),
       file + ": not valid JSON: a NUL byte at offset 34"},
      {"[]", file + ": the document is not an object"},
      {R"({"artifacts": {}})", file + ": no version"},
      {R"({"version": 1.4, "artifacts": {}})", file + ": version 1.4 is not a string"},
      {R"({"version": "v", "artifacts": {}})", file + ": version \"v\" is empty"},
      {R"({"version": "", "artifacts": {}})", file + ": version \"\" is empty"},
      {R"({"version": "v1/../2", "artifacts": {}})",
       file + ": version \"v1/../2\" is not one folder name (no spaces, slashes or control characters)"},
      {R"({"version": "v..", "artifacts": {}})",
       file + ": version \"v..\" is not one folder name (no spaces, slashes or control characters)"},
      {R"({"version": "1 .4", "artifacts": {}})",
       file + ": version \"1 .4\" is not one folder name (no spaces, slashes or control characters)"},
      {R"({"version": "v1"})", file + ": no artifacts"},
      {R"({"version": "v1", "artifacts": []})", file + ": artifacts is not an object"},
      {R"({"version": "v1", "artifacts": {}, "comment": "x"})", file + ": unknown member \"comment\""},
      {R"({"version": "v1", "version": "v2", "artifacts": {}})",
       file + ": member \"version\" appears twice in one object"},
      {R"({"version": "v1", "artifacts": {"a": {}, "a": {}}})", file + ": member \"a\" appears twice in one object"},
      {withEntry("[]"), entry + "is not an object"},
      {withEntry(R"({"size": 1})"), entry + "no sha256"},
      {withEntry(R"({"sha256": ")" + kHashA + "\"}"), entry + "no size"},
      {withEntry(R"({"sha256": ")" + kHashA.substr(1) + R"(", "size": 1})"),
       entry + "sha256 \"" + kHashA.substr(1) + "\" is not 64 hexadecimal digits"},
      {withEntry(R"({"sha256": ")" + kHashA + R"(0", "size": 1})"),
       entry + "sha256 \"" + kHashA + "0\" is not 64 hexadecimal digits"},
      {withEntry(R"({"sha256": ")" + kHashA.substr(1) + R"(g", "size": 1})"),
       entry + "sha256 \"" + kHashA.substr(1) + "g\" is not 64 hexadecimal digits"},
      {withEntry(R"({"sha256": 12, "size": 1})"), entry + "sha256 12 is not 64 hexadecimal digits"},
      {withEntry(R"({"sha256": ")" + kHashA + R"(", "size": -1})"), entry + "size -1 is negative"},
      {withEntry(R"({"sha256": ")" + kHashA + R"(", "size": 1.5})"),
       entry + "size 1.5 is not an integer from 0 to 18446744073709551615"},
      {withEntry(R"({"sha256": ")" + kHashA + R"(", "size": 18446744073709551616})"),
       entry + "size 1.8446744073709552e+19 is not an integer from 0 to 18446744073709551615"},
      {withEntry(R"({"sha256": ")" + kHashA + R"(", "size": "12"})"),
       entry + "size \"12\" is not an integer from 0 to 18446744073709551615"},
      {withEntry(R"({"sha256": ")" + kHashA + R"(", "size": 1, "md5": ""})"), entry + "unknown member \"md5\""},
  };
  for (const auto& [bytes, message] : cases) EXPECT_EQ(outcome(bytes), message) << bytes;
}

TEST(PinFileTest, WritesTheCanonicalFormAndReadsItBack) {
  PinFile pin{"v1.4.0",
              {{"corvath-linux-amd64.so", {kHashB, 5678}}, {"corvath-linux-amd64.h", {kHashA, 1234}}}};
  const std::string expected =
      "{\n"
      "  \"artifacts\": {\n"
      "    \"corvath-linux-amd64.h\": { \"sha256\": \"" + kHashA + "\", \"size\": 1234 },\n"
      "    \"corvath-linux-amd64.so\": { \"sha256\": \"" + kHashB + "\", \"size\": 5678 }\n"
      "  },\n"
      "  \"version\": \"v1.4.0\"\n"
      "}\n";
  EXPECT_EQ(serializePinFile(pin), expected);
  Result<PinFile> read = parsePinFile("p", expected);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, pin);

  const std::string empty = "{\n  \"artifacts\": {},\n  \"version\": \"v2\"\n}\n";
  EXPECT_EQ(serializePinFile(PinFile{"v2", {}}), empty);
  EXPECT_EQ(outcome(empty), "ok " + empty);
}

TEST(PinFileTest, AnyLayoutOfTheSameContentWritesTheSameBytes) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string canonical = outcome(R"({"artifacts": {"b.h": {"sha256": ")" + kHashA +
                                        R"(", "size": 0}, "a.so": {"sha256": ")" + kHashB +
                                        R"(", "size": 18446744073709551615}}, "version": "v1.4.0"})");
  ASSERT_TRUE(canonical.starts_with("ok ")) << canonical;
  // Another member order, other white space, a version without its "v", a hash in upper case
  // and a byte-order mark.
  EXPECT_EQ(outcome("\xEF\xBB\xBF{ \"version\":\"1.4.0\",\n\t\"artifacts\":{\"a.so\":{\"size\":18446744073709551615,"
                    "\"sha256\":\"" + upper + "\"},\"b.h\":{\"sha256\":\"" + kHashA + "\",\"size\":0}}}"),
            canonical);
  // Names sort by their bytes; a name is written back with JSON's escapes and its UTF-8 as it is.
  EXPECT_EQ(outcome(R"({"version": "v1.4.0", "artifacts": {"lib.so": {"sha256": ")" + kHashA +
                    R"(", "size": 1}, "Z\"\u00e9\n": {"sha256": ")" + kHashB + R"(", "size": 2}}})"),
            "ok {\n  \"artifacts\": {\n"
            "    \"Z\\\"\xC3\xA9\\n\": { \"sha256\": \"" + kHashB + "\", \"size\": 2 },\n"
            "    \"lib.so\": { \"sha256\": \"" + kHashA + "\", \"size\": 1 }\n"
            "  },\n  \"version\": \"v1.4.0\"\n}\n");
}

TEST(PinFileTest, LooksUpArtifactsAndNamesTheMissingOne) {
  const PinFile pin{"v1.4.0", {{"corvath-linux-amd64.so", {kHashA, 3}}}};
  Result<PinnedArtifact> found = pinnedArtifact(pin, "pins.json", "corvath-linux-amd64.so");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (PinnedArtifact{kHashA, 3}));
  Result<PinnedArtifact> missing = pinnedArtifact(pin, "pins.json", "corvath-linux-amd64.h");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pin file \"pins.json\": corvath-linux-amd64.h is not pinned");
}

TEST(PinFileTest, VerifiesBytesAgainstThePin) {
  const PinnedArtifact pinned{kHashA, 10};
  EXPECT_TRUE(verifyAgainstPin("lib.so", pinned, kHashA, 10));
  Status wrongHash = verifyAgainstPin("lib.so", pinned, kHashB, 10);
  ASSERT_FALSE(wrongHash);
  EXPECT_EQ(wrongHash.error().message(), "lib.so: SHA-256 " + kHashB + " does not match the pin " + kHashA);
  Status wrongSize = verifyAgainstPin("lib.so", pinned, kHashA, 11);
  ASSERT_FALSE(wrongSize);
  EXPECT_EQ(wrongSize.error().message(), "lib.so: size 11 does not match the pin 10");
}

TEST(PinFileTest, VersionOptionMatchesThePinWithOrWithoutItsV) {
  const PinFile pin{"v1.4.0", {}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true}, {"1.4.0", true}, {"v1.4.0", true}, {"vv1.4.0", false}, {"1.4", false}, {"V1.4.0", false},
  };
  for (const auto& [version, matches] : cases) EXPECT_EQ(versionMatchesPin(pin, version), matches) << version;
}

TEST(PinFileTest, PinsEveryPlatformLibraryWithItsHeader) {
  const std::vector<std::string> expected = {
      "corvath-linux-386.so",     "corvath-linux-386.h",     "corvath-linux-amd64.so",
      "corvath-linux-amd64.h",    "corvath-linux-arm64.so",  "corvath-linux-arm64.h",
      "corvath-darwin-386.dylib", "corvath-darwin-386.h",    "corvath-darwin-amd64.dylib",
      "corvath-darwin-amd64.h",   "corvath-darwin-arm64.dylib", "corvath-darwin-arm64.h",
      "corvath-windows-386.dll",  "corvath-windows-386.h",   "corvath-windows-amd64.dll",
      "corvath-windows-amd64.h",  "corvath-windows-arm64.dll", "corvath-windows-arm64.h",
  };
  EXPECT_EQ(pinnedPlatformArtifactNames(), expected);
}

}  // namespace
}  // namespace corvath
