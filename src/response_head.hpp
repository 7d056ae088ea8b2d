#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checksum.hpp"

namespace corvath {

// The headers and status of one response. Names are matched without regard to letter case;
// where a header occurs more than once its first value counts.
struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  int64_t contentLength = -1;                               // -1 when the response declares none

  std::string header(std::string_view name) const;
};

// Adds one header line, as the transport hands it over (line end included), to `head`. A status line starts a new head
// (an interim 1xx response may come before the final one); the empty line ends it.
enum class HeaderLine { StatusLine, Field, End };
HeaderLine readHeaderLine(std::string_view line, ResponseHead& head);

// The ETag of a response: the header's value with every double quote at its start and at its
// end removed; empty when absent.
std::string respETag(const ResponseHead& head);

// The members of every Content-Length field, which must all name the same length: a body whose
// fields disagree has no known end. Returns the first two that disagree.
std::optional<std::pair<std::string, std::string>> disagreeingLengths(const ResponseHead& head);

// The value of a Content-Length header (64-bit, also on 32-bit builds); -1 unless it is a plain
// non-negative decimal count.
int64_t parseContentLength(std::string_view text);

// What a response head (a HEAD's, or a GET's) tells of the object: what the sinks of its body,
// the up-to-date decision and the cache go by.
struct RemoteMeta {
  std::string etag;
  int64_t contentLength = -1;
  ReportedChecksum checksum;  // what the store reported of the object's own checksum
  bool acceptsByteRanges = false;  // the response said "Accept-Ranges: bytes"
  ReportedChecksum strongChecksum;  // the same of the algorithms nobody can match at will
  // How long the HEAD took to its answer, the set-up of a connection included where it made one.
  std::chrono::nanoseconds answeredIn{};
};

// What a response head tells of the object it describes.
RemoteMeta metaOf(const ResponseHead& head);

// `s` with ASCII letters in lower case (header names and tokens compare without case).
std::string lowerAscii(std::string_view s);

}  // namespace corvath
