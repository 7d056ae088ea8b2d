/*
 * Exercises a download cache keyed by URL and ETag, using real files in a temporary directory.
 * Artifacts enter through insert(), which files an installed copy, and leave through
 * installInto(), which installs an entry at another destination; both return what was logged to
 * stderr. The path helpers rebuild the layout on disk, so that tests can age, move or replace
 * entries without going through the cache. The tests cover a round trip, expiry during a later
 * insertion, links planted in the cache and a root that cannot be opened.
 */
#include "download_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "digest.hpp"
#include "http_client.hpp"
#include "test_env.hpp"
#include "platform/file_handle.hpp"

namespace corvath {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUrl = "https://bucket.example/release/v1.0.0/lib/corvath-linux-amd64.so";
constexpr std::string_view kETag = "multipart-etag-2";
constexpr std::string_view kContent = "library bytes\n";

// A missing file reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets the modification time back, so that expiry can be tested without waiting.
void ageBy(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class DownloadCacheTest : public ::testing::Test {
 protected:
  // Throws because the ASSERT macros work only in functions returning void; the framework reports
  // the exception as a failure of the test.
  DownloadCache open(CacheSettings settings = {}) {
    Result<DownloadCache> cache = DownloadCache::open(root(), settings);
    if (!cache) throw std::runtime_error(cache.error().message());
    return std::move(*cache);
  }

  // Two levels deep, and no test creates either directory beforehand, so the cache has to.
  std::string root() const { return dir_.file("cache/nested"); }
  // Hashing the URL gives one flat folder name, whatever slashes it contains. The ETag is hashed
  // the same way one level down, so entries for several ETags of one URL share a folder.
  fs::path urlFolder(std::string_view url) const { return fs::path(root()) / "v1" / cacheKeyName(std::string(url)); }
  fs::path entry(std::string_view url, std::string_view etag) const {
    return urlFolder(url) / cacheKeyName(std::string(etag));
  }

  // Installs `content` at a fresh destination and files it under (url, etag); the log it wrote.
  std::string insert(DownloadCache& cache, std::string_view url, std::string_view etag,
                     std::string_view content = kContent) {
    // The counter gives each call its own file, so an insertion never overwrites one installed
    // earlier.
    std::string dest = dir_.write("installed-" + std::to_string(++inserted_), content);
    FileHandle installed(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
    ::testing::internal::CaptureStderr();
    // Only this call runs under the capture, so an empty result means that the cache itself logged
    // nothing.
    cache.insert(std::string(url), std::string(etag), installed, Destination::open(dest).value());
    return ::testing::internal::GetCapturedStderr();
  }

  struct Install {
    bool installed;
    std::string log;
  };

  Install installInto(DownloadCache& cache, const std::string& dest, std::string_view url = kUrl,
                      std::string_view etag = kETag, const PinDigestUse& pin = {}) {
    ::testing::internal::CaptureStderr();
    RemoteMeta offered;
    offered.etag = etag;
    bool installed =
        cache.installFromEntry(std::string(url), offered, Copy::Raw, Destination::open(dest).value(), pin);
    // Ends the capture, which must happen in each call because the framework allows one capture of
    // stderr at a time.
    return {installed, ::testing::internal::GetCapturedStderr()};
  }

  testenv::TempDir dir_;
  int inserted_ = 0;
};

TEST_F(DownloadCacheTest, KeyNamesAreTheSha256OfTheKey) {
  EXPECT_EQ(cacheKeyName("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(DownloadCacheTest, InsertedArtifactInstallsIntoAnotherDestination) {
  DownloadCache cache = open();
  EXPECT_EQ(insert(cache, kUrl, kETag), "");
  std::string dest = dir_.file("dest.so");
  std::optional<PinnedArtifact> measured;
  // The install fills measured with the SHA-256 and size of the artifact, which are compared with
  // values computed from kContent.
  Install got = installInto(cache, dest, kUrl, kETag, {nullptr, &measured});
  ASSERT_TRUE(got.installed) << got.log;
  EXPECT_EQ(measured, (PinnedArtifact{sha256Hex(kContent), kContent.size()}));
  EXPECT_EQ(got.log, "[corvath-download] using cached dest.so (ETag \"" + std::string(kETag) + "\")\n" +
                         "[corvath-download] saved " + dest + "\n");
  EXPECT_EQ(readFile(dest), kContent);
  EXPECT_EQ(readFile(dest + ".etag"), kETag);
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0644));

  // Another ETag or another URL is another key.
  EXPECT_FALSE(installInto(cache, dir_.file("other.so"), kUrl, "other-etag").installed);
  // The two lookups each change one half of the key. Both must miss, and a miss must leave no file
  // at the destination.
  EXPECT_FALSE(installInto(cache, dir_.file("other.so"), std::string(kUrl) + ".gz").installed);
  EXPECT_FALSE(fs::exists(dir_.file("other.so")));
}

TEST_F(DownloadCacheTest, EntriesUnusedForLongerThanTheLimitGoWhenAnotherIsInserted) {
  CacheSettings settings;
  // The two limits apply to different things: finished entries go after an hour without use,
  // half-built ones after ten minutes.
  settings.unusedLimit = std::chrono::hours(1);
  settings.abandonedLimit = std::chrono::minutes(10);
  DownloadCache cache = open(settings);
  const std::string otherUrl = std::string(kUrl) + ".gz";
  insert(cache, kUrl, kETag);
  insert(cache, otherUrl, kETag);

  // The age of meta.json stands for the time since last use. Two hours is past the limit of one,
  // while 50 minutes is within it. The second entry is older than the ten-minute limit, which
  // shows that finished entries are not held to that one.
  ageBy(entry(kUrl, kETag) / "meta.json", std::chrono::hours(2));
  ageBy(entry(otherUrl, kETag) / "meta.json", std::chrono::minutes(50));
  // Half-built entries of killed processes: one abandoned long ago, one possibly still being built.
  fs::create_directory(urlFolder(otherUrl) / ".tmp-1");
  fs::create_directory(urlFolder(otherUrl) / ".tmp-2");
  // Twenty minutes exceeds the ten allowed, whereas .tmp-2 keeps its fresh time and must survive.
  ageBy(urlFolder(otherUrl) / ".tmp-1", std::chrono::minutes(20));

  // A third URL, so the clean-up has to reach beyond the folder being written.
  insert(cache, "https://bucket.example/another", kETag);
  EXPECT_FALSE(fs::exists(urlFolder(kUrl))) << "the expired entry and its emptied folder are gone";
  EXPECT_TRUE(fs::exists(entry(otherUrl, kETag)));
  EXPECT_FALSE(fs::exists(urlFolder(otherUrl) / ".tmp-1"));
  EXPECT_TRUE(fs::exists(urlFolder(otherUrl) / ".tmp-2"));
}

TEST_F(DownloadCacheTest, LinksInsideTheCacheAreNotFollowed) {
  DownloadCache cache = open();
  // A URL's folder replaced by a link to a folder that holds a sound entry.
  insert(cache, kUrl, kETag);
  fs::path elsewhere = dir_.file("elsewhere");
  // The entry is moved whole, so the link is the only reason left for the lookup to fail.
  fs::rename(urlFolder(kUrl), elsewhere);
  fs::create_directory_symlink(elsewhere, urlFolder(kUrl));

  Install got = installInto(cache, dir_.file("dest.so"));
  EXPECT_FALSE(got.installed) << got.log;
  EXPECT_FALSE(fs::exists(dir_.file("dest.so")));

  // Filing the artifact again writes nothing through the link, at the cost of one warning.
  std::string log = insert(cache, kUrl, "new-etag");
  EXPECT_NE(log.find("warning: could not write to the download cache " + root() + ": "), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(elsewhere / cacheKeyName("new-etag")));
  // The old entry must survive as well: nothing may be removed through the link either.
  EXPECT_TRUE(fs::exists(elsewhere / cacheKeyName(std::string(kETag)) / "data"));
  EXPECT_EQ(insert(cache, kUrl, "third-etag"), "") << "the warning comes once per run";
}

TEST_F(DownloadCacheTest, RootThatIsNotADirectoryCannotBeOpened) {
  // The plain file takes the place of the root's parent, so opening fails partway along the path
  // and not at its last component.
  dir_.write("cache", "a file");
  Result<DownloadCache> cache = DownloadCache::open(root());
  ASSERT_FALSE(cache);
  EXPECT_NE(cache.error().message().find("Not a directory"), std::string::npos) << cache.error().message();
}

}  // namespace
}  // namespace corvath
