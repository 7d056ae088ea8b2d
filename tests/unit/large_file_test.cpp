// Sizes beyond 4 GiB, which a 32-bit build would get wrong wherever a length passes through a
// 32-bit type (off_t without large-file support, size_t, long).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "sync.hpp"
#include "test_env.hpp"

namespace corvath {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kLarge = 5 * kGiB;
constexpr const char* kName = "corvath-linux-386.so";

// A sparse file of `size` bytes: no data blocks are written.
void makeSparse(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  int rc = ::ftruncate(fd, static_cast<off_t>(size));
  int err = errno;
  ::close(fd);
  ASSERT_EQ(rc, 0) << "ftruncate " << path << " to " << size << ": " << std::strerror(err);
}

UpToDateDecision check(const std::string& dest, const std::string& etag, int64_t size) {
  return upToDate(Destination::open(dest).value(), etag, size);
}

TEST(LargeFileTest, SizeOnlyRuleComparesAllSixtyFourBits) {
  static_assert(sizeof(off_t) == 8, "the build must use 64-bit file offsets");
  testenv::TempDir dir;
  const std::string dest = dir.file(kName);
  const std::string sizeOnlyLine = std::string(kName) + " verified by size only (multipart ETag, no sidecar)";

  makeSparse(dest, kLarge);
  UpToDateDecision same = check(dest, "abc-2", kLarge);
  EXPECT_TRUE(same.upToDate);
  EXPECT_EQ(same.line.value_or(""), sizeOnlyLine);

  // Remote lengths that differ from the local one, two of them only above bit 31, where a
  // comparison of truncated lengths would call them equal.
  const std::vector<int64_t> others = {kLarge + 1, kLarge - 1, kLarge - (int64_t{1} << 32),
                                       kLarge + (int64_t{1} << 32)};
  for (int64_t remote : others) {
    UpToDateDecision differs = check(dest, "abc-2", remote);
    EXPECT_FALSE(differs.upToDate) << "remote length " << remote;
    EXPECT_EQ(differs.line.value_or(""), "") << "remote length " << remote;
  }

  // And the other way round: a 1 GiB file is not the 5 GiB object.
  makeSparse(dest, kLarge - (int64_t{1} << 32));
  EXPECT_FALSE(check(dest, "abc-2", kLarge).upToDate);
}

TEST(LargeFileTest, ContentLengthAboveFourGiB) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"5368709120", kLarge},
      {"4294967295", 4294967295},
      {"4294967296", 4294967296},
      {"2147483648", 2147483648},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},  // beyond a signed 64-bit count
      {"18446744073709551616", -1},
      {"0", 0},
      {"-5368709120", -1},
      {"+5368709120", -1},
      {"5368709120 bytes", -1},
      {"5 368 709 120", -1},
      {"", -1},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseContentLength(text), expected) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace corvath
