// Quoting for messages: printable characters stay as they are, everything else is escaped, so a
// quoted value cannot make a line read differently from what it holds.

#include "log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvath {
namespace {

struct QuoteCase {
  const char* what;
  std::string text;
  std::string quoted;
};

TEST(QuoteTest, EscapesEveryCharacterThatIsNotPrintable) {
  const std::vector<QuoteCase> cases = {
      {"ASCII and space", "a b~", R"("a b~")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other C0 controls and DEL", std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"C1 controls", "\u0080\u0085\u009f", R"("\u0080\u0085\u009f")"},
      {"invalid UTF-8", "a\xff\xc3(", R"("a\xff\xc3(")"},
      {"encoded surrogate half", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Space separators other than the ASCII space (Zs), line and paragraph separators.
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"paragraph separator", "\u2029", R"("\u2029")"},
      // Format characters (Cf), in the BMP and beyond.
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"right-to-left override", "ab\u202ecd", R"("ab\u202ecd")"},
      {"byte-order mark", "\ufeff1.0", R"("\ufeff1.0")"},
      {"language tag", "\U000E0001", R"("\U000e0001")"},
      // Private use (Co) and unassigned code points (Cn), noncharacters included.
      {"private use", "\ue000", R"("\ue000")"},
      {"supplementary private use", "\U000F0000", R"("\U000f0000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"unassigned beyond the BMP", "\U0001FFFE", R"("\U0001fffe")"},
      {"last code point", "\U0010FFFF", R"("\U0010ffff")"},
      // Graphic characters of every kind stay as they are.
      {"letters", "caf\u00e9 \u0416 \u05d0", "\"caf\u00e9 \u0416 \u05d0\""},
      {"combining mark", "e\u0301", "\"e\u0301\""},
      {"numbers", "\u0663\u2167", "\"\u0663\u2167\""},
      {"punctuation", "\u00a1\u2014\u00bf", "\"\u00a1\u2014\u00bf\""},
      {"symbols", "\u2713\u00a9\U0001F600", "\"\u2713\u00a9\U0001F600\""},
      {"inverted exclamation after no-break space", "\u00a0\u00a1", "\"\\u00a0\u00a1\""},
      {"ideographs given as a range", "\u4e00\u9fff\U00020000", "\"\u4e00\u9fff\U00020000\""},
      {"Hangul syllables given as a range", "\uac00\ud7a3", "\"\uac00\ud7a3\""},
      {"replacement character", "\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.what;
}

}  // namespace
}  // namespace corvath
