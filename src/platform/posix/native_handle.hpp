#pragma once

namespace corvath::platform {

// What the operating system names an open file or directory by: a descriptor here.
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
// What it names a process by: its process id.
using NativeProcess = int;
inline constexpr NativeProcess kNoProcess = -1;

}  // namespace corvath::platform
