/*
 * Writes to the standard streams through raw descriptors and prepares the process for streams that
 * are closed or lose their reader.
 */
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace corvath::platform {

Status writeAll(StandardStream stream, std::string_view text, const std::string& operation) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as EIO, since retrying it could loop forever.
    if (n <= 0) return Error::fromErrno(operation, "", n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void holdClosedStandardStreams() {
  // Going upward means the lower descriptors are already taken when a gap is reached, so open
  // lands on fd itself.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor: this one
    if (held >= 0 && held != fd) ::close(held);
  }
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace corvath::platform
