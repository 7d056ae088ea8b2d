#pragma once

#include <cstdint>
#include <optional>

namespace corvath::platform {

// How many more files and sockets this process may open under its limit, besides those open
// now; nullopt when there is no limit or it cannot be told.
std::optional<uint64_t> openFilesLeft();

}  // namespace corvath::platform
