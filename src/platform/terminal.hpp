#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace corvath::platform {

enum class StandardStream { Output, Error };

// Writes all of `text` to the stream; a failure reads "<operation>: <the system's reason>".
Status writeAll(StandardStream stream, std::string_view text, const std::string& operation = "write");

// A standard stream that was closed is taken by the null device opened for reading, so that no
// file or connection opened later lands on it and receives what is meant for standard output or
// error: writes to it fail (and a version that cannot be printed is reported).
void holdClosedStandardStreams();

// A reader of standard output or error that went away makes writes fail instead of ending the
// process (which could then leave a lock behind). libcurl leaves this to the program.
void ignoreBrokenPipe();

// Whether standard error is a terminal.
bool standardErrorIsTerminal();

}  // namespace corvath::platform
