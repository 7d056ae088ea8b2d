// The digest backend (OpenSSL EVP on Linux, BCrypt on Windows) against published test vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "evp_digest.hpp"
#include "../support/test_bytes.hpp"

namespace corvath {
namespace {

// Two lowercase digits per byte with the leading zero kept, so 0x0a becomes "0a". The third char
// of the buffer holds the terminator.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    out += pair;
  }
  return out;
}

// Feeds `text` in pieces of `piece` bytes.
std::string digestHex(EvpDigest::Kind kind, const std::string& text, size_t piece) {
  EvpDigest digest(kind);
  // An empty text skips the loop, so finish() runs without any update. The piece size must not be
  // zero, or the loop would never advance. Each substring is a temporary that dies at the end of
  // the statement, so update() must be done with its bytes when it returns.
  for (size_t i = 0; i < text.size(); i += piece) digest.update(bytesOf(text.substr(i, piece)));
  return hex(digest.finish());
}

// RFC 1321 appendix A.5 and FIPS 180-2 appendices A and B (one, two and a million-"a" blocks).
TEST(DigestBackendTest, MatchesPublishedVectors) {
  using Kind = EvpDigest::Kind;
  // These 56 bytes fill less than one 64-byte block, but the padding byte and 8-byte length bring
  // them to 65, which forces a second block.
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  const struct {
    Kind kind;
    std::string input;
    const char* digest;
  } cases[] = {
      {Kind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Kind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Kind::Md5, million, "7707d6ae4e027c70eea2a935c2296f21"},
      {Kind::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Kind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Kind::Sha1, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Kind::Sha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Kind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Kind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Kind::Sha256, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Kind::Sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", " << c.input.size() << " bytes");
    // One more than the size gives a single piece, and keeps the step above zero for the empty
    // input.
    EXPECT_EQ(digestHex(c.kind, c.input, c.input.size() + 1), c.digest);
    // Since 7 does not divide 64, pieces straddle block boundaries. The million bytes end in a
    // piece of one byte, as 7 * 142857 is 999999.
    EXPECT_EQ(digestHex(c.kind, c.input, 7), c.digest);
  }
}

// A digest survives a move, and a finished one yields nothing more.
TEST(DigestBackendTest, MovesAndFinishesOnce) {
  EvpDigest digest(EvpDigest::Kind::Sha256);
  digest.update(bytesOf("ab"));
  // Moved halfway through the input: the result is the digest of "abc" only if the state after
  // "ab" travels along.
  EvpDigest moved = std::move(digest);
  moved.update(bytesOf("c"));
  EXPECT_EQ(hex(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Updating after finish() is tolerated, and the second finish() returns an empty vector rather
  // than a digest of the new bytes.
  moved.update(bytesOf("abc"));
  EXPECT_TRUE(moved.finish().empty());

  EvpDigest assigned(EvpDigest::Kind::Md5);
  // The target already holds a live MD5 state, and the assignment must replace the algorithm along
  // with it.
  assigned = EvpDigest(EvpDigest::Kind::Sha1);
  assigned.update(bytesOf("abc"));
  EXPECT_EQ(hex(assigned.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace corvath
