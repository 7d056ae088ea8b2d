// The fake store from a Windows test program under Wine. Wine starts a Linux program given to
// CreateProcessW detached, without a process handle: the store is named by the Linux process id
// it writes in ready.json, watched through Z:\proc, signalled by a Linux helper, and it watches
// this program's own Linux process in turn (--watch-pid), so that a crashed test leaves no
// server behind. The Linux file system is drive Z:.

#include "../store_process.hpp"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "../../support/test_platform.hpp"

namespace corvath::fixture {
namespace {

namespace fs = std::filesystem;

// The first call, given no buffer, only returns the length; the second fills the string. The
// explicit size means no terminator is counted, so "/tmp" gives n = 4. Empty text returns early
// because MultiByteToWideChar rejects a length of zero.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A Linux path on drive Z:.
std::string onDriveZ(const std::string& linuxPath) {
  // "/proc/self/stat" becomes "Z:\proc\self\stat"; the path must be absolute, since only the drive
  // is put in front.
  std::string out = "Z:" + linuxPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Closes its handle exactly once, hence no copying. Both null and INVALID_HANDLE_VALUE count as no
// handle, as CreateFileW reports failure with the latter.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE openInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable, without which the child could not use it as a standard
  // stream.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       disposition, 0, nullptr);
}

// Starts the Linux program `words[0]` with its arguments, standard error to `errorLog` (or the
// null device). Wine gives no handle of it.
void startLinuxProgram(const std::vector<std::string>& words, const std::wstring& errorLog) {
  std::wstring commandLine;
  for (const std::string& word : words) {
    if (!commandLine.empty()) commandLine += L' ';
    // The quotes keep a word with spaces, such as the Python code in signalStore, together as one
    // argument.
    commandLine += L'"' + widen(word) + L'"';
  }
  Handle input(openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
  Handle output(openInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING));
  // Append access alone makes every write land at the end of the log, and OPEN_ALWAYS creates a
  // missing log but keeps the content of an existing one.
  Handle errors(openInheritable(errorLog.empty() ? L"NUL" : errorLog, FILE_APPEND_DATA,
                                errorLog.empty() ? OPEN_EXISTING : OPEN_ALWAYS));
  if (!input.valid() || !output.valid() || !errors.valid()) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "open the store's streams");
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = errors.get();
  // Each variable ends with a zero, and the literal's own terminator adds the second zero that
  // ends the block. The block is passed in place of this program's environment.
  wchar_t environment[] = L"LANG=C.UTF-8\0PYTHONDONTWRITEBYTECODE=1\0";
  PROCESS_INFORMATION started{};
  // CreateProcessW finds the program by its drive Z: path, while the command line keeps the Linux
  // spelling. That line is passed through data() because the call may write to it.
  const std::wstring program = widen(onDriveZ(words.front()));
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        environment, nullptr, &startup, &started)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "start " + words.front());
  }
  if (started.hThread != nullptr) ::CloseHandle(started.hThread);
  if (started.hProcess != nullptr) ::CloseHandle(started.hProcess);
}

// Fields of /proc/<pid>/stat: the process id, then after the name in parentheses, its state.
std::string procStat(const std::string& which) {
  std::ifstream in(onDriveZ("/proc/" + which + "/stat"));
  std::ostringstream text;
  text << in.rdbuf();
  // A stat file that cannot be opened, as for a process that is gone, leaves `in` failed and gives
  // an empty string.
  return in ? text.str() : std::string();
}

int ownLinuxPid() {
  const std::string stat = procStat("self");
  if (stat.empty()) throw std::runtime_error("cannot read Z:\\proc\\self\\stat: not running under Wine?");
  // atoi stops at the first character that is no digit, so "4242 (x) S" gives 4242.
  return std::atoi(stat.c_str());
}

// Set by StoreProcess::start so that signalStore can run the same interpreter; one value serves
// the whole program, and a later start replaces it.
std::string python_;

// Returns once the helper is launched, not when the signal has arrived, so stop() has to poll
// afterwards.
void signalStore(int pid, int signal) {
  startLinuxProgram({python_, "-c", "import os,sys;os.kill(int(sys.argv[1]),int(sys.argv[2]))", std::to_string(pid),
                     std::to_string(signal)},
                    L"");
}

bool waitUntilGone(int pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is checked before the deadline, so one that has just ended counts as gone even
  // when the time is up.
  while (processRuns(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void startWinsock() {
  // Runs WSAStartup once, on first use; a failure is remembered, and later calls throw too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}

}  // namespace

StoreProcess StoreProcess::start(const std::string& python, const std::string& script,
                                 const std::vector<std::string>& args, const fs::path& errorLog) {
  python_ = python;
  std::vector<std::string> words = {python, script};
  words.insert(words.end(), args.begin(), args.end());
  words.emplace_back("--watch-pid");
  words.emplace_back(std::to_string(ownLinuxPid()));
  startLinuxProgram(words, errorLog.wstring());
  // The returned object holds no process id yet, so stop() does nothing until learnPid() is
  // called.
  return StoreProcess();
}

// Wine tells nothing of how a Linux program ends: the store's ready timeout covers a failed start.
bool StoreProcess::endedEarly() { return false; }

void StoreProcess::learnPid(int pid) { pid_ = pid; }

int StoreProcess::stop() noexcept {
  // Also keeps 0 and negative ids from os.kill, where they would address whole groups of
  // processes.
  if (pid_ <= 0) return -1;
  // Clearing the id first makes a second stop(), or the destructor after it, return at once.
  const int pid = std::exchange(pid_, -1);
  try {
    signalStore(pid, 15);
    if (waitUntilGone(pid, std::chrono::seconds(10))) return 0;
    signalStore(pid, 9);
    waitUntilGone(pid, std::chrono::seconds(10));
  } catch (...) {
  }
  return processRuns(pid) ? -1 : 0;
}

bool processRuns(int pid) {
  const std::string stat = procStat(std::to_string(pid));
  // The name may itself contain spaces and parentheses, so the search runs from the end: in "77
  // (a) b) S 1" the last ')' is at 8 and the state 'S' at 10.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) return false;
  const char state = stat[nameEnd + 2];
  // A zombie (Z) or dead (X) process has ended, though its entry may linger until its parent reaps
  // it.
  return state != 'Z' && state != 'X';
}

fs::path makeStoreStateDir() {
  const char* base = std::getenv("TMPDIR");
  // Only a TMPDIR that starts with '/' fits onDriveZ; one such as "C:\temp" falls back to /tmp.
  const std::string parent = base != nullptr && base[0] == '/' ? base : "/tmp";
  return testenv::makeUniqueDirectory(onDriveZ(parent), "fakestore-");
}

// Reverses onDriveZ: "Z:\tmp\x" becomes "/tmp/x". Relative paths and other drives throw.
std::string storeSidePath(const fs::path& path) {
  std::string text = path.string();
  if (text.size() < 2 || (text[0] != 'Z' && text[0] != 'z') || text[1] != ':') {
    throw std::invalid_argument("not on drive Z:, so not seen by the store: " + text);
  }
  text.erase(0, 2);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

LoopbackConnection::LoopbackConnection(int port) : socket_(INVALID_SOCKET) {
  startWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  socket_ = static_cast<std::uintptr_t>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket or connect does not throw but leaves connected() false.
  connected_ = s != INVALID_SOCKET && ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

LoopbackConnection::~LoopbackConnection() {
  // A socket whose connect failed still exists and is closed here too.
  if (static_cast<SOCKET>(socket_) != INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(socket_));
}

long LoopbackConnection::sendSome(const char* data, size_t size) const {
  // May take fewer bytes than offered, which is why sendAll() loops.
  return ::send(static_cast<SOCKET>(socket_), data, static_cast<int>(size), 0);
}

long LoopbackConnection::receiveSome(char* buf, size_t size) const {
  return ::recv(static_cast<SOCKET>(socket_), buf, static_cast<int>(size), 0);
}

}  // namespace corvath::fixture
