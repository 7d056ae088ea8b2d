#include "unicode_printable.hpp"

#include <algorithm>
#include <iterator>

namespace corvath {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "unicode_printable_ranges.inc"

}  // namespace

bool isPrintable(char32_t codePoint) {
  // The first range that ends at or after the code point is the only one that can hold it.
  const auto* range = std::lower_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), codePoint,
                                       [](const CodePointRange& r, char32_t cp) { return r.last < cp; });
  return range != std::end(kPrintableRanges) && range->first <= codePoint;
}

}  // namespace corvath
