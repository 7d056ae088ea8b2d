/*
 * Checks MD5 hashing of strings and files, and the rules that decide whether an ETag looks like an
 * MD5 and equals a given one. The reference vectors establish md5Of(), and later tests lean on it:
 * the comparison test takes its digest from it, and the large file is measured against it. The
 * file tests each work in a fresh temporary directory, and pin the exact error text as well as the
 * digests.
 */
#include "digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_bytes.hpp"

namespace corvath {
namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Test, MatchesReferenceVectors) {
  // The last two inputs, 62 and 80 bytes long, need a second 64-byte block once padded.
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, digest] : vectors) EXPECT_EQ(md5Of(input), digest) << '"' << input << '"';
}

TEST(Md5Test, UpdatesInPiecesAndMoves) {
  const std::string text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  Md5 md5;
  // The 80 bytes arrive as eleven pieces of 7 and one of 3. At the move, one block of 64 is
  // complete and 16 bytes are still pending, so those must move too.
  for (size_t i = 0; i < text.size(); i += 7) {
    const std::string piece = text.substr(i, 7);
    md5.update({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
  }
  Md5 moved = std::move(md5);
  EXPECT_EQ(moved.hexDigest(), "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(DigestRulesTest, RecognisesMD5FormETags) {
  const std::string digits32 = "0123456789abcdefABCDEF0123456789";
  // Several rejected values are exactly 32 bytes long, so that only their characters can fail
  // them. The one with an embedded NUL is given its length explicitly, as it would otherwise end
  // after 30 characters and fail on length alone.
  const std::pair<std::string, bool> cases[] = {
      {digits32, true},
      {"d41d8cd98f00b204e9800998ecf8427e", true},
      {"D41D8CD98F00B204E9800998ECF8427E", true},
      {digits32.substr(0, 31), false},
      {digits32 + "0", false},
      {"d41d8cd98f00b204e9800998ecf8427e-2", false},
      {"", false},
      {"d41d8cd98f00b204e9800998ecf8427g", false},
      {"d41d8cd98f00b204e9800998ecf842 e", false},
      {"\"41d8cd98f00b204e9800998ecf8427e", false},
      {std::string("d41d8cd98f00b204e9800998ecf842\0e", 32), false},
      {"d41d8cd98f00b204e9800998ecf84\xc3\xa9" "e", false},  // 32 bytes with a two-byte é
      {"d41d8cd98f00b204e9800998ecf842\xef\xbc", false},
  };
  for (const auto& [etag, want] : cases) {
    // The size is printed because a NUL or a broken UTF-8 sequence is hard to see in the message.
    EXPECT_EQ(isMD5FormETag(etag), want) << '"' << etag << "\" (" << etag.size() << " bytes)";
  }
}

TEST(DigestRulesTest, MatchesOnlyByteForByte) {
  const std::string digest = md5Of("abc");
  EXPECT_TRUE(digestMatchesETag(digest, "900150983cd24fb0d6963f7d28e17f72"));
  // Upper case passes isMD5FormETag() but does not match here, since the digest is lowercase and
  // no case folding takes place.
  EXPECT_FALSE(digestMatchesETag(digest, "900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_FALSE(digestMatchesETag(digest, "900150983cd24fb0d6963f7d28e17f7"));
  EXPECT_FALSE(digestMatchesETag(digest, "900150983cd24fb0d6963f7d28e17f72-1"));
  EXPECT_FALSE(digestMatchesETag(digest, ""));
}

class FileMD5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into this array, so it cannot be a string literal. dir_ is
    // set only on success, and an empty dir_ tells TearDown() that there is nothing to remove.
    char tmpl[] = "/tmp/corvath-digest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(FileMD5Test, DigestsWholeFiles) {
  Result<std::string> empty = fileMD5(write("empty", ""));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "d41d8cd98f00b204e9800998ecf8427e");

  // Larger than the read chunk and not a multiple of it.
  std::string big((size_t{5} << 20) / 2 + 12345, '\0');
  // Bytes vary with position over all 2,633,785 of them, so a chunk skipped, repeated or out of
  // order would change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  Result<std::string> digest = fileMD5(write("big", big));
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, md5Of(big));
}

TEST_F(FileMD5Test, PassesUpOpenAndReadErrors) {
  const std::string missing = dir_ + "/missing";
  Result<std::string> r = fileMD5(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": " + std::strerror(ENOENT));

  // A directory can be opened read-only, and only reading it fails with EISDIR. That reaches the
  // read error, which the missing file above cannot.
  Result<std::string> d = fileMD5(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + dir_ + ": " + std::strerror(EISDIR));
}

}  // namespace
}  // namespace corvath
