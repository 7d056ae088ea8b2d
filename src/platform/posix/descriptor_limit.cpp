#include "platform/descriptor_limit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <memory>

namespace corvath::platform {

namespace {

// Descriptors this process has open; nullopt when they cannot be counted.
std::optional<uint64_t> openDescriptors(uint64_t limit) {
  struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
  };
  // Linux lists them; elsewhere each possible one is probed.
  if (std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd")); dir) {
    uint64_t count = 0;
    while (const dirent* entry = readdir(dir.get())) count += entry->d_name[0] != '.';
    return count > 0 ? count - 1 : 0;  // the listing's own descriptor is not in use afterwards
  }
  if (limit > (uint64_t{1} << 16)) return std::nullopt;
  uint64_t count = 0;
  for (int fd = 0; static_cast<uint64_t>(fd) < limit; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
  return count;
}

}  // namespace

std::optional<uint64_t> openFilesLeft() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const auto soft = static_cast<uint64_t>(limit.rlim_cur);
  const std::optional<uint64_t> open = openDescriptors(soft);
  if (!open) return std::nullopt;
  return *open < soft ? soft - *open : 0;
}

}  // namespace corvath::platform
