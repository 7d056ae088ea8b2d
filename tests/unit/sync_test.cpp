/*
 * Exercises the decision whether a local artifact still matches its remote ETag, and the pin
 * record that ties an artifact to a hash. The fixture puts an artifact and an optional ".etag"
 * sidecar in a temporary directory, and tests rewrite or remove these files between calls to see
 * which rule answers. A readable sidecar settles the matter by itself; without one, an ETag of 32
 * hex digits is compared with the file's MD5, and other non-empty ETags fall back to the size. The
 * pin record test uses its own directory and checks the record's exact bytes and its age.
 */
#include "sync.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sidecar.hpp"
#include "test_env.hpp"

namespace corvath {
namespace {

constexpr std::string_view kName = "corvath-linux-386.so";
constexpr std::string_view kContent = "The quick brown fox jumps over the lazy dog";
// The MD5 of kContent in lowercase hex. It and kContentSize, the 43 bytes of that text, must
// change together with kContent.
constexpr std::string_view kContentMD5 = "9e107d9d372bb6826bd81d3542a419d6";
constexpr int64_t kContentSize = 43;
// The "-2" suffix keeps this from being 32 hex digits, so without a sidecar it reaches the size
// rule instead of the digest rule.
constexpr std::string_view kMultipart = "d41d8cd98f00b204e9800998ecf8427e-2";

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by
// another.
class UpToDateTest : public ::testing::Test {
 protected:
  UpToDateTest() : dest_(dir_.file(kName)), sidecar_(dest_ + ".etag") {}

  using Outcome = UpToDateDecision;

  // The decision as a run makes it, through the artifact's held directory.
  Outcome check(std::string_view etag, int64_t size) {
    // Opens the destination anew on every call. This has to succeed even when the artifact is
    // missing, because several tests remove it and still expect a decision.
    return upToDate(Destination::open(dest_).value(), std::string(etag), size);
  }

  void writeArtifact(std::string_view content = kContent) { dir_.write(kName, content); }
  // Replaces any earlier sidecar, since the write truncates, so a test can go through several
  // contents in turn.
  void writeSidecar(std::string_view content) { dir_.write(std::string(kName) + ".etag", content); }

  const std::string sizeOnlyLine = std::string(kName) + " verified by size only (multipart ETag, no sidecar)";

  // Must stay declared before dest_ and sidecar_: members are initialised in declaration order,
  // and both paths are built from this directory.
  testenv::TempDir dir_;
  std::string dest_;
  std::string sidecar_;
};

TEST_F(UpToDateTest, EmptyETagIsNeverUpToDate) {
  writeArtifact();
  EXPECT_FALSE(check("", kContentSize).upToDate);
  writeSidecar("");
  EXPECT_FALSE(check("", kContentSize).upToDate) << "an empty sidecar does not vouch for an empty ETag";
  writeSidecar(" \n");
  EXPECT_FALSE(check("", 0).upToDate);
}

TEST_F(UpToDateTest, ReadableSidecarDecidesAfterTrimmingUnicodeSpace) {
  writeArtifact();
  const std::string etag = "abc-2";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abc-2", true},
      {"abc-2\n", true},
      {"  abc-2  ", true},
      {"\t\r\n\v\fabc-2\v\f\r\n\t ", true},
      {"\u00A0abc-2\u3000", true},
      {"\u0085abc-2\u2028\u2029", true},
      {"\u1680\u2000\u200Aabc-2\u202F\u205F", true},
      {"\u00A0\n \u2003abc-2\u2003 \n\u00A0", true},
      {"ABC-2", false},
      {"abc-2x", false},
      {"abc-", false},
      {"a bc-2", false},
      {"\"abc-2\"", false},
      {"\u200Babc-2", false},  // zero-width space is not white space
      {"\uFEFFabc-2", false},  // nor is a byte-order mark
      {"", false},
  };
  for (const auto& [content, expected] : cases) {
    writeSidecar(content);
    // The size matches and "abc-2" is not of MD5 form, so a fall back to size would answer true
    // with a line. The false cases and the empty line thus show that a readable sidecar, even an
    // empty one, ends the decision.
    Outcome outcome = check(etag, kContentSize);
    EXPECT_EQ(outcome.upToDate, expected) << "sidecar [" << content << "]";
    EXPECT_EQ(outcome.line.value_or(""), "") << "sidecar [" << content << "]";
  }
}

TEST_F(UpToDateTest, SidecarOverridesDigestAndSize) {
  writeArtifact();
  // Differs from the ETag although the file's MD5 and size match it.
  writeSidecar("00000000000000000000000000000000");
  EXPECT_FALSE(check(kContentMD5, kContentSize).upToDate);
  writeSidecar("other-1");
  EXPECT_FALSE(check("abc-2", kContentSize).upToDate);

  // Equal to the ETag although neither the file's MD5 nor its size match.
  const std::string foreignMD5 = "0123456789abcdef0123456789abcdef";
  writeSidecar(foreignMD5 + "\n");
  EXPECT_TRUE(check(foreignMD5, 1).upToDate);
  writeSidecar("abc-2");
  EXPECT_TRUE(check("abc-2", -1).upToDate);

  // An artifact that has gone missing does not matter either: the sidecar alone decides.
  std::filesystem::remove(dest_);
  EXPECT_TRUE(check("abc-2", kContentSize).upToDate);
}

TEST_F(UpToDateTest, WithoutSidecarMD5FormETagComparesTheDigest) {
  writeArtifact();
  std::string upper(kContentMD5);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(kContentMD5), true},
      {upper, false},  // the digest is lowercase and compared byte for byte
      {"0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& [etag, expected] : cases) {
    // The size matches too, but check 4 is for other ETags only.
    Outcome outcome = check(etag, kContentSize);
    // The uppercase case also shows that uppercase hex counts as MD5 form: treated as another kind
    // of ETag, it would pass on its matching size.
    EXPECT_EQ(outcome.upToDate, expected) << etag;
    EXPECT_EQ(outcome.line.value_or(""), "") << etag;
  }
  std::filesystem::remove(dest_);
  EXPECT_FALSE(check(kContentMD5, kContentSize).upToDate) << "missing file";
}

TEST_F(UpToDateTest, WithoutSidecarOtherETagsFallBackToSize) {
  writeArtifact();
  // Near misses of the MD5 form: 31 digits, 33 digits, 32 characters ending in the non-hex "g",
  // and a quoted weak ETag.
  for (const std::string& etag : {std::string(kMultipart), std::string(kContentMD5.substr(0, 31)),
                                 std::string(kContentMD5) + "0", std::string("9e107d9d372bb6826bd81d3542a419dg"),
                                 std::string("W/\"x\"")}) {
    Outcome same = check(etag, kContentSize);
    EXPECT_TRUE(same.upToDate) << etag;
    EXPECT_EQ(same.line.value_or(""), sizeOnlyLine) << etag;

    // With 43 bytes on disk this tries 42, 44, 0 and -1, so one byte either way is enough to
    // refuse.
    for (int64_t size : {kContentSize - 1, kContentSize + 1, int64_t{0}, int64_t{-1}}) {
      Outcome other = check(etag, size);
      EXPECT_FALSE(other.upToDate) << etag << " size " << size;
      EXPECT_EQ(other.line.value_or(""), "") << etag << " size " << size;
    }
  }
}

TEST_F(UpToDateTest, SizeCheckNeedsAPositiveRemoteLengthAndAFile) {
  writeArtifact("");
  // The local size is 0 too, so plain equality would accept this; the remote length must also be
  // positive.
  EXPECT_FALSE(check(kMultipart, 0).upToDate) << "empty file, no remote length";
  EXPECT_FALSE(check(kMultipart, -1).upToDate);
  std::filesystem::remove(dest_);
  EXPECT_FALSE(check(kMultipart, kContentSize).upToDate) << "missing file";
  EXPECT_FALSE(check(kMultipart, 0).upToDate);
}

TEST_F(UpToDateTest, SidecarThatIsADirectoryCountsAsUnreadable) {
  writeArtifact();
  // A directory at the sidecar's path cannot be read as a file, so the checks below expect the
  // same results as with no sidecar: digest first, then size with its line.
  ASSERT_TRUE(std::filesystem::create_directory(sidecar_));
  EXPECT_TRUE(check(kContentMD5, kContentSize).upToDate);
  EXPECT_FALSE(check("0123456789abcdef0123456789abcdef", kContentSize).upToDate);
  Outcome sized = check(kMultipart, kContentSize);
  EXPECT_TRUE(sized.upToDate);
  EXPECT_EQ(sized.line.value_or(""), sizeOnlyLine);
}

// Each way the decision goes names its reason; only the checksum and size rules bring a line of
// their own for the caller to log.
TEST_F(UpToDateTest, DecisionNamesItsReason) {
  using Reason = UpToDateReason;
  writeArtifact();
  EXPECT_EQ(check("", kContentSize).reason, Reason::NoRemoteETag);
  EXPECT_EQ(check(kContentMD5, kContentSize).reason, Reason::MD5Matches);
  EXPECT_EQ(check("0123456789abcdef0123456789abcdef", kContentSize).reason, Reason::MD5Differs);
  EXPECT_EQ(check(kMultipart, kContentSize).reason, Reason::SizeMatches);
  EXPECT_EQ(check(kMultipart, kContentSize + 1).reason, Reason::SizeDiffers);
  // From here a sidecar exists, so the digest and size reasons above had to be checked first.
  writeSidecar("abc-2");
  Outcome matches = check("abc-2", -1);
  EXPECT_EQ(matches.reason, Reason::SidecarMatches);
  EXPECT_FALSE(matches.line);
  EXPECT_EQ(check("abc-3", kContentSize).reason, Reason::SidecarDiffers);
  // One byte over the read limit gets its own reason rather than being compared as a differing
  // sidecar.
  writeSidecar(std::string(kSidecarReadLimit + 1, 'a'));
  EXPECT_EQ(check("abc-2", kContentSize).reason, Reason::SidecarTooLarge);
  std::filesystem::remove(dest_);
  // The oversized sidecar is still in place, so the reason expected next shows that a directory at
  // the artifact's path is reported ahead of it. A missing artifact, by contrast, does not stop a
  // sidecar from matching.
  ASSERT_TRUE(std::filesystem::create_directory(dest_));
  EXPECT_EQ(check("abc-2", kContentSize).reason, Reason::NotARegularFile);
}

}  // namespace
}  // namespace corvath

namespace corvath {
namespace {

// The pin record vouches only when it is exactly "<hash>  <name>\n" and not older than the file.
TEST(PinRecordTest, NamesOnlyTheExactHashOfThisArtifact) {
  testenv::TempDir dir;
  const std::string artifact = dir.file("corvath-linux-386.so");
  dir.write("corvath-linux-386.so", "bytes");
  const Destination target = Destination::open(artifact).value();
  const std::string hash(64, 'a');
  // Taken before any record is written, so the records below are not older than the artifact and
  // the loop tests their content alone.
  const auto modified = statEntry(target.dir, target.name, target.path).value().modified;

  const std::vector<std::pair<std::string, bool>> cases = {
      {hash + "  corvath-linux-386.so\n", true},
      {hash + "  corvath-linux-386.so", false},
      {hash + "  corvath-linux-386.so\n\n", false},
      {hash + " *corvath-linux-386.so\n", false},
      {hash + "  corvath-linux-386.h\n", false},
      {std::string(64, 'b') + "  corvath-linux-386.so\n", false},
      {std::string(64, 'A') + "  corvath-linux-386.so\n", false},
      {"", false},
  };
  for (const auto& [content, names] : cases) {
    dir.write("corvath-linux-386.so.sha256", content);
    EXPECT_EQ(pinRecordNames(target, hash, modified), names) << content;
  }

  // The loop's last case left an empty record, so the match expected next depends on this call
  // replacing it.
  writePinRecord(target, hash);
  EXPECT_TRUE(pinRecordNames(target, hash, modified));
  // Passing a time one hour later makes the record count as older without changing any file's
  // timestamp.
  EXPECT_FALSE(pinRecordNames(target, hash, modified + std::chrono::hours(1)))
      << "a record older than the artifact's last change vouches for nothing";
  removePinRecord(target);
  EXPECT_FALSE(std::filesystem::exists(artifact + ".sha256"));
}

}  // namespace
}  // namespace corvath
