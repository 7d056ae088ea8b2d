// Windows rules of the platform layer: paths (separators, drive letters, shares, long paths), the
// environment in UTF-8, and whether a file is private to the user by its access list.
#if defined(_WIN32)

#include <aclapi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "environment.hpp"
#include "paths.hpp"
#include "platform/directory.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace corvath {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Rooted and drive-relative paths treat a surplus ".." differently. In "c:\..\..\x" nothing lies
// above the root, so both are dropped. In "C:x\..\..\y" the first cancels "x" and the second
// stays, giving "C:..\y", because "C:" without a separator means the current directory of that
// drive. A share's server and share name belong to its root, so ".." can't remove them.
TEST(WindowsPathsTest, CleanPathKeepsRootsAndTakesEitherSeparator) {
  const Pairs cases = {
      {"C:\\lib\\..\\x", "C:\\x"},
      {"C:/lib//./x/", "C:\\lib\\x"},
      {"c:\\..\\..\\x", "c:\\x"},
      {"C:", "C:"},
      {"C:x\\..\\..\\y", "C:..\\y"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\..\\a", "\\\\server\\share\\a"},
      {"//server/share", "\\\\server\\share\\"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"\\\\?\\UNC\\server\\share\\a\\..", "\\\\?\\UNC\\server\\share\\"},
      {"\\a/b\\..", "\\a"},
      {"a\\b/../c", "a\\c"},
      {"..\\..", "..\\.."},
      {"", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// "C:" joins without a separator: "C:\" plus the name would move the file from the drive's current
// directory to its root.
TEST(WindowsPathsTest, JoinBaseAndDirName) {
  const std::string dll = "corvath-windows-amd64.dll";
  const std::vector<std::tuple<std::string, std::string, std::string>> joins = {
      {"C:\\deps\\", dll, "C:\\deps\\" + dll},
      {"C:/deps", dll, "C:\\deps\\" + dll},
      {"C:", dll, "C:" + dll},
      {"\\\\server\\share", dll, "\\\\server\\share\\" + dll},
      {"third_party\\corvath", dll, "third_party\\corvath\\" + dll},
  };
  for (const auto& [dir, name, out] : joins) EXPECT_EQ(joinPath(dir, name), out) << dir;
  const Pairs bases = {{"C:\\deps\\x.dll", "x.dll"}, {"C:/deps/x.dll/", "x.dll"}, {"C:\\", "C:\\"},
                       {"C:x.dll", "x.dll"},         {"\\\\server\\share\\", "\\\\server\\share\\"}};
  for (const auto& [in, out] : bases) EXPECT_EQ(baseName(in), out) << in;
  // A root keeps its separator here for the same reason: the parent of "C:\x.dll" is "C:\", while
  // "C:" is the parent of the drive-relative "C:x.dll".
  const Pairs dirs = {{"C:\\deps\\x.dll", "C:\\deps"}, {"C:\\x.dll", "C:\\"},  {"C:x.dll", "C:"},
                      {"\\\\server\\share\\x", "\\\\server\\share\\"},      {"a/b\\x", "a\\b"}, {"x", "."}};
  for (const auto& [in, out] : dirs) EXPECT_EQ(dirName(in), out) << in;
}

class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (std::filesystem::temp_directory_path() / ("corvath-win-" + std::to_string(platform::randomNumber())))
                .string();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // folder.
    ASSERT_TRUE(platform::makeDirectoryAtPath(root_, {0700}));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(L"\\\\?\\" + std::filesystem::path(root_).wstring()), ignored);
  }
  std::string root_;
};

TEST_F(WindowsFilesTest, PathsLongerThan260CharactersWork) {
  // Relative elements, forward slashes and dots on the way, as a -dest value may have them.
  std::string deep = root_;
  while (deep.size() < 300) deep += "/" + std::string(40, 'd') + "/./x/..";
  // The loop measures the raw text, but the limit matters for the cleaned path. Each round adds 48
  // characters, of which 41 survive cleaning: a root of 40 takes six rounds, 328 raw and 286
  // cleaned.
  ASSERT_GT(cleanPath(deep).size(), 260u);
  Status made = makeDirectories(deep, 0755);
  ASSERT_TRUE(made) << made.error().message();
  Result<FileHandle> dir = platform::openDirectory(deep, deep);
  ASSERT_TRUE(dir) << dir.error().message();
  Result<FileHandle> file = platform::createExclusive(*dir, "x.dll", {0644}, platform::Access::ReadWrite, "x.dll");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(platform::writeAll(*file, "long", "x.dll"));
  // Looks the file up by its full path, where the creation above went through the directory handle
  // and a short name.
  EXPECT_EQ(platform::kindAtPath(joinPath(deep, "x.dll")), FileKind::Regular);
}

TEST_F(WindowsFilesTest, PrivateToUserFollowsTheAccessList) {
  Result<FileHandle> dir = platform::openDirectory(root_, root_);
  ASSERT_TRUE(dir) << dir.error().message();
  Result<FileHandle> created = platform::createExclusive(*dir, "entry", {0644}, platform::Access::Write, "entry");
  ASSERT_TRUE(created) << created.error().message();
  created->reset();
  Result<FileHandle> file = platform::openRegularForReading(*dir, "entry", "entry");
  ASSERT_TRUE(file) << file.error().message();
  Result<FileInfo> own = platform::info(*file, "entry");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(own->privateToUser) << "a file the user just made, in a folder of its own";

  // Everyone may write: no longer private.
  const std::wstring path = (std::filesystem::path(root_) / "entry").wstring();
  EXPLICIT_ACCESS_W everyone{};
  // The API takes a non-const string and keeps only the pointer in the entry, so this array must
  // outlive the SetEntriesInAclW call.
  wchar_t world[] = L"EVERYONE";
  ::BuildExplicitAccessWithNameW(&everyone, world, GENERIC_ALL, SET_ACCESS, NO_INHERITANCE);
  PACL acl = nullptr;
  // With no old list to merge, the new one is built from this single entry. The system allocates
  // it, and LocalFree releases it.
  ASSERT_EQ(::SetEntriesInAclW(1, &everyone, nullptr, &acl), ERROR_SUCCESS);
  // The result is checked only after the list is freed, since a failing ASSERT leaves the function
  // at once.
  const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  ASSERT_EQ(set, ERROR_SUCCESS);
  file = platform::openRegularForReading(*dir, "entry", "entry");
  ASSERT_TRUE(file) << file.error().message();
  Result<FileInfo> shared = platform::info(*file, "entry");
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_FALSE(shared->privateToUser);
}

TEST(WindowsEnvironmentTest, ValuesComeInUtf8) {
  const std::string name = "CORVATH_UNIT_UTF8_" + std::to_string(platform::randomNumber());
  // Widening char by char is enough because the name is plain ASCII.
  const std::wstring wideName(name.begin(), name.end());
  ASSERT_EQ(::_wputenv_s(wideName.c_str(), L"C:\\B\u00fccher\\\u6587\u5e93"), 0);
  // U+00FC becomes two bytes and the two Chinese characters three each. The literal is split after
  // \xbc because a hex escape would also swallow the "c" of "cher".
  EXPECT_EQ(envOrEmpty(name.c_str()), "C:\\B\xc3\xbc" "cher\\\xe6\x96\x87\xe5\xba\x93");
  ::_wputenv_s(wideName.c_str(), L"");
  // Setting an empty value removes the variable on Windows, so this also covers an unset name.
  EXPECT_EQ(envOrEmpty(name.c_str()), "");
}

}  // namespace
}  // namespace corvath

#endif
