#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "driver.hpp"
#include "http_client.hpp"
#include "interrupt_cleanup.hpp"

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
  corvath::installInterruptCleanup();
  std::vector<std::string> args(argv, argv + argc);
  return corvath::runDriver(args, corvath::sharedHttpClient());
}
