#pragma once

#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "native_handle.hpp"
#include "platform/file_handle.hpp"
#include "platform/terminal.hpp"

namespace corvath {

// Finds the program `name` on the search path `pathValue` (colon-separated; an empty entry
// means the current directory). The first entry holding an executable regular file decides.
// A name with a slash in it is not looked up but checked as it is. Errors read like
// `exec: "aws": executable file not found in $PATH` (kind NotFoundOnPath), or a refusal when
// the match came through a relative entry, since running it would depend on the working
// directory.
Result<std::string> lookPath(const std::string& name, const std::string& pathValue);

// Where a child's standard output or error goes: one of our standard streams, or an open file
// of ours (which must stay open until the child has started).
using ChildStream = std::variant<platform::StandardStream, const FileHandle*>;

// Where a child's standard streams come from and go to.
struct ChildStdio {
  std::string stdinPath;  // opened read-only as the child's standard input; empty: the null device
  ChildStream output = platform::StandardStream::Output;
  ChildStream errors = platform::StandardStream::Error;
};

// A started child process. If it is still running when the object goes away it is killed and
// reaped, so no path out of a caller leaves a stray process or a zombie behind.
class ChildProcess {
 public:
  // Starts `program` (a path, not looked up) with `argv` (argv[0] included), our environment
  // and working directory, default signal handling and an empty signal mask.
  static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& argv,
                                    const ChildStdio& stdio = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  platform::NativeProcess id() const { return pid_; }
  bool running() const { return pid_ != platform::kNoProcess; }

  // Waits for the child to end. Success only for exit status 0; otherwise the error reads
  // "exit status N" or "signal: <description>".
  Status wait();

 private:
  explicit ChildProcess(platform::NativeProcess pid) : pid_(pid) {}
  void killAndReap() noexcept;
  // Waits for the child to end and reaps it; the waitpid result, errno set on failure.
  platform::NativeProcess reap(int* status = nullptr) noexcept;

  platform::NativeProcess pid_ = platform::kNoProcess;
};

}  // namespace corvath
