#pragma once

namespace corvath::platform {

// What the operating system names an open file or directory by: a HANDLE (void*) here. A failed
// open's INVALID_HANDLE_VALUE is never stored; no handle is the null pointer.
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
// What it names a process by: its process HANDLE.
using NativeProcess = void*;
inline constexpr NativeProcess kNoProcess = nullptr;

}  // namespace corvath::platform
