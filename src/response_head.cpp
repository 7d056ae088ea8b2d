/*
 * Parses a response's header lines one at a time into a ResponseHead and reads typed facts back
 * out. readHeaderLine() keeps no state besides the head it is given, so the lines must arrive in
 * order. It stores names in lower case, which header() and disagreeingLengths() rely on. It never
 * fills contentLength: metaOf() copies that field as it stands, so it has to be set after the last
 * status line and before metaOf().
 */
#include "response_head.hpp"

#include <cctype>
#include <charconv>

namespace corvath {

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string trimETagQuotes(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> disagreeingLengths(const ResponseHead& head) {
  std::optional<std::string> first;
  for (const auto& [name, value] : head.headers) {
    if (name != "content-length") continue;
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string member(trimSpaces(rest.substr(0, comma)));
      if (!first) {
        // Members are compared as text first, then as numbers: "10" and "010" agree, since both
        // parse to 10. Two different unparsable members both give -1, so the test for a negative
        // result is what makes them disagree.
        first = member;
      } else if (member != *first && (parseContentLength(member) != parseContentLength(*first) ||
                                      parseContentLength(member) < 0)) {
        return std::make_pair(*first, member);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int64_t parseContentLength(std::string_view text) {
  int64_t value = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partly read text such as "12x", an empty one and a value beyond 64 bits all end here as -1.
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 0) return -1;
  return value;
}

std::string ResponseHead::header(std::string_view name) const {
  std::string wanted = lowerAscii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return {};
}

HeaderLine readHeaderLine(std::string_view line, ResponseHead& head) {
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx response may come before the final one).
    head = ResponseHead{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 200 OK" has its first space at index 8, so the code is "200". If no digits
      // follow, status stays 0.
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), head.status);
    }
    return HeaderLine::StatusLine;
  }
  std::string_view trimmed = trimSpaces(line);
  // This looks at the untrimmed line and comes before the empty test, so a line of blanks alone
  // counts as a field and does not end the head.
  if (line.starts_with(' ') || line.starts_with('\t')) {
    // An obsolete line fold continues the previous field's value; the fold reads as a space.
    if (!head.headers.empty() && !trimmed.empty()) {
      std::string& value = head.headers.back().second;
      if (!value.empty()) value += ' ';
      value += trimmed;
    }
    return HeaderLine::Field;
  }
  if (trimmed.empty()) return HeaderLine::End;
  // Only the first colon splits, so a value may hold colons itself.
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    head.headers.emplace_back(lowerAscii(trimSpaces(trimmed.substr(0, colon))),
                              std::string(trimSpaces(trimmed.substr(colon + 1))));
  }
  return HeaderLine::Field;
}

std::string respETag(const ResponseHead& head) { return trimETagQuotes(head.header("ETag")); }

RemoteMeta metaOf(const ResponseHead& head) {
  return RemoteMeta{respETag(head), head.contentLength, readReportedChecksum(head.headers),
                    lowerAscii(head.header("Accept-Ranges")) == "bytes", readStrongChecksum(head.headers)};
}

}  // namespace corvath
