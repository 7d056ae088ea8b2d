#pragma once

#include <string>
#include <string_view>

namespace corvath {

// Writes "[corvath-download] <message>\n" to standard error, erasing any progress line first.
void logLine(std::string_view message);
void logWarning(std::string_view message);  // "warning: <message>"
void logNote(std::string_view message);     // "note: <message>"

// A string in double quotes with special characters escaped (the %q of the tool's messages).
std::string quote(std::string_view text);

}  // namespace corvath
