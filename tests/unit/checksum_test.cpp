/*
 * Tests checksum computation, exact base64 decoding, the reading of checksum headers and the final
 * comparison. Expected values come from a fixed table, from bit-by-bit CRC loops written here and
 * from a separate implementation run by node. checksumHex feeds a new Checksum once and finishes
 * it, so results are compared as hex text. The header tests take a value further: headers become a
 * ReportedChecksum, checksumToVerify decides whether there is something to check, and
 * verifyChecksum compares it with the bytes from finish. A Checksum can be finished once; after
 * that it gives no bytes.
 */
#include "checksum.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.hpp"
#include "../support/test_bytes.hpp"

namespace corvath {
namespace {

// Two digits for each byte, high half first, so leading zeros stay: 0x0a gives "0a".
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::string checksumHex(ChecksumAlgorithm algorithm, std::string_view data) {
  Checksum checksum(algorithm);
  checksum.update(bytesOf(data));
  return hex(checksum.finish());
}

// Bytes that differ from position to position, so a byte dropped, repeated or reordered
// changes every checksum.
std::string patterned(size_t size, uint32_t seed = 1) {
  std::string s(size, '\0');
  // The added constant keeps a seed of 0 from giving a zero state, from which the shifts and XORs
  // below would produce nothing but zeros. The arithmetic wraps at 32 bits, so a seed gives the
  // same bytes on each run.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A new algorithm has to be added here to be covered by the test that cuts its input in pieces.
constexpr ChecksumAlgorithm kAll[] = {ChecksumAlgorithm::Crc64Nvme, ChecksumAlgorithm::Crc32,
                                      ChecksumAlgorithm::Crc32c, ChecksumAlgorithm::Sha1, ChecksumAlgorithm::Sha256};

TEST(ChecksumTest, StandardValuesOfEveryAlgorithm) {
  struct Case {
    ChecksumAlgorithm algorithm;
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {ChecksumAlgorithm::Crc64Nvme, "123456789", "ae8b14860a799888"},
      {ChecksumAlgorithm::Crc64Nvme, "", "0000000000000000"},
      {ChecksumAlgorithm::Crc64Nvme, "a", "8c2f8445b4cbfc3c"},
      {ChecksumAlgorithm::Crc32, "123456789", "cbf43926"},
      {ChecksumAlgorithm::Crc32, "", "00000000"},
      {ChecksumAlgorithm::Crc32, "a", "e8b7be43"},
      {ChecksumAlgorithm::Crc32c, "123456789", "e3069283"},
      {ChecksumAlgorithm::Crc32c, "", "00000000"},
      {ChecksumAlgorithm::Crc32c, "a", "c1d04330"},
      {ChecksumAlgorithm::Sha1, "123456789", "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
      {ChecksumAlgorithm::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {ChecksumAlgorithm::Sha256, "123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"},
      {ChecksumAlgorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(checksumName(c.algorithm)) + " of \"" + std::string(c.input) + "\"");
    EXPECT_EQ(checksumHex(c.algorithm, c.input), c.expected);
    EXPECT_EQ(checksumHex(c.algorithm, c.input).size(), 2 * checksumSize(c.algorithm));
  }
}

TEST(ChecksumTest, PiecesFedAtEveryOffsetGiveTheWholeInputsValue) {
  const std::string data = patterned(100);
  for (ChecksumAlgorithm algorithm : kAll) {
    SCOPED_TRACE(std::string(checksumName(algorithm)));
    const std::string whole = checksumHex(algorithm, data);
    // cut includes both ends, so the first piece is empty at 0 and the whole input at 100. The
    // short second piece then moves the place where the third one starts.
    for (size_t cut = 0; cut <= data.size(); ++cut) {
      for (size_t second : {size_t{0}, size_t{1}, size_t{17}}) {
        // Held to the end of the data, or the subspan calls below would go out of range: with cut
        // 95 and second 17, cut2 is 100, the middle piece has 5 bytes and the last has none.
        const size_t cut2 = std::min(data.size(), cut + second);
        Checksum checksum(algorithm);
        checksum.update(bytesOf(data).subspan(0, cut));
        checksum.update(bytesOf(data).subspan(cut, cut2 - cut));
        checksum.update(bytesOf(data).subspan(cut2));
        ASSERT_EQ(hex(checksum.finish()), whole) << "cut at " << cut << " and " << cut2;
      }
    }
  }
}

TEST(ChecksumTest, FinishedChecksumIgnoresFurtherInput) {
  Checksum checksum(ChecksumAlgorithm::Crc64Nvme);
  checksum.update(bytesOf("123456789"));
  EXPECT_EQ(hex(checksum.finish()), "ae8b14860a799888");
  // The second finish must return no bytes at all: neither the old value again nor one that takes
  // in "more". verifyChecksum refuses such an empty value, as its own test shows.
  checksum.update(bytesOf("more"));
  EXPECT_TRUE(checksum.finish().empty());
}

// The fast paths (several bytes a step, a library's routine) against the byte-at-a-time
// definition, at sizes around the step and from unaligned starts.
TEST(ChecksumTest, FastPathsAgreeWithTheBitwiseDefinition) {
  // Works from the lowest bit up: a byte is XORed into the low end, then eight shifts to the right
  // each fold in the constant if the bit shifted out was 1. The register starts as all ones and is
  // inverted at the end, so an empty input gives 0, as in the table of standard values.
  auto bitwise64 = [](std::span<const uint8_t> bytes) {
    uint64_t crc = ~uint64_t{0};
    for (uint8_t b : bytes) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x9A6C9329AC4BC9B5ULL : crc >> 1;
    }
    return ~crc;
  };
  auto bitwise32c = [](std::span<const uint8_t> bytes) {
    uint32_t crc = ~uint32_t{0};
    for (uint8_t b : bytes) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
    }
    return ~crc;
  };
  const std::string data = patterned(5000, 7);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (size_t n : {127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 4093, 4096, 4099}) sizes.push_back(n);
  // The furthest piece ends at 13 + 4099 = 4112, inside the 5000 bytes of data. Larger starts or
  // sizes must stay within that, because subspan requires it.
  for (size_t start : {0, 1, 3, 7, 8, 13}) {
    for (size_t n : sizes) {
      const auto piece = bytesOf(data).subspan(start, n);
      SCOPED_TRACE("start " + std::to_string(start) + ", size " + std::to_string(n));
      const uint64_t want64 = bitwise64(piece);
      ASSERT_EQ(crc64nvmeTable(0, piece), want64);
      ASSERT_EQ(crc64nvme(0, piece), want64);
      const uint32_t want32c = bitwise32c(piece);
      ASSERT_EQ(crc32cTable(0, piece), want32c);
      ASSERT_EQ(crc32c(0, piece), want32c);
    }
  }
  // Continuing from a value is the same as one pass.
  const auto all = bytesOf(data);
  // The first argument is the finished CRC of the bytes before, and 0 stands for no bytes yet. The
  // cuts at 1001 and 999 are not multiples of 8, so the second call does not start on a step of
  // eight bytes.
  EXPECT_EQ(crc64nvme(crc64nvme(0, all.subspan(0, 1001)), all.subspan(1001)), crc64nvme(0, all));
  EXPECT_EQ(crc32c(crc32c(0, all.subspan(0, 999)), all.subspan(999)), crc32c(0, all));
}

// An implementation written apart from this one: the AWS SDK for JavaScript's packages, run by
// node through tests/fixtures/checksum-reference/reference.js.
class ReferenceCrossCheck : public ::testing::Test {
 protected:
  // A missing peer skips the test, or fails it where peersRequired says so. The test body runs in
  // neither case: googletest leaves it out after a skip or a fatal failure in SetUp.
  void SetUp() override {
    const std::filesystem::path dir = CORVATH_CHECKSUM_REFERENCE;
    script_ = (dir / "reference.js").string();
    std::string missing;
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      missing = "node is not installed";
    } else if (!std::filesystem::is_directory(dir / "node_modules" / "@aws-sdk" / "crc64-nvme") ||
               !std::filesystem::is_directory(dir / "node_modules" / "@aws-crypto" / "crc32c")) {
      missing = "the reference packages are not installed (scripts/setup-checksum-reference.sh)";
    }
    if (missing.empty()) return;
    if (testenv::peersRequired()) FAIL() << "missing peer: " << missing << " (CI or CORVATH_REQUIRE_PEERS is set)";
    GTEST_SKIP() << "missing peer: " << missing;
  }

  // One line per file: the reference's value in hex.
  std::vector<std::string> reference(const char* algorithm, const std::vector<std::string>& files) {
    // A shell runs this line. The quotes keep a path with spaces as one argument, so a path must
    // not contain a single quote; algorithm goes in bare and has to be a plain word.
    std::string command = "node '" + script_ + "' " + algorithm;
    for (const std::string& f : files) command += " '" + f + "'";
    // pclose runs when the pointer goes out of scope and waits for node to end; it is not called
    // for a null pipe. If popen fails, the empty result is caught by the caller's size checks.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> lines;
    if (!pipe) return lines;
    char line[256];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      lines.push_back(s);
    }
    return lines;
  }

  testenv::TempDir dir_;
  std::string script_;
};

TEST_F(ReferenceCrossCheck, Crc64NvmeAndCrc32cAgreeWithTheAwsSdk) {
  std::vector<std::string> files;
  std::vector<std::string> contents;
  const size_t sizes[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 1000, 4099, 65537, (size_t{1} << 20) + 13};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // contents[i] is what files[i] holds, and line i of each answer belongs to that file, so the
    // lists must grow together and in the same order.
    contents.push_back(patterned(sizes[i], static_cast<uint32_t>(i + 3)));
    files.push_back(dir_.write("input-" + std::to_string(i), contents.back()));
  }
  contents.push_back("123456789");
  files.push_back(dir_.write("check", contents.back()));

  const std::vector<std::string> crc64 = reference("crc64nvme", files);
  const std::vector<std::string> crc32c = reference("crc32c", files);
  // Asserted before the loop, which indexes both answers by file number and would read past the
  // end of a short one.
  ASSERT_EQ(crc64.size(), files.size());
  ASSERT_EQ(crc32c.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(contents[i].size()));
    EXPECT_EQ(checksumHex(ChecksumAlgorithm::Crc64Nvme, contents[i]), crc64[i]);
    EXPECT_EQ(checksumHex(ChecksumAlgorithm::Crc32c, contents[i]), crc32c[i]);
  }
}

TEST(Base64Test, EncodesAndAcceptsOnlyTheCanonicalFormOfTheWantedSize) {
  // The string is built from a C literal and would end at a zero byte, so a value written this way
  // must not contain one.
  const std::string value = "\xae\x8b\x14\x86\x0a\x79\x98\x88";
  EXPECT_EQ(base64Encode(bytesOf(value)), "rosUhgp5mIg=");
  EXPECT_EQ(base64Encode(bytesOf("")), "");
  EXPECT_EQ(base64Encode(bytesOf("ab")), "YWI=");
  std::optional<std::vector<uint8_t>> decoded = base64DecodeExact("rosUhgp5mIg=", 8);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(hex(*decoded), "ae8b14860a799888");
  EXPECT_TRUE(base64DecodeExact("4waSgw==", 4));
  for (size_t n : {1, 2, 3, 4, 5, 20, 32}) {
    const std::string data = patterned(n, static_cast<uint32_t>(n));
    std::optional<std::vector<uint8_t>> back = base64DecodeExact(base64Encode(bytesOf(data)), n);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(std::string(back->begin(), back->end()), data);
  }

  struct Case {
    std::string_view text;
    size_t size;
  };
  // In "rosUhgp5mIh=" the last group has three digits, 18 bits for 2 bytes, which leaves two bits
  // spare. The digit g is 32, binary 100000, and keeps them zero; h is 33 and sets one. Accepting
  // it would give the same bytes two spellings. The last row is twelve bytes long, so its length
  // is right and only the two bytes above 127 rule it out.
  const Case refused[] = {
      {"rosUhgp5mIg", 8},     {"rosUhgp5mIg==", 8},  {"rosUhgp5mIh=", 8},   // missing, extra, stray bits
      {"rosUhgp5mI==", 8},    {"rosUhgp5mIg=", 4},   {"rosU hgp5mI=", 8},   // too short, other size, space
      {"rosUhgp5mIg-", 8},    {"rosUhgp5mI=g", 8},   {"4waSgw==-3", 4},     // bad digit, padding inside, part count
      {"", 8},                {"4waSgw=", 4},        {"4waS====", 4},
      {"rosUhgp_mIg=", 8},    {"rosUhgp5mIg=\n", 8}, {"\xc3\xa9osUhgp5mIg", 8},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(base64DecodeExact(c.text, c.size)) << c.text << " as " << c.size << " bytes";
  }
}

TEST(ReportedChecksumTest, ReadsTheKindFromTheHeaders) {
  using Kind = ReportedChecksum::Kind;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Headers headers;
    Kind kind;
    ChecksumAlgorithm algorithm = ChecksumAlgorithm::Crc64Nvme;
  };
  // Without a type header, a part count such as "-12" after the value means composite. A composite
  // value need not be base64: "abc" is accepted there. A full-object value must decode to its
  // algorithm's size, so "rosUhgp5mIg=", which is 8 bytes, is malformed for CRC32 with its 4. In
  // the last row the unreadable SHA-256 value does not matter, because CRC64NVME is taken instead.
  const Case cases[] = {
      {"no checksum", {{"etag", "\"abc\""}}, Kind::Absent},
      {"type without a checksum", {{"x-amz-checksum-type", "FULL_OBJECT"}}, Kind::Absent},
      {"full object", {{"x-amz-checksum-crc64nvme", "rosUhgp5mIg="}, {"x-amz-checksum-type", "FULL_OBJECT"}},
       Kind::FullObject},
      {"no type, plain value", {{"x-amz-checksum-crc32", "y/Q5Jg=="}}, Kind::FullObject, ChecksumAlgorithm::Crc32},
      {"type in lower case", {{"x-amz-checksum-crc32c", "4waSgw=="}, {"x-amz-checksum-type", "full_object"}},
       Kind::FullObject, ChecksumAlgorithm::Crc32c},
      {"sha1", {{"x-amz-checksum-sha1", "98O8HYCOBHMq32eZZczDTKeuNEE="}}, Kind::FullObject, ChecksumAlgorithm::Sha1},
      {"sha256",
       {{"x-amz-checksum-sha256", "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU="}},
       Kind::FullObject,
       ChecksumAlgorithm::Sha256},
      {"composite type", {{"x-amz-checksum-crc32c", "4waSgw==-3"}, {"x-amz-checksum-type", "COMPOSITE"}},
       Kind::Composite},
      {"composite type, plain value", {{"x-amz-checksum-sha256", "abc"}, {"x-amz-checksum-type", "COMPOSITE"}},
       Kind::Composite},
      {"no type, part count", {{"x-amz-checksum-crc32c", "4waSgw==-12"}}, Kind::Composite},
      {"part count under full object", {{"x-amz-checksum-crc32c", "4waSgw==-3"}, {"x-amz-checksum-type", "FULL_OBJECT"}},
       Kind::Malformed},
      {"not base64", {{"x-amz-checksum-crc64nvme", "not base64!"}}, Kind::Malformed},
      {"length of another algorithm", {{"x-amz-checksum-crc32", "rosUhgp5mIg="}}, Kind::Malformed},
      {"empty value", {{"x-amz-checksum-crc64nvme", ""}}, Kind::Malformed},
      {"unknown type", {{"x-amz-checksum-crc64nvme", "rosUhgp5mIg="}, {"x-amz-checksum-type", "PARTIAL"}},
       Kind::Malformed},
      {"two algorithms: CRC64NVME counts",
       {{"x-amz-checksum-sha256", "garbage"}, {"x-amz-checksum-crc64nvme", "rosUhgp5mIg="}},
       Kind::FullObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReportedChecksum r = readReportedChecksum(c.headers);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::FullObject) {
      EXPECT_EQ(r.checksum.algorithm, c.algorithm);
      EXPECT_EQ(r.checksum.value.size(), checksumSize(c.algorithm));
      EXPECT_EQ(base64Encode(r.checksum.value), r.checksum.encoded);
    }
    // Only a malformed checksum is an error. Absent and composite ones give an ok result holding
    // an empty optional: there is nothing to compare the data with.
    if (c.kind == Kind::Malformed) {
      EXPECT_FALSE(r.problem.empty());
      EXPECT_FALSE(checksumToVerify(r).ok());
    } else {
      ASSERT_TRUE(checksumToVerify(r).ok());
      EXPECT_EQ(checksumToVerify(r)->has_value(), c.kind == Kind::FullObject);
    }
  }
  // "rosU" is valid base64 but holds 3 bytes, so it is the size that is refused.
  EXPECT_EQ(readReportedChecksum({{"x-amz-checksum-crc64nvme", "rosU"}}).problem,
            "the store sent a malformed checksum: x-amz-checksum-crc64nvme \"rosU\" is not base64 of a "
            "CRC64NVME value (8 bytes)");
}

TEST(VerifyChecksumTest, MismatchNamesTheAlgorithmAndBothValues) {
  const ReportedChecksum r = readReportedChecksum({{"x-amz-checksum-crc64nvme", "rosUhgp5mIg="}});
  ASSERT_TRUE(r.fullObject());
  Checksum right(ChecksumAlgorithm::Crc64Nvme);
  right.update(bytesOf("123456789"));
  EXPECT_TRUE(verifyChecksum(r.checksum, right.finish(), "integrity check failed").ok());
  Checksum wrong(ChecksumAlgorithm::Crc64Nvme);
  wrong.update(bytesOf("12345678"));
  // Kept in a variable because it is needed twice, and a second finish would return no bytes.
  const std::vector<uint8_t> got = wrong.finish();
  Status st = verifyChecksum(r.checksum, got, "compressed integrity check failed");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "compressed integrity check failed: expected CRC64NVME rosUhgp5mIg=, got " + base64Encode(got));
  // An empty value must count as a mismatch, not as equal over a length of zero.
  EXPECT_FALSE(verifyChecksum(r.checksum, {}, "integrity check failed").ok());
}

}  // namespace
}  // namespace corvath
