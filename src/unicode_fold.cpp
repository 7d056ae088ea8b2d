/*
 * Walks the text by byte offset and the word by letter, since a folding character takes two or
 * three bytes for one letter.
 */
#include "unicode_fold.hpp"

namespace corvath {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalFold(std::string_view text, std::string_view asciiWord) {
  size_t i = 0;
  for (char want : asciiWord) {
    want = asciiLower(want);
    if (i >= text.size()) return false;
    if (text.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F long s
      if (want != 's') return false;
      i += 2;
      continue;
    }
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A Kelvin sign
      if (want != 'k') return false;
      i += 3;
      continue;
    }
    if (asciiLower(text[i]) != want) return false;
    ++i;
  }
  // The word is used up here; leftover text means no match.
  return i == text.size();
}

}  // namespace corvath
