#include <string>
#include <vector>

#include "driver.hpp"
#include "http_client.hpp"
#include "platform/interrupts.hpp"
#include "platform/terminal.hpp"
#if defined(_WIN32)
#include "windows_text.hpp"
#endif

// Debian's libcurl brings GnuTLS along (through librtmp) besides the OpenSSL it uses; the tool
// never calls GnuTLS, so that library's constructor may skip its global set-up, which costs
// memory and start-up time in every run. GnuTLS looks this hook up in the program
// (GNUTLS_SKIP_GLOBAL_INIT in its header); the build exports it.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() { return 1; }

namespace {

int run(const std::vector<std::string>& args) {
  corvath::platform::holdClosedStandardStreams();
  corvath::platform::ignoreBrokenPipe();
  corvath::installInterruptCleanup();
  return corvath::runDriver(args, corvath::sharedHttpClient());
}

}  // namespace

#if defined(_WIN32)
// The arguments arrive as UTF-16; the tool works in UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(corvath::platform::narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
