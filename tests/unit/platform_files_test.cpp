// The platform layer's files and folders, through the seam alone, so that the same cases run on
// every platform the tool builds for (the Windows build runs them under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/directory.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace corvath {
namespace {

class PlatformFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() / ("corvath-platform-" + std::to_string(platform::randomNumber())))
                .string();
    ASSERT_TRUE(platform::makeDirectoryAtPath(path_, {0700}));
    Result<FileHandle> opened = platform::openDirectory(path_, path_);
    ASSERT_TRUE(opened) << opened.error().message();
    dir_ = std::move(*opened);
  }
  void TearDown() override {
    dir_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::string contentOf(const std::string& name) {
    Result<FileHandle> file = platform::openRegularForReading(dir_, name, name);
    if (!file) return "<" + file.error().message() + ">";
    std::string text(64, '\0');
    Result<size_t> n = platform::readAt(*file, {reinterpret_cast<uint8_t*>(text.data()), text.size()}, 0, name);
    return n ? text.substr(0, *n) : "<" + n.error().message() + ">";
  }

  std::string path_;
  FileHandle dir_;
};

TEST_F(PlatformFilesTest, ExclusiveCreateRefusesATakenNameAndPositionalReadsKeepTheWritePosition) {
  Result<FileHandle> file = platform::createExclusive(dir_, "a", {0600}, platform::Access::ReadWrite, "a");
  ASSERT_TRUE(file) << file.error().message();
  Result<FileHandle> again = platform::createExclusive(dir_, "a", {0600}, platform::Access::ReadWrite, "a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().holds(ErrorKind::AlreadyExists)) << again.error().message();

  ASSERT_TRUE(platform::writeAll(*file, "abc", "a"));
  uint8_t first = 0;
  Result<size_t> n = platform::readAt(*file, {&first, 1}, 0, "a");
  ASSERT_TRUE(n && *n == 1);
  EXPECT_EQ(first, 'a');
  ASSERT_TRUE(platform::writeAll(*file, "def", "a"));
  Result<FileHandle> copy = platform::duplicate(*file, "a");
  ASSERT_TRUE(copy) << copy.error().message();
  uint8_t head[3] = {};
  n = platform::readAt(*copy, head, 0, "a");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), *n), "abc");
  file->reset();
  EXPECT_EQ(contentOf("a"), "abcdef");
}

TEST_F(PlatformFilesTest, RenameReplacesTheTargetAndRemovalLeavesAnEmptyFolder) {
  for (const char* name : {"from", "to"}) {
    Result<FileHandle> file = platform::createExclusive(dir_, name, {0600}, platform::Access::Write, name);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(platform::writeAll(*file, name, name));
  }
  Status renamed = platform::renameAt(dir_, "from", dir_, "to");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(contentOf("to"), "from");
  EXPECT_EQ(platform::listNames(dir_), std::vector<std::string>{"to"});

  ASSERT_TRUE(platform::makeDirectory(dir_, "sub", {0700}, "sub"));
  Result<FileInfo> sub = platform::infoAt(dir_, "sub", "sub");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_TRUE(sub->directory());
  EXPECT_FALSE(platform::openRegularForReading(dir_, "sub", "sub"));
  Result<FileInfo> to = platform::infoAt(dir_, "to", "to");
  ASSERT_TRUE(to);
  EXPECT_TRUE(to->regular());
  EXPECT_EQ(to->size, 4u);

  Status removed = platform::removeFile(dir_, "to");
  EXPECT_TRUE(removed) << removed.error().message();
  Status removedFolder = platform::removeEmptyDirectory(dir_, "sub");
  EXPECT_TRUE(removedFolder) << removedFolder.error().message();
  EXPECT_TRUE(platform::listNames(dir_).empty());
}

}  // namespace
}  // namespace corvath
