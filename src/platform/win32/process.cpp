/*
 * Finds programs, starts them with chosen standard streams, and waits for or kills them. lookPath
 * turns a name into a path; start builds the command line, creates the process and returns a
 * ChildProcess that owns the process handle. wait and killAndReap both end in reap, which closes
 * the handle and leaves kNoProcess behind, so a child is reaped once. The child is also registered
 * for the console handler, and registration and removal both happen under InterruptsBlocked.
 */
#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

#include "environment.hpp"
#include "interrupt_child.hpp"
#include "log.hpp"
#include "platform/interrupts.hpp"
#include "windows_text.hpp"

namespace corvath {

namespace {

// A program that cannot be found or started is reported as `exec: "<name>": <reason>`; scripts
// around this tool match on that wording, so every such message is built here.
Error execError(const std::string& name, const std::string& reason, ErrorKind kind = ErrorKind::Other) {
  return Error("exec: " + quote(name) + ": " + reason, kind);
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which UTF-8
// bytes above 0x7F can be as plain char.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Empty parts are dropped, so "a;;b;" gives "a" and "b", and callers may use back() on a part.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = value.find(';', start);
    std::string part = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The extensions that make a file a program, lower case (PATHEXT, or the system's default).
std::vector<std::string> programExtensions() {
  std::string value = envOrEmpty("PATHEXT");
  if (value.empty()) value = ".com;.exe;.bat;.cmd";
  std::vector<std::string> extensions = splitList(lower(value));
  return extensions;
}

// A path whose attributes cannot be read counts as no file.
bool isRegularFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(platform::apiPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool hasProgramExtension(const std::string& name, const std::vector<std::string>& extensions) {
  const std::string lowered = lower(name);
  return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& e) { return lowered.ends_with(e); });
}

// The program at `base`: itself when its extension makes it one, else `base` with each extension.
std::optional<std::string> findProgram(const std::string& base, const std::vector<std::string>& extensions) {
  // "tool.exe" is tried as it stands, then as "tool.exe.com" and so on; a bare "tool" is never
  // returned without an extension. The list's order decides between "tool.com" and "tool.exe".
  if (hasProgramExtension(base, extensions) && isRegularFile(base)) return base;
  for (const std::string& extension : extensions) {
    if (isRegularFile(base + extension)) return base + extension;
  }
  return std::nullopt;
}

// "C:bin" and "\bin" do not count: both still depend on the current folder or drive.
bool isAbsolute(std::string_view dir) {
  return dir.starts_with("\\\\") || dir.starts_with("//") ||
         (dir.size() > 2 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/'));
}

bool runsThroughCmd(const std::string& program) {
  const std::string lowered = lower(program);
  return lowered.ends_with(".cmd") || lowered.ends_with(".bat");
}

// One argument quoted for the command line parser of C and C++ programs (CommandLineToArgvW's
// rules): backslashes are literal except before a quote.
std::wstring quoteArgument(const std::wstring& argument) {
  // An empty argument must become "" or the child would not see it at all.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Doubling keeps the backslashes literal and one more escapes the quote: a\"b has one
    // backslash before its quote, so three are written, giving a\\\"b.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// cmd.exe reads a batch file's command line itself, where these characters can start another
// command or expand a variable even inside quotes; such an argument is refused, never escaped.
constexpr std::string_view kCmdMetacharacters = "\"&|<>^%!()\r\n";

// The result is borrowed: start hands the child a duplicate and leaves this handle open.
HANDLE standardHandle(const ChildStream& stream) {
  if (const auto* file = std::get_if<const FileHandle*>(&stream)) return (*file)->native();
  return ::GetStdHandle(std::get<platform::StandardStream>(stream) == platform::StandardStream::Output
                            ? STD_OUTPUT_HANDLE
                            : STD_ERROR_HANDLE);
}

// An inheritable copy of `handle` for the child, closed when the child has started.
FileHandle inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  // A missing stream or a failed copy yields an empty FileHandle, so the child is started with a
  // null handle for that stream.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return FileHandle();
  }
  return FileHandle(copy);
}

}  // namespace

Result<std::string> lookPath(const std::string& name, const std::string& pathValue) {
  const std::vector<std::string> extensions = programExtensions();
  // A name with a separator or a colon is looked up as given, without the search path.
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (std::optional<std::string> found = findProgram(name, extensions)) return *found;
    return execError(name, platform::systemMessage(ERROR_FILE_NOT_FOUND));
  }
  for (const std::string& dir : splitList(pathValue)) {
    const std::string separator = dir.back() == '\\' || dir.back() == '/' ? "" : "\\";
    if (std::optional<std::string> found = findProgram(dir + separator + name, extensions)) {
      // A match in a relative folder ends the search with an error; going on could quietly pick a
      // different program from a later folder.
      if (!isAbsolute(dir)) return execError(name, "cannot run executable found relative to current directory");
      return *found;
    }
  }
  return execError(name, "executable file not found in %PATH%", ErrorKind::NotFoundOnPath);
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& argv,
                                         const ChildStdio& stdio) {
  std::wstring application = platform::apiPath(program);
  std::wstring commandLine;
  // A batch file is checked in full before any handle is opened or process created.
  if (runsThroughCmd(program)) {
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i].find_first_of(kCmdMetacharacters) != std::string::npos) {
        return Error("fork/exec " + program + ": argument " + quote(argv[i]) +
                     " holds a character that cmd.exe would interpret (one of \" & | < > ^ % ! ( ) or a line end); "
                     "a batch file is not run with it");
      }
    }
    // The path is put between quotes below without escaping, so a character that would end the
    // quotes, expand inside them or end the line is refused.
    if (program.find_first_of("\"%!\r\n") != std::string::npos) {
      return Error("fork/exec " + program + ": a batch file with \", % or ! in its path is not run");
    }
    // cmd.exe /d (no AutoRun) /s /c "<"program" args>": the outer quotes are removed as a whole.
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    application = std::wstring(system, n) + L"\\cmd.exe";
    // argv[0] is left out, as the program path takes its place: C:\t\b.bat with the argument x y
    // gives cmd.exe /d /s /c ""C:\t\b.bat" "x y"".
    commandLine = L"cmd.exe /d /s /c \"\"" + platform::widen(program) + L"\"";
    for (size_t i = 1; i < argv.size(); ++i) commandLine += L" " + quoteArgument(platform::widen(argv[i]));
    commandLine += L"\"";
  } else {
    // argv[0] is included here because the child reads its own name from the command line; the
    // file to run is given separately in application.
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i > 0) commandLine += L" ";
      commandLine += quoteArgument(platform::widen(argv[i]));
    }
  }

  // With no path given the child reads from the null device and gets end of file at once, rather
  // than sharing this process's input.
  HANDLE input = ::CreateFileW(stdio.stdinPath.empty() ? L"NUL" : platform::apiPath(stdio.stdinPath).c_str(),
                               GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return platform::windowsError("fork/exec", program, ::GetLastError());
  const FileHandle inputHeld(input);
  const FileHandle childInput = inheritable(input);
  const FileHandle childOutput = inheritable(standardHandle(stdio.output));
  const FileHandle childErrors = inheritable(standardHandle(stdio.errors));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The three handles below are used only with this flag, and reach the child only because
  // CreateProcessW is told to inherit handles.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput.native();
  startup.hStdOutput = childOutput.native();
  startup.hStdError = childErrors.native();
  PROCESS_INFORMATION started{};
  BOOL ok = FALSE;
  {
    // An interrupt that arrives once the child exists waits for it.
    InterruptsBlocked blocked;
    // CreateProcessW may write to the command line buffer, so it gets data() of a string that can
    // be modified.
    ok = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                          nullptr, nullptr, &startup, &started);
    if (ok) registerInterruptChild(started.hProcess);
  }
  if (!ok) return platform::windowsError("fork/exec", program, ::GetLastError());
  ::CloseHandle(started.hThread);
  return ChildProcess(started.hProcess);
}

// The source is left with kNoProcess, so its destructor does not kill the child that moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, platform::kNoProcess)) {}

// A child still held here is killed and reaped before the other is taken over; without the self
// check, assigning an object to itself would kill its own child.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, platform::kNoProcess);
  }
  return *this;
}

// Dropping a ChildProcess that was not waited for ends the child.
ChildProcess::~ChildProcess() { killAndReap(); }

void ChildProcess::killAndReap() noexcept {
  if (pid_ == platform::kNoProcess) return;
  ::TerminateProcess(pid_, 1);
  (void)reap();
}

// Needs a held process. The wait runs before interrupts are blocked, so the console handler can
// take the lock and stop the child meanwhile. The handle returned is already closed: it only tells
// success from kNoProcess and must not be used.
platform::NativeProcess ChildProcess::reap(int* status) noexcept {
  ::WaitForSingleObject(pid_, INFINITE);
  DWORD code = 0;
  const BOOL known = ::GetExitCodeProcess(pid_, &code);
  if (status != nullptr) *status = known ? static_cast<int>(code) : -1;
  // Removal comes before CloseHandle and under the lock, or the handler could wait on or terminate
  // a closed handle.
  InterruptsBlocked blocked;
  unregisterInterruptChild(pid_);
  const platform::NativeProcess process = std::exchange(pid_, platform::kNoProcess);
  ::CloseHandle(process);
  return known ? process : platform::kNoProcess;
}

Status ChildProcess::wait() {
  // A second wait ends here too, since reap has emptied pid_.
  if (pid_ == platform::kNoProcess) return Error("exec: not started");
  int status = 0;
  if (reap(&status) == platform::kNoProcess) return platform::windowsError("wait", "", ::GetLastError());
  if (status == 0) return {};
  // An exit code is 32 bits; those of a crash read as NTSTATUS values in hex (0xC0000005).
  const auto code = static_cast<DWORD>(status);
  // The status passed through int, where 0xC0000005 is negative; the cast back restores it. It is
  // reported as "exit status 0xC0000005", while 3 gives "exit status 3".
  if (code >= 0xC0000000u) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return Error(std::string("exit status ") + text);
  }
  return Error("exit status " + std::to_string(code));
}

}  // namespace corvath
