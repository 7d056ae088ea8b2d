#include "log.hpp"

#include <cstdio>

#include "platform/terminal.hpp"
#include "status_line.hpp"
#include "unicode_printable.hpp"

namespace corvath {

void logLine(std::string_view message) {
  StatusLine::instance().clear();
  std::string line = "[corvath-download] ";
  line += message;
  line += '\n';
  // One write per line, so lines of processes sharing a stream do not interleave.
  (void)platform::writeAll(platform::StandardStream::Error, line);
}

void logWarning(std::string_view message) { logLine("warning: " + std::string(message)); }
void logNote(std::string_view message) { logLine("note: " + std::string(message)); }

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid.
size_t utf8SequenceLength(std::string_view s, char32_t& codepoint) {
  auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b >> 6) != 0x2) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  codepoint = cp;
  return len;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  while (!text.empty()) {
    char32_t cp = 0;
    size_t len = utf8SequenceLength(text, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Anything not printable is escaped, so that a quoted value can never make a log line
        // read differently from what it holds (a right-to-left override, an invisible space).
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (!isPrintable(cp) && cp <= 0xFFFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else if (!isPrintable(cp)) {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace corvath
