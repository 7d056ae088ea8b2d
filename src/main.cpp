#include <string>
#include <vector>

#include "driver.hpp"
#include "http_client.hpp"
#include "interrupt_cleanup.hpp"

int main(int argc, char** argv) {
  corvath::installInterruptCleanup();
  std::vector<std::string> args(argv, argv + argc);
  return corvath::runDriver(args, corvath::sharedHttpClient());
}
