#include <string>
#include <vector>

#include "driver.hpp"
#include "http_client.hpp"
#include "platform/interrupts.hpp"
#include "platform/terminal.hpp"

// Debian's libcurl brings GnuTLS along (through librtmp) besides the OpenSSL it uses; the tool
// never calls GnuTLS, so that library's constructor may skip its global set-up, which costs
// memory and start-up time in every run. GnuTLS looks this hook up in the program
// (GNUTLS_SKIP_GLOBAL_INIT in its header); the build exports it.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) {
  corvath::platform::holdClosedStandardStreams();
  corvath::platform::ignoreBrokenPipe();
  corvath::installInterruptCleanup();
  std::vector<std::string> args(argv, argv + argc);
  return corvath::runDriver(args, corvath::sharedHttpClient());
}
