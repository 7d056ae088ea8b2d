// The download cache on Windows: an entry is filed (built in a folder of its own, renamed into
// place), used for another destination, and replaced by a newer one of the same URL.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download_cache.hpp"
#include "http_client.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace corvath {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUrl = "https://bucket.example/release/v1.0.0/lib/corvath-windows-amd64.dll";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class WindowsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvath-cache-" + std::to_string(platform::randomNumber()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Installs `content` at a fresh destination and files it under (url, etag); what it logged.
  std::string insert(DownloadCache& cache, std::string_view etag, const std::string& content) {
    const fs::path dest = dir_ / ("installed-" + std::to_string(++inserted_) + ".dll");
    std::ofstream(dest, std::ios::binary) << content;
    Result<FileHandle> installed = platform::openForReading(dest.string());
    if (!installed) return installed.error().message();
    ::testing::internal::CaptureStderr();
    cache.insert(std::string(kUrl), std::string(etag), *installed, Destination::open(dest.string()).value());
    return ::testing::internal::GetCapturedStderr();
  }

  bool installInto(DownloadCache& cache, const fs::path& dest, std::string_view etag, std::string& log) {
    RemoteMeta offered;
    offered.etag = etag;
    ::testing::internal::CaptureStderr();
    const bool installed = cache.installFromEntry(std::string(kUrl), offered, Copy::Raw,
                                                  Destination::open(dest.string()).value());
    log = ::testing::internal::GetCapturedStderr();
    return installed;
  }

  fs::path dir_;
  int inserted_ = 0;
};

TEST_F(WindowsCacheTest, FiledEntryInstallsElsewhereAndANewerOneReplacesIt) {
  Result<DownloadCache> opened = DownloadCache::open((dir_ / "cache").string());
  ASSERT_TRUE(opened) << opened.error().message();
  DownloadCache& cache = *opened;
  EXPECT_EQ(insert(cache, "etag-1", "first build\n"), "");

  std::string log;
  const fs::path dest = dir_ / "dest" / "corvath-windows-amd64.dll";
  fs::create_directories(dest.parent_path());
  ASSERT_TRUE(installInto(cache, dest, "etag-1", log)) << log;
  EXPECT_NE(log.find("using cached corvath-windows-amd64.dll"), std::string::npos) << log;
  EXPECT_EQ(readFile(dest), "first build\n");

  // A newer entry of the URL takes the older one's place (the older folder is renamed away).
  EXPECT_EQ(insert(cache, "etag-2", "second build\n"), "");
  EXPECT_FALSE(installInto(cache, dir_ / "dest" / "other.dll", "etag-1", log)) << log;
  ASSERT_TRUE(installInto(cache, dest, "etag-2", log)) << log;
  EXPECT_EQ(readFile(dest), "second build\n");
  const fs::path urlFolder = dir_ / "cache" / "v1" / cacheKeyName(std::string(kUrl));
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(urlFolder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{cacheKeyName("etag-2")}) << "only the newer entry is left";
}

}  // namespace
}  // namespace corvath

#endif
