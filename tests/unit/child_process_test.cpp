/*
 * Tests how a program is found on a search path and how a child process is started, connected,
 * waited for and ended. The lookup tests build a small tree of directories, move the working
 * directory into it and compare lookPath's result or error. The process tests run real shells and
 * sleeps: runShell turns start and wait into one Status whose message says how the child ended,
 * and output goes to a file that is read back. Several tests change state of the whole process,
 * such as the working directory, stdin or signal handling, and put it back afterwards.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvath {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string, and it creates the
    // directory itself under a name that was free.
    std::string pattern = (fs::temp_directory_path() / "child-process-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const std::string& content, mode_t mode) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is closed at the end of this statement, so the content is written out
  // before the mode is set and before a test tries to run the file. chmod sets the exact mode,
  // whatever the umask.
  std::ofstream(p) << content;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A missing file reads as an empty string, just like an empty file, so tests should expect text
// that is not empty.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Changes the working directory for one test and puts it back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// A search-path layout with the usual traps: a later match, a non-executable file, a directory
// of the right name, a relative directory and an executable in the working directory itself.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path& r = tmp_.path();
    writeFile(r / "first/aws", "#!/bin/sh\n", 0755);
    writeFile(r / "second/aws", "#!/bin/sh\n", 0755);
    writeFile(r / "noexec/aws", "#!/bin/sh\n", 0644);
    // A directory with its execute bits set passes a check of permissions alone, so lookPath has
    // to look at the kind of file too.
    fs::create_directories(r / "isdir/aws");
    ::chmod((r / "isdir/aws").c_str(), 0755);
    fs::create_directories(r / "empty");
    writeFile(r / "work/aws", "#!/bin/sh\n", 0755);      // the working directory
    writeFile(r / "work/rel/aws", "#!/bin/sh\n", 0755);  // reached as "rel"
    fs::create_directories(r / "work/relempty");
  }

  std::string abs(const std::string& dir) const { return (tmp_.path() / dir).string(); }

  // A search path made of `entries`, joined with ':' (an empty entry stays empty).
  static std::string searchPath(std::initializer_list<std::string> entries) {
    std::string path;
    for (const std::string& entry : entries) {
      // The first entry is known by its address, as the elements of an initializer_list lie in one
      // array. {"", "/b"} gives ":/b" and {"/a", ""} gives "/a:", so empty entries at either end
      // survive.
      if (&entry != entries.begin()) path += ':';
      path += entry;
    }
    return path;
  }

  TempDir tmp_;
};

TEST_F(LookPathTest, FirstExecutableRegularFileDecides) {
  struct Case {
    std::string name;
    std::string path;
    std::string want;  // directory whose aws is returned
  };
  const Case cases[] = {
      {"search order", abs("first") + ":" + abs("second"), "first"},
      {"order reversed", abs("second") + ":" + abs("first"), "second"},
      {"missing entry skipped", abs("nowhere") + ":" + abs("second"), "second"},
      {"non-executable skipped", abs("noexec") + ":" + abs("second"), "second"},
      {"directory skipped", abs("isdir") + ":" + abs("second"), "second"},
      {"relative entry without aws skipped", searchPath({"relempty", abs("second")}), "second"},
      {"absolute match before a relative one", abs("first") + ":rel:", "first"},
      {"trailing colon", abs("second") + ":", "second"},
  };
  ScopedCwd cwd(tmp_.path() / "work");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = lookPath("aws", c.path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, abs(c.want) + "/aws");
  }
}

TEST_F(LookPathTest, RelativeMatchIsRefusedNotMissing) {
  const std::string refusal = "exec: \"aws\": cannot run executable found relative to current directory";
  // A relative match ends the search with an error even where a good absolute entry follows, as in
  // the first three rows. Going on would quietly pick a different aws from the one the path names
  // first.
  const std::string cases[] = {
      searchPath({"rel", abs("second")}),
      searchPath({"", abs("second")}),              // leading empty entry: the working directory
      searchPath({abs("empty"), "", abs("second")}),  // empty entry in the middle
      searchPath({abs("empty"), ""}),               // trailing empty entry
      searchPath({abs("noexec"), "./rel"}),
  };
  ScopedCwd cwd(tmp_.path() / "work");
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    Result<std::string> got = lookPath("aws", path);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), refusal);
    EXPECT_FALSE(got.error().holds(ErrorKind::NotFoundOnPath));
  }
}

TEST_F(LookPathTest, NotFoundAnywhere) {
  const std::string cases[] = {
      "",  // an empty search path has no entries at all, not even the working directory
      abs("empty"),
      abs("noexec") + ":" + abs("isdir") + ":" + abs("nowhere"),
      "relempty",
  };
  ScopedCwd cwd(tmp_.path() / "work");
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    Result<std::string> got = lookPath("aws", path);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), "exec: \"aws\": executable file not found in $PATH");
    EXPECT_TRUE(got.error().holds(ErrorKind::NotFoundOnPath));
  }
}

TEST_F(LookPathTest, NameWithSlashIsNotSearched) {
  Result<std::string> direct = lookPath(abs("second") + "/aws", abs("first"));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, abs("second") + "/aws");

  // With a slash in the name, a file that cannot be executed is an error of its own. A search for
  // plain aws passes over the same file and ends in NotFoundOnPath.
  Result<std::string> noexec = lookPath(abs("noexec") + "/aws", abs("first"));
  ASSERT_FALSE(noexec.ok());
  EXPECT_FALSE(noexec.error().holds(ErrorKind::NotFoundOnPath));
}

// The list is the child's whole argv, so it begins with the name sh. A failed start and a failed
// child both come back as a Status, and only the message tells them apart.
Status runShell(const std::string& script, const ChildStdio& stdio = {}) {
  Result<ChildProcess> child = ChildProcess::start("/bin/sh", {"sh", "-c", script}, stdio);
  if (!child) return child.error();
  return child->wait();
}

TEST(ChildProcessTest, EndOfChildBecomesCause) {
  struct Case {
    std::string script;
    std::string want;  // empty for success
  };
  // $$ is the shell's own process id, so the shell itself dies by the signal. For a program it had
  // run, it would report an exit status of 128 plus the signal number instead. ulimit -c 0 is
  // there to keep SEGV and ABRT from leaving a core file.
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      {"ulimit -c 0; kill -ABRT $$", "signal: aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Status got = runShell(c.script);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// qemu-user renumbers real-time signals and runs posix_spawn's vfork as a plain fork, so that an
// exec failure in the child never reaches the parent: what these check cannot be emulated.
constexpr const char* kNotEmulated = "qemu-user renumbers real-time signals and runs vfork as fork";

// The emulator the test definitions name in CORVATH_TEST_EMULATOR; empty when run natively.
std::string emulator() {
  const char* name = std::getenv("CORVATH_TEST_EMULATOR");
  return name == nullptr ? std::string() : std::string(name);
}

TEST(ChildProcessTest, UnnamedSignalFallsBackToSystemDescription) {
  if (!emulator().empty()) GTEST_SKIP() << kNotEmulated << " (" << emulator() << ")";
  const int sig = SIGRTMIN + 2;
  Status got = runShell("kill -" + std::to_string(sig) + " $$");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), std::string("signal: ") + ::strsignal(sig));
}

TEST(ChildProcessTest, StartFailureNamesProgramAndReason) {
  if (!emulator().empty()) GTEST_SKIP() << kNotEmulated << " (" << emulator() << ")";
  Result<ChildProcess> child = ChildProcess::start("/nonexistent/aws", {"aws"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), std::string("fork/exec /nonexistent/aws: ") + std::strerror(ENOENT));

  TempDir tmp;
  // Without any execute bit, exec fails with EACCES for root as well, so the test does not depend
  // on the user running it.
  writeFile(tmp.path() / "noexec", "#!/bin/sh\n", 0644);
  Result<ChildProcess> denied = ChildProcess::start((tmp.path() / "noexec").string(), {"noexec"});
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().message().find(std::strerror(EACCES)), std::string::npos)
      << denied.error().message();
}

TEST(ChildProcessTest, StreamsAreRoutedAsAsked) {
  TempDir tmp;
  writeFile(tmp.path() / "in.txt", "from stdin", 0644);
  FileHandle out(::open((tmp.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(out);
  ChildStdio stdio;
  stdio.stdinPath = (tmp.path() / "in.txt").string();
  // stdio holds pointers to the handle, so out must stay alive while the child is started. Both
  // streams go to one open file and share its offset, so one does not overwrite the other.
  stdio.output = &out;
  stdio.errors = &out;
  // Both streams land in the one file, in order, and stdin is the file given.
  Status got = runShell("echo out; echo err >&2; cat", stdio);
  out.reset();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(readFile(tmp.path() / "out.txt"), "out\nerr\nfrom stdin");
}

TEST(ChildProcessTest, DefaultStdinIsEmpty) {
  TempDir tmp;
  FileHandle out(::open((tmp.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(out);
  // Give ourselves a stdin with data, so inheriting it instead of /dev/null would show.
  int pipeFds[2];
  // The write end is closed before the child starts, so a child that read this pipe would get
  // "leak" and then the end of input: the output would be "[leak]" and the test would fail without
  // hanging. Four bytes fit in the pipe's buffer, so the write does not wait for a reader.
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "leak", 4), 4);
  ::close(pipeFds[1]);
  int savedStdin = ::dup(STDIN_FILENO);
  ::dup2(pipeFds[0], STDIN_FILENO);
  ::close(pipeFds[0]);

  ChildStdio stdio;
  stdio.output = &out;
  Status got = runShell("printf '[%s]' \"$(cat)\"", stdio);

  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  out.reset();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(readFile(tmp.path() / "out.txt"), "[]");
}

TEST(ChildProcessTest, InheritsEnvironmentAndWorkingDirectory) {
  TempDir tmp;
  // pwd -P prints a path with symbolic links resolved, so the expected path has to be resolved
  // too; the temporary directory may lie behind a link.
  fs::path work = fs::canonical(tmp.path());
  ::setenv("CHILD_PROCESS_TEST_VALUE", "inherited value", 1);
  FileHandle out(::open((work / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(out);
  ChildStdio stdio;
  stdio.output = &out;
  Status got;
  {
    ScopedCwd cwd(work);
    got = runShell("printf '%s|%s' \"$CHILD_PROCESS_TEST_VALUE\" \"$(pwd -P)\"", stdio);
  }
  out.reset();
  ::unsetenv("CHILD_PROCESS_TEST_VALUE");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(readFile(work / "out.txt"), "inherited value|" + work.string());
}

// A child must not inherit a blocked or ignored signal: the tool would then ignore a kill.
TEST(ChildProcessTest, ChildGetsDefaultSignalHandling) {
  sigset_t block;
  sigset_t saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // Blocked and ignored signals both pass through exec, so one of each is set up: the mask for the
  // calling thread, the ignored SIGINT for the whole process. Both are restored before the results
  // are asserted, since a failed ASSERT leaves the test at once.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ignore {};
  struct sigaction savedInt {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &savedInt), 0);

  // If the signal were still blocked or ignored in the child, the shell would go on to exit 0 and
  // the Status would be ok.
  Status term = runShell("kill -TERM $$; exit 0");
  Status intr = runShell("kill -INT $$; exit 0");

  ::sigaction(SIGINT, &savedInt, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_FALSE(term.ok());
  EXPECT_EQ(term.error().message(), "signal: terminated");
  ASSERT_FALSE(intr.ok());
  EXPECT_EQ(intr.error().message(), "signal: interrupt");
}

// A child still running makes waitpid return 0 under WNOHANG, and one that is dead but not yet
// waited for makes it return the pid; both give false. The order of the conditions matters, as
// errno is read right after the call that set it. pid must be a real process id: -1 would ask
// about any child.
bool reaped(pid_t pid) {
  // Neither our child any more nor a process at all.
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) < 0 && errno == ESRCH;
}

TEST(ChildProcessTest, DestructorKillsAndReapsRunningChild) {
  pid_t pid = -1;
  auto begin = std::chrono::steady_clock::now();
  {
    // The end of the block destroys child while sleep has most of its 60 seconds left. A
    // destructor that only waited would pass the reaped check but not the limit of 20 seconds.
    Result<ChildProcess> child = ChildProcess::start("/bin/sleep", {"sleep", "60"});
    ASSERT_TRUE(child.ok()) << child.error().message();
    pid = child->id();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_TRUE(reaped(pid));
  // Killed, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

TEST(ChildProcessTest, MoveTransfersOwnership) {
  Result<ChildProcess> started = ChildProcess::start("/bin/sh", {"sh", "-c", "exit 4"});
  ASSERT_TRUE(started.ok()) << started.error().message();
  ChildProcess owner = std::move(*started);
  // The moved-from object must let go of the child, or its destructor would act on a process that
  // owner now holds.
  EXPECT_FALSE(started->running());
  ASSERT_TRUE(owner.running());
  Status got = owner.wait();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "exit status 4");
  EXPECT_FALSE(owner.running());

  // Assigning over a running child ends that child.
  Result<ChildProcess> sleeper = ChildProcess::start("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(sleeper.ok());
  pid_t pid = sleeper->id();
  // owner's first child has already been waited for, so this assignment has nothing to end. The
  // next one does, because owner then holds the running sleep.
  owner = std::move(*sleeper);
  Result<ChildProcess> other = ChildProcess::start("/bin/sh", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(other.ok());
  owner = std::move(*other);
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(owner.wait().ok());
}

}  // namespace
}  // namespace corvath
