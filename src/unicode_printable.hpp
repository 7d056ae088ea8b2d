#pragma once

namespace corvath {

// Whether a code point is printable: a graphic character (a letter, mark, number, punctuation or
// symbol) or the ASCII space. Control, format, private-use, surrogate and unassigned code points
// and the other space separators are not, so that quoting can escape them.
bool isPrintable(char32_t codePoint);

}  // namespace corvath
