#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "driver.hpp"
#include "http_client.hpp"
#include "interrupt_cleanup.hpp"

// Debian's libcurl brings GnuTLS along (through librtmp) besides the OpenSSL it uses; the tool
// never calls GnuTLS, so that library's constructor may skip its global set-up, which costs
// about 1 MiB of memory and some start-up time in every run. GnuTLS looks this hook up in the
// program (GNUTLS_SKIP_GLOBAL_INIT in its header); the build exports it.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() { return 1; }

namespace {

// A standard descriptor that was closed is taken by /dev/null opened for reading, so that no file
// or connection opened later lands on it and receives what is meant for standard output or error:
// writes to it fail (and a version that cannot be printed is reported).
void holdClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor: this one
    if (held >= 0 && held != fd) ::close(held);
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdClosedStandardDescriptors();
  // libcurl runs with CURLOPT_NOSIGNAL and leaves SIGPIPE to the program. Ignoring it also keeps
  // a reader of standard error that went away from killing a run that holds a lock: writes just
  // fail.
  std::signal(SIGPIPE, SIG_IGN);
  corvath::installInterruptCleanup();
  std::vector<std::string> args(argv, argv + argc);
  return corvath::runDriver(args, corvath::sharedHttpClient());
}
