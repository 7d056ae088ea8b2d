/*
 * Feeds argument lists to parseOptions and compares each outcome as one line of text, so parsed
 * options, help and rejections all go through the same string check. describe writes that line,
 * options builds the expected one through describe as well, and expectOutcomes runs a table of
 * cases. Together the tables fix where parsing stops, which options take the next argument and
 * which of several errors is reported. The last two tests check usageText and truthy directly.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvath {
namespace {

// One line per outcome, so a table row and a failure message read the same way.
std::string describe(const ParseOutcome& outcome) {
  if (std::holds_alternative<HelpRequested>(outcome)) return "help";
  if (const auto* rejected = std::get_if<Rejected>(&outcome)) return "rejected: " + rejected->message;
  // Options is the alternative left after the two checks above. If the variant gained another one,
  // std::get would throw here and not print something misleading.
  const auto& o = std::get<Options>(outcome);
  std::string text = "dest=[" + o.dest + "] version=[" + o.version + "] header=" + (o.header ? "1" : "0") +
                     " print=" + (o.printVersion ? "1" : "0");
  // Added only when the option was given, so " pin=[]" (given but empty) differs from no pin text
  // at all. The brackets likewise make empty values and stray spaces visible.
  if (o.pin) text += " pin=[" + *o.pin + "]";
  if (o.writePin) text += " write-pin=[" + *o.writePin + "]";
  return text;
}

// Going through describe keeps expected and actual text in one format. The pin options stay unset;
// as describe puts them last, rows that need them append the text by hand.
std::string options(const std::string& dest, const std::string& version, bool header, bool printVersion) {
  Options o;
  o.dest = dest;
  o.version = version;
  o.header = header;
  o.printVersion = printVersion;
  return describe(o);
}

// The defaults are spelled out here and not taken from a fresh Options, so changing a default in
// the parser makes these tests fail.
const std::string kDefaults = options(".", "", true, false);

struct ParseCase {
  std::vector<std::string> args;
  std::string expected;
};

void expectOutcomes(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep an empty argument visible: {"", "-header=false"} is shown as "[]
    // [-header=false]".
    for (const auto& a : c.args) shown += "[" + a + "] ";
    EXPECT_EQ(describe(parseOptions(c.args)), c.expected) << "args: " << shown;
  }
}

TEST(ParseOptionsTest, StopsAtBareWordsLoneDashAndDoubleDash) {
  // Everything after the stopping word is ignored without being checked, which is why "---bad" and
  // "-quiet" cause no rejection there. Options before it still count: {"-header=false", "now",
  // "-version", "1"} turns the header off and leaves the version empty.
  expectOutcomes({
      {{}, kDefaults},
      {{"now", "-header=false"}, kDefaults},
      {{"", "-header=false"}, kDefaults},
      {{"-", "-header=false"}, kDefaults},
      {{"--", "-header=false"}, kDefaults},
      {{"--", "---bad"}, kDefaults},
      {{"-header=false", "now", "-version", "1"}, options(".", "", false, false)},
      {{"-header=false", "--", "-version=1"}, options(".", "", false, false)},
      {{"-dest", "x", "extra", "-header=0"}, options("x", "", true, false)},
      {{"now", "-help"}, kDefaults},
      {{"now", "-quiet"}, kDefaults},
  });
}

TEST(ParseOptionsTest, AcceptsOneOrTwoDashesAndSplitsOnFirstEquals) {
  const std::string optLib = options("/opt/lib", "", true, false);
  // Only the first equals sign separates name and value, so "-dest==" gives "=". An equals sign
  // with nothing behind it is an explicit empty value: it replaces the default "." and does not
  // take the next argument, as the "--version=" row shows.
  expectOutcomes({
      {{"--dest=/opt/lib"}, optLib},
      {{"--dest", "/opt/lib"}, optLib},
      {{"-dest=/opt/lib"}, optLib},
      {{"-dest", "/opt/lib"}, optLib},
      {{"-dest=a=b"}, options("a=b", "", true, false)},
      {{"-dest=="}, options("=", "", true, false)},
      {{"-dest="}, options("", "", true, false)},
      {{"--version=", "-dest", "d"}, options("d", "", true, false)},
      {{"-version=v2.0.1", "--print-version"}, options(".", "v2.0.1", true, true)},
  });
}

TEST(ParseOptionsTest, RejectsBadSyntaxAndUnknownNames) {
  // Syntax errors repeat the argument as typed, while the other messages give the name with one
  // dash and no value, so "--quiet=1" is reported as "-quiet". The first error from the left wins:
  // in the row with "-x=1", the bad value of -header is never reached.
  expectOutcomes({
      {{"---dest=x"}, "rejected: bad flag syntax: ---dest=x"},
      {{"---"}, "rejected: bad flag syntax: ---"},
      {{"-=x"}, "rejected: bad flag syntax: -=x"},
      {{"--=x"}, "rejected: bad flag syntax: --=x"},
      {{"-="}, "rejected: bad flag syntax: -="},
      {{"-Dest=x"}, "rejected: flag provided but not defined: -Dest"},
      {{"-quiet"}, "rejected: flag provided but not defined: -quiet"},
      {{"--quiet=1"}, "rejected: flag provided but not defined: -quiet"},
      {{"-HELP"}, "rejected: flag provided but not defined: -HELP"},
      {{"-dest=a", "-x=1", "-header=yes"}, "rejected: flag provided but not defined: -x"},
      {{"-dest"}, "rejected: flag needs an argument: -dest"},
      {{"-version=1", "--version"}, "rejected: flag needs an argument: -version"},
  });
}

TEST(ParseOptionsTest, HelpWhenTheParserReachesIt) {
  // Help ends parsing at once, so the unknown "-quiet" after "-h" is not reported, and a value as
  // in "-help=no" is ignored.
  expectOutcomes({
      {{"-h"}, "help"},
      {{"-help"}, "help"},
      {{"--h"}, "help"},
      {{"--help"}, "help"},
      {{"-help=no"}, "help"},
      {{"-header=false", "-dest", "x", "-h"}, "help"},
      {{"-h", "-quiet"}, "help"},
      // An earlier rejection wins; a string option swallows the word.
      {{"-header=yes", "-help"}, "rejected: invalid boolean value \"yes\" for -header: parse error"},
      {{"-quiet", "--help"}, "rejected: flag provided but not defined: -quiet"},
      {{"-dest", "-help"}, options("-help", "", true, false)},
  });
}

TEST(ParseOptionsTest, BooleanWithoutValueNeverTakesTheNextArgument) {
  // In {"-header", "false"} the option sets the header on, and "false" is then a bare word that
  // ends parsing, so a "-version" behind it is not read either. Turning a boolean off takes the
  // form with an equals sign.
  expectOutcomes({
      {{"-print-version"}, options(".", "", true, true)},
      {{"-header", "false"}, kDefaults},
      {{"-header", "false", "-version", "1"}, kDefaults},
      {{"-print-version", "0"}, options(".", "", true, true)},
      {{"-header=false", "-header"}, kDefaults},
  });
}

TEST(ParseOptionsTest, BooleanValueSpellings) {
  for (const std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(describe(parseOptions({"-print-version=" + v})), options(".", "", true, true)) << v;
    // The header is on by default, so it is switched off first; otherwise a spelling that had no
    // effect would pass unnoticed. The print-version check in the loop below does the same the
    // other way round.
    EXPECT_EQ(describe(parseOptions({"-header=0", "--header=" + v})), kDefaults) << v;
  }
  for (const std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(describe(parseOptions({"-header=" + v})), options(".", "", false, false)) << v;
    EXPECT_EQ(describe(parseOptions({"-print-version", "-print-version=" + v})), kDefaults) << v;
  }
}

TEST(ParseOptionsTest, RejectsOtherBooleanValuesWithQuotedValue) {
  // The right-hand strings are raw literals, so they show the escaped text the message must
  // contain: a quote inside the value appears as \" and a tab as a backslash followed by t. Spaces
  // are not trimmed, so " true" is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"yes", R"("yes")"},     {"", R"("")"},         {"no", R"("no")"},
      {"tRUE", R"("tRUE")"},   {"2", R"("2")"},       {" true", R"(" true")"},
      {"FALSE ", R"("FALSE ")"}, {"a\"b", R"("a\"b")"}, {"x\ty", R"("x\ty")"},
  };
  for (const auto& [value, quoted] : cases) {
    EXPECT_EQ(describe(parseOptions({"-header=" + value})),
              "rejected: invalid boolean value " + quoted + " for -header: parse error")
        << value;
  }
  // Typed with two dashes, the option is still named with one in the message.
  EXPECT_EQ(describe(parseOptions({"--print-version=on"})),
            "rejected: invalid boolean value \"on\" for -print-version: parse error");
}

TEST(ParseOptionsTest, StringOptionTakesNextArgumentWhateverItIs) {
  // The next argument is taken unseen, so "--" becomes the directory and does not end parsing, and
  // "---x" is no syntax error. The last row shows that parsing carries on after the value.
  expectOutcomes({
      {{"-dest", "-header"}, options("-header", "", true, false)},
      {{"-dest", "--"}, options("--", "", true, false)},
      {{"-dest", "-"}, options("-", "", true, false)},
      {{"-dest", ""}, options("", "", true, false)},
      {{"-version", "---x", "-header=false"}, options(".", "---x", false, false)},
  });
}

TEST(ParseOptionsTest, LastValueWins) {
  // A later empty value also overrides: "-version=1", "-version", "2", "-version=" ends up the
  // same as giving no version.
  expectOutcomes({
      {{"-dest", "a", "--dest=b"}, options("b", "", true, false)},
      {{"-version=1", "-version", "2", "-version="}, options(".", "", true, false)},
      {{"-header", "-header=0"}, options(".", "", false, false)},
  });
}

TEST(ParseOptionsTest, PinFilesAreStringOptionsThatExcludeEachOther) {
  const std::string bothRejected = "rejected: flags -pin and -write-pin cannot be used together";
  // The conflict is judged once parsing is over, from what was actually set. Thus {"-write-pin",
  // "-pin"} is fine, because "-pin" is the value there, a "-write-pin" after the bare word "now"
  // does not count, and "-print-version=false" does not clash.
  expectOutcomes({
      {{"-pin", "pins.json"}, kDefaults + " pin=[pins.json]"},
      {{"--write-pin=pins.json", "-version", "v1.4.0"}, options(".", "v1.4.0", true, false) + " write-pin=[pins.json]"},
      // Given empty is still given: the run must not quietly go unpinned.
      {{"-pin="}, kDefaults + " pin=[]"},
      {{"-pin", "a", "-pin=b"}, kDefaults + " pin=[b]"},
      {{"-pin"}, "rejected: flag needs an argument: -pin"},
      {{"-write-pin", "-pin"}, kDefaults + " write-pin=[-pin]"},
      {{"-pin=a", "-write-pin=b"}, bothRejected},
      {{"-write-pin=", "-pin="}, bothRejected},
      {{"-pin=a", "now", "-write-pin=b"}, kDefaults + " pin=[a]"},
      // Help and earlier rejections are reached first, as the parser goes left to right.
      {{"-pin=a", "-write-pin=b", "-h"}, "help"},
      {{"-pin=a", "-quiet", "-write-pin=b"}, "rejected: flag provided but not defined: -quiet"},
      {{"-pin=a", "-write-pin"}, "rejected: flag needs an argument: -write-pin"},
      {{"-write-pin=a", "-print-version"}, "rejected: flags -print-version and -write-pin cannot be used together"},
      {{"-write-pin=a", "-print-version=false"}, options(".", "", true, false) + " write-pin=[a]"},
  });
}

TEST(UsageTextTest, ListsOptionsInByteOrderWithDefaults) {
  // Adjacent literals join without a line break, so the long descriptions of -print-version and
  // -write-pin each stay on one output line. Booleans show no type word, and a default is printed
  // only for -dest and -header.
  const std::string expected =
      "Usage of ./bin/corvath download:\n"
      "  -dest string\n"
      "    \tdirectory to download the library into (default \".\")\n"
      "  -header\n"
      "    \talso download the C header (.h) next to the library (default true)\n"
      "  -pin string\n"
      "    \tpin file to install from: its release, and only bytes with the SHA-256 and size it records\n"
      "  -print-version\n"
      "    \tprint the version that would be downloaded (resolving latest if --version is empty) and "
      "exit, without downloading\n"
      "  -version string\n"
      "    \trelease version to download (e.g. 1.2.0); if empty, the latest release is used\n"
      "  -write-pin string\n"
      "    \twrite a pin file with the SHA-256 and size of every platform's artifacts of the release "
      "(--version, else the latest) and exit, without installing\n";
  EXPECT_EQ(usageText("./bin/corvath download"), expected);
}

TEST(TruthyTest, JudgesTheWholeValue) {
  // False are the empty string, "0", and "f" or "false" in any letter case; the other values
  // listed are true, including "no" and "off". This is looser than the boolean options, which
  // reject such words. Nothing is trimmed, so "0 " is true. The long s is the UTF-8 pair C5 BF,
  // and "fal\xC5" holds just its first byte, which must not be taken for an s.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"1", true},        {"t", true},       {"T", true},
      {"TRUE", true},     {"true", true},    {"True", true},
      {"0", false},       {"f", false},      {"F", false},
      {"FALSE", false},   {"false", false},  {"False", false},
      {"fALSE", false},   {"FaLsE", false},
      {"fal\u017Fe", false},  // long s folds onto s
      {"FAL\u017FE", false},
      {"FALSE ", true},   {" 0", true},      {"0 ", true},
      {"no", true},       {"off", true},     {"2", true},     {"yes", true},
      {"00", true},       {"fals", true},    {"falsee", true},
      {"\uFF26\uFF21\uFF2C\uFF33\uFF25", true},  // full-width letters do not fold
      {"fal\xC5", true},                         // cut-off UTF-8 sequence
      {"fal\u212Ae", true},                      // Kelvin sign folds onto k, not s
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(truthy(value), expected) << '"' << value << '"';
}

}  // namespace
}  // namespace corvath
