#pragma once

#include <string_view>

namespace corvath {

// Whether UTF-8 `text` equals the ASCII word `asciiWord` under Unicode simple case folding.
// Besides ASCII letters of either case, only two characters fold onto ASCII letters:
// U+017F LATIN SMALL LETTER LONG S onto "s" and U+212A KELVIN SIGN onto "k".
bool equalFold(std::string_view text, std::string_view asciiWord);

}  // namespace corvath
