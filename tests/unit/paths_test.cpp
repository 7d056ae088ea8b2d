#include "paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_env.hpp"

namespace corvath {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(PathsTest, CleanPath) {
  const Pairs cases = {
      {"", "."},           {".", "."},           {"./", "."},        {"a//b/./c/..", "a/b"},
      {"a/", "a"},         {"./a", "a"},         {"/", "/"},         {"//", "/"},
      {"/../a", "/a"},     {"/a/b/../../..", "/"}, {"../../a/../b", "../../b"},
      {"a/../..", ".."},   {"a/..", "."},        {"abc/./../def", "def"}, {"..a/b", "..a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(PathsTest, JoinPath) {
  const std::string so = "corvath-linux-386.so";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {".", so, so},
      {"./", so, so},
      {"/opt/lib/", so, "/opt/lib/" + so},
      {"/opt/lib", so, "/opt/lib/" + so},
      {"a//b/./c/..", so, "a/b/" + so},
      {"..", so, "../" + so},
      {"../../x", so, "../../x/" + so},
      {"/", so, "/" + so},
      {"", so, so},
      {"", "./" + so, so},
      {"dir", "../" + so, so},
      {"a", "", "a"},
      {"", "", ""},
  };
  for (const auto& [dir, name, out] : cases) EXPECT_EQ(joinPath(dir, name), out) << dir << " + " << name;
}

TEST(PathsTest, BaseName) {
  const Pairs cases = {{"", "."},      {"/", "/"},         {"///", "/"}, {"b", "b"},
                       {"a/b", "b"},   {"a/b/", "b"},      {"a//", "a"}, {"/opt/lib/x.so", "x.so"},
                       {"/x", "x"},    {"./x.so", "x.so"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(baseName(in), out) << in;
}

TEST(PathsTest, DirName) {
  const Pairs cases = {{"", "."},   {"x", "."},        {"/x", "/"},    {"a/b", "a"},
                       {"a/b/", "a/b"}, {"/opt//lib/x", "/opt/lib"}, {"./x", "."}, {"../x", ".."},
                       {"/", "/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(dirName(in), out) << in;
}

TEST(MakeDirectoriesTest, CreatesMissingParentsAndAcceptsExisting) {
  testenv::TempDir dir;
  const std::string nested = dir.file("a/b/c");
  ASSERT_TRUE(makeDirectories(nested, 0755).ok());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(makeDirectories(nested, 0755).ok()) << "an existing directory is accepted";
  EXPECT_TRUE(makeDirectories(dir.file("a/b/"), 0755).ok());
  ASSERT_TRUE(makeDirectories(dir.file("x//y/"), 0755).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("x/y")));
}

TEST(MakeDirectoriesTest, AppliesTheFileCreationMask) {
  testenv::TempDir dir;
  mode_t previous = ::umask(027);
  Status made = makeDirectories(dir.file("p/q"), 0755);
  ::umask(previous);
  ASSERT_TRUE(made.ok()) << made.error().message();
  for (const char* name : {"p", "p/q"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << name;
  }
}

TEST(MakeDirectoriesTest, FailsOnRegularFilesAndEmptyPath) {
  testenv::TempDir dir;
  const std::string file = dir.write("plain", "x");
  for (const std::string& path : {file, file + "/sub", file + "/sub/deeper"}) {
    Status made = makeDirectories(path, 0755);
    ASSERT_FALSE(made.ok()) << path;
    EXPECT_NE(made.error().message().find(file), std::string::npos) << made.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(file + "/sub"));

  EXPECT_FALSE(makeDirectories("", 0755).ok());
}

}  // namespace
}  // namespace corvath
