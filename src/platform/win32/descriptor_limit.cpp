#include "platform/descriptor_limit.hpp"

namespace corvath::platform {

// Handles have no per-process limit that a run of this tool could reach.
std::optional<uint64_t> openFilesLeft() { return std::nullopt; }

}  // namespace corvath::platform
