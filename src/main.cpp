#include <string>
#include <vector>

#include "driver.hpp"
#include "http_client.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return corvath::runDriver(args, corvath::sharedHttpClient());
}
