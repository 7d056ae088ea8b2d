// Files in a destination directory that other users may write: links planted at the names the
// tool uses are replaced or refused, never written or opened through.

#include "dest_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "temp_file.hpp"
#include "test_env.hpp"

namespace corvath {
namespace {

// Follows links, unlike the two helpers below. A file that cannot be opened reads as an empty
// string, so an empty result alone does not tell an empty file from a missing one.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the name itself, so a link is reported as a link. If lstat() fails, the test is marked
// failed but goes on with a zeroed struct, which matches no file type.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A dangling link counts as existing, because the link is not resolved.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class DestDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(destPath_.c_str(), 0777), 0);
    // Sets the exact bits whatever the umask was, since expectCanaryIntact() compares all of them
    // with 0600.
    ASSERT_EQ(::chmod(canary_.c_str(), 0600), 0);
    Result<DestDir> opened = DestDir::open(destPath_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    dest_.emplace(*opened);
  }

  // A write through a planted link would change the content, and a chmod through one would change
  // the bits, so both are compared.
  void expectCanaryIntact() {
    struct stat st = lstatOf(canary_);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(contentOf(canary_), "canary");
  }

  // Must stay the first member: the initialisers of destPath_ and canary_ call it, and members are
  // initialised in declaration order.
  testenv::TempDir dir_;
  std::string destPath_ = dir_.file("dest");
  std::string canary_ = dir_.write("canary", "canary");
  std::optional<DestDir> dest_;
};

TEST_F(DestDirTest, SwappedTemporaryFileIsNeitherInstalledNorRemoved) {
  struct Case {
    const char* label;
    bool link;  // a link to the canary, else another regular file
  };
  for (Case c : {Case{"link", true}, Case{"regular file", false}}) {
    SCOPED_TRACE(c.label);
    std::string planted;
    {
      // The inner scope destroys temp before the checks below, so they also cover what its
      // destructor does to the planted file.
      Result<TempFile> temp = TempFile::create(*dest_, ".lib.so.part-");
      ASSERT_TRUE(temp.ok()) << temp.error().message();
      ASSERT_EQ(::write(temp->file().native(), "built", 5), 5);
      const std::string other = destPath_ + "/other";
      if (c.link) {
        ASSERT_EQ(::symlink(canary_.c_str(), other.c_str()), 0);
      } else {
        int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
      }
      // rename() moves a link itself rather than its target. The name now leads to the planted
      // file, while the handle in temp still refers to the file that received "built".
      ASSERT_EQ(::rename(other.c_str(), temp->path().c_str()), 0);
      planted = temp->path();

      // Comes after the swap on purpose: changing the mode by path would follow the link and turn
      // the canary's 0600 into 0644.
      ASSERT_TRUE(temp->setPermissions({0644}).ok());
      ASSERT_TRUE(temp->close().ok());
      Status committed = temp->commitTo("lib.so", destPath_ + "/lib.so");
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().message(),
                "install " + destPath_ + "/lib.so: " + planted + " is no longer the file this run wrote");
    }
    EXPECT_FALSE(exists(destPath_ + "/lib.so"));
    EXPECT_TRUE(exists(planted)) << "removed a file the tool did not create";
    EXPECT_EQ(S_ISLNK(lstatOf(planted).st_mode), c.link);
    // Clears the name for the next case. "/other" is already free, because the rename moved it
    // away.
    ASSERT_EQ(::unlink(planted.c_str()), 0);
  }
  expectCanaryIntact();
}

TEST_F(DestDirTest, ReplacingAFileNeverWritesThroughWhatStandsAtItsName) {
  struct Case {
    const char* label;
    const char* planted;  // "file", "link", "dangling" or nullptr
    mode_t umask;
    mode_t mode;  // of the file afterwards
  };
  // Where no regular file stands at the name, the expected mode is 0644 less the umask: 027 gives
  // 0640, 022 gives 0644 and 077 gives 0600. An existing regular file keeps its 0600 even though
  // umask 022 would allow 0644.
  const std::string target = destPath_ + "/lib.so.etag";
  const std::string dangling = dir_.file("created-through-link");
  for (Case c : {Case{"none", nullptr, 027, 0640}, Case{"regular file keeps its bits", "file", 022, 0600},
                 Case{"link to the canary", "link", 022, 0644}, Case{"dangling link", "dangling", 077, 0600}}) {
    SCOPED_TRACE(c.label);
    ::unlink(target.c_str());
    std::string planted = c.planted ? c.planted : "";
    if (planted == "file") {
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      // Longer than "new", so a replacement that failed to drop the old tail would show in the
      // content check.
      ASSERT_EQ(::write(fd, "old etag that is longer", 23), 23);
      ::close(fd);
      ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    } else if (planted == "link" || planted == "dangling") {
      ASSERT_EQ(::symlink((planted == "link" ? canary_ : dangling).c_str(), target.c_str()), 0);
    }
    // The umask belongs to the whole process, so it is put back before the assertion that may
    // leave the test early.
    mode_t previous = ::umask(c.umask);
    Status written = replaceFileContent(*dest_, "lib.so.etag", target, "new", {0644}, ".lib.so.part-");
    ::umask(previous);
    ASSERT_TRUE(written.ok()) << written.error().message();
    struct stat st = lstatOf(target);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(contentOf(target), "new");
  }
  // Creating the file through the dangling link would have made this name appear.
  EXPECT_FALSE(exists(dangling));
  expectCanaryIntact();
}

TEST_F(DestDirTest, OnlyRegularFilesAreOpenedForReading) {
  // The link leads to a readable regular file, so only its being a link can explain the refusal.
  // The fifo has no writer, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::symlink(canary_.c_str(), (destPath_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((destPath_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((destPath_ + "/dir").c_str(), 0700), 0);
  std::ofstream(destPath_ + "/file") << "content";
  for (const char* name : {"link", "fifo", "dir", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(openRegularForReading(*dest_, name, destPath_ + "/" + name).ok());
  }
  Result<FileHandle> file = openRegularForReading(*dest_, "file", destPath_ + "/file");
  ASSERT_TRUE(file.ok()) << file.error().message();
  char buffer[16];
  // The buffer has room for more than the 7 bytes of "content", so the count shows the file's full
  // length.
  EXPECT_EQ(::read(file->native(), buffer, sizeof buffer), 7);
}

}  // namespace
}  // namespace corvath
