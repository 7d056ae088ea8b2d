#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "digest.hpp"
#include "span_worker.hpp"
#include "platform/file_handle.hpp"
#include "../support/test_bytes.hpp"

namespace corvath {
namespace {

// Bytes that differ from position to position, so a piece digested twice, dropped or out of
// order changes the digest.
std::string positionBytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

TEST(SpanWorkerTest, ConsumesSpansInOrderWhileTheirBuffersAreReused) {
  const std::string data = positionBytes((size_t{3} << 20) + 777);
  // Two buffers used in turn, as a caller gathering a stream does: a buffer is refilled only
  // after waitFor() said the helper is done with it.
  const size_t pieces[] = {1, 64, 4096, 100000, 1 << 20, 3};
  std::vector<char> buffers[2] = {std::vector<char>(1 << 20), std::vector<char>(1 << 20)};
  uint64_t tickets[2] = {0, 0};
  ContentDigester digest(ChecksumAlgorithm::Crc64Nvme);
  SpanWorker worker([&digest](std::span<const uint8_t> bytes) { digest.update(bytes); });
  size_t at = 0;
  for (int turn = 0; at < data.size(); ++turn) {
    const int b = turn % 2;
    if (tickets[b] != 0) worker.waitFor(tickets[b]);
    const size_t n = std::min(pieces[turn % std::size(pieces)], data.size() - at);
    std::memcpy(buffers[b].data(), data.data() + at, n);
    tickets[b] = worker.submit({reinterpret_cast<const uint8_t*>(buffers[b].data()), n});
    at += n;
  }
  worker.waitAll();
  const ContentDigests digests = digest.finish();
  EXPECT_EQ(digests.md5Hex, md5Of(data));
  Checksum whole(ChecksumAlgorithm::Crc64Nvme);
  whole.update(bytesOf(data));
  EXPECT_EQ(digests.checksum, whole.finish());
}

TEST(SpanWorkerTest, NothingSubmittedAndAbandonedWork) {
  SpanWorker idle([](std::span<const uint8_t>) { FAIL() << "nothing was submitted"; });
  idle.waitAll();
  // Destroyed with spans still queued: it must stop without touching them after it is gone.
  const std::string data = positionBytes(8 << 20);
  for (int i = 0; i < 20; ++i) {
    ContentDigester digest(std::nullopt);
    SpanWorker worker([&digest](std::span<const uint8_t> bytes) { digest.update(bytes); });
    for (size_t at = 0; at < data.size(); at += 1 << 20) worker.submit(bytesOf(data).subspan(at, 1 << 20));
  }
}

class TrailingFileDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvath-trailing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  static void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::string dir_;
};

TEST_F(TrailingFileDigestTest, FollowsTheWriterAndReadsToTheEnd) {
  // Pieces smaller and larger than the helper's read chunk, a pause that lets it catch up,
  // and a tail that the writer never reports: the digest is that of the whole file.
  const std::string data = positionBytes((size_t{5} << 20) + 4321);
  const std::string path = dir_ + "/part";
  FileHandle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd);
  TrailingFileDigest md5(path, ChecksumAlgorithm::Sha256);
  const size_t pieces[] = {16384, 3 << 20, 5, 700000};
  size_t at = 0;
  for (int i = 0; at < data.size() - 1000; ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], data.size() - 1000 - at);
    writeAll(fd.native(), std::string_view(data).substr(at, n));
    at += n;
    md5.written(at);
    if (i == 1) ::usleep(20000);
  }
  writeAll(fd.native(), std::string_view(data).substr(at));
  ASSERT_TRUE(fd.closeChecked(path));
  Result<ContentDigests> digest = md5.finish();
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->md5Hex, md5Of(data));
  EXPECT_EQ(digest->md5Hex, *fileMD5(path));
  EXPECT_EQ(digest->checksum, fileContentDigests(path, ChecksumAlgorithm::Sha256)->checksum);
  EXPECT_EQ(digest->checksum, *fileChecksum(path, ChecksumAlgorithm::Sha256));
  EXPECT_EQ(digest->checksum->size(), 32u);
}

TEST_F(TrailingFileDigestTest, EmptyFileAndTheErrorsOfFileMD5) {
  const std::string empty = dir_ + "/empty";
  FileHandle(::open(empty.c_str(), O_WRONLY | O_CREAT, 0600));
  Result<ContentDigests> none = TrailingFileDigest(empty, ChecksumAlgorithm::Crc32).finish();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->md5Hex, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(none->checksum, std::vector<uint8_t>(4, 0));

  const std::string missing = dir_ + "/missing";
  Result<ContentDigests> r = TrailingFileDigest(missing, std::nullopt).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": " + std::strerror(ENOENT));

  Result<ContentDigests> d = TrailingFileDigest(dir_, std::nullopt).finish();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + dir_ + ": " + std::strerror(EISDIR));
}

TEST_F(TrailingFileDigestTest, StopsWhenAbandonedWhileWaiting) {
  const std::string path = dir_ + "/part";
  FileHandle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd);
  writeAll(fd.native(), positionBytes(100));
  {
    TrailingFileDigest md5(path, ChecksumAlgorithm::Crc64Nvme);
    md5.written(100);
    ::usleep(10000);  // the helper now waits for more
  }  // must return: a failed transfer drops the digest without finishing it
}

}  // namespace
}  // namespace corvath
