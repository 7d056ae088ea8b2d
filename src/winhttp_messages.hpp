#pragma once

#include <windows.h>

#include <string>

namespace corvath {

// The system's text for a WinHTTP error code (12001 to 12199) from winhttp.dll, or, where that
// module carries no texts (Wine's), the same words from the tool's own list; the system's text
// for any other code. Without the trailing period and line end.
std::string winhttpMessage(DWORD code);

}  // namespace corvath
