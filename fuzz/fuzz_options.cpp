// Splits the input at NUL bytes into an argument vector (program name first) and checks the
// option parser against a model of the command-line rules; also checks the usage text, the
// %q quoting used in messages, and the environment switch test on the raw input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log.hpp"
#include "options.hpp"

namespace {

// Aborts so that the fuzzing engine records the current input as a crash. The detail is printed
// with an explicit length because a string_view need not end in a NUL.
[[noreturn]] void failure(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_options: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Decodes one UTF-8 character strictly; an invalid sequence yields nullopt and length 1.
std::optional<char32_t> decodeUtf8(std::string_view s, size_t& len) {
  // The caller must pass a non-empty view, since the first byte is read unchecked; both callers
  // loop only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n = 0;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, and leads above
  // F4 because they would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Rejects overlong forms: E0 80 AF has n = 3 but decodes to 0x2F, below 0x800. Surrogates and
  // values past U+10FFFF fail in the same test.
  const char32_t minimum = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // Only success moves len beyond 1, so every failure above still reports length 1.
  len = n;
  return cp;
}

// Splits the code point into six-bit groups from the top: U+20AC gives 0xE0 | 2, 0x80 | 2 and 0x80
// | 0x2C, which is E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses the quoting: nullopt when `q` is not a well-formed quoted string.
std::optional<std::string> unquote(std::string_view q) {
  // The size test comes first because a lone quote character is both front and back, yet is not a
  // quoted string.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const char c = q[0];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      q.remove_prefix(1);
      continue;
    }
    // A lone backslash at the end means that the closing quote was itself escaped, as in "a\".
    if (q.size() < 2) return std::nullopt;
    const char e = q[1];
    q.remove_prefix(2);
    // The two strings are parallel: the escape letter's index in the first picks the byte in the
    // second, so n at index 5 gives a newline.
    const std::string_view simple = "\"\\abfnrtv";
    const std::string_view meant = "\"\\\a\b\f\n\r\t\v";
    if (size_t at = simple.find(e); at != std::string_view::npos) {
      out += meant[at];
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || q.size() < digits) return std::nullopt;
    // Eight hex digits are the longest escape, so the value fits in 32 bits.
    unsigned value = 0;
    for (size_t i = 0; i < digits; ++i) {
      const int d = hexValue(q[i]);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
    }
    q.remove_prefix(digits);
    if (e == 'x') {
      out += static_cast<char>(value);
    } else {
      appendUtf8(out, value);
    }
  }
  return out;
}

// Quoted text is printable, valid UTF-8 and reads back as the original bytes.
void checkQuote(std::string_view text) {
  const std::string q = corvath::quote(text);
  for (size_t i = 0; i < q.size();) {
    size_t len = 0;
    const std::optional<char32_t> cp = decodeUtf8(std::string_view(q).substr(i), len);
    if (!cp) failure("quoted text is not valid UTF-8", q);
    if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0)) failure("quoted text holds a control character", q);
    i += len;
  }
  // An empty optional never equals a string, so malformed quoting fails here just as a wrong value
  // does.
  if (unquote(q) != std::string(text)) failure("quoted text does not read back", q);
}

// Whether the value equals "false" under Unicode simple case folding, on decoded characters.
bool foldsToFalse(std::string_view s) {
  std::u32string folded;
  while (!s.empty()) {
    size_t len = 0;
    std::optional<char32_t> cp = decodeUtf8(s, len);
    // A value with an invalid sequence cannot fold to the word, so modelTruthy counts it as true.
    if (!cp) return false;
    if (*cp >= 'A' && *cp <= 'Z') *cp += 'a' - 'A';
    if (*cp == 0x17F) *cp = 's';
    if (*cp == 0x212A) *cp = 'k';
    folded += *cp;
    s.remove_prefix(len);
  }
  return folded == U"false";
}

// The list is needed for "0", "f" and "F", which folding to "false" does not cover; folding adds
// mixed case such as "fAlSe". Everything else that is not empty, such as "no", is true.
bool modelTruthy(const std::string& value) {
  if (value.empty()) return false;
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == off) return false;
  }
  return !foldsToFalse(value);
}

// The command-line rules, argument by argument.
corvath::ParseOutcome model(const std::vector<std::string>& args) {
  corvath::Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not a flag, an empty one included, ends parsing without an error,
    // and whatever follows is ignored.
    if (arg == "-" || !arg.starts_with('-')) break;
    if (arg == "--") break;
    const std::string text = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (text.starts_with('-') || text.starts_with('=')) return corvath::Rejected{"bad flag syntax: " + arg};
    // Only the first equals sign splits, so --pin=a=b gives the value "a=b". With -dest= the value
    // is present but empty, so the next argument is not consumed.
    const size_t eq = text.find('=', 1);
    const std::string name = text.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = text.substr(eq + 1);
    // Help wins over anything later, including the conflict checks after the loop, but an error in
    // an earlier argument has already returned.
    if (name == "h" || name == "help") return corvath::HelpRequested{};
    if (name == "dest" || name == "version" || name == "pin" || name == "write-pin") {
      if (!value) {
        if (i + 1 == args.size()) return corvath::Rejected{"flag needs an argument: -" + name};
        // The next argument is taken whatever it looks like: -dest -h sets dest to "-h". A
        // repeated flag overwrites the earlier value.
        value = args[++i];
      }
      if (name == "dest") options.dest = *value;
      if (name == "version") options.version = *value;
      if (name == "pin") options.pin = *value;
      if (name == "write-pin") options.writePin = *value;
      continue;
    }
    if (name == "header" || name == "print-version") {
      // A boolean flag never consumes the next argument: in "-header false" the flag is on and the
      // word "false" then ends parsing.
      bool on = true;
      if (value) {
        const std::string& v = *value;
        if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
          on = true;
        } else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
          on = false;
        } else {
          return corvath::Rejected{"invalid boolean value " + corvath::quote(v) + " for -" + name + ": parse error"};
        }
      }
      (name == "header" ? options.header : options.printVersion) = on;
      continue;
    }
    return corvath::Rejected{"flag provided but not defined: -" + name};
  }
  // Presence counts, not content, so an empty -pin= still conflicts. With all three flags set,
  // this message comes before the one below.
  if (options.pin && options.writePin) return corvath::Rejected{"flags -pin and -write-pin cannot be used together"};
  if (options.printVersion && options.writePin) {
    return corvath::Rejected{"flags -print-version and -write-pin cannot be used together"};
  }
  return options;
}

// An absent file prints as a bare none, which keeps it apart from an empty name and from a file
// called "none", both of which appear in quotes.
std::string describeFile(const std::optional<std::string>& file) { return file ? corvath::quote(*file) : "none"; }

// Flattening an outcome to text lets one string comparison cover options, help and the exact
// rejection message, and shows both sides on failure.
std::string describe(const corvath::ParseOutcome& outcome) {
  if (const auto* o = std::get_if<corvath::Options>(&outcome)) {
    return "options dest=" + corvath::quote(o->dest) + " version=" + corvath::quote(o->version) +
           " header=" + (o->header ? "true" : "false") + " print-version=" + (o->printVersion ? "true" : "false") +
           " pin=" + describeFile(o->pin) + " write-pin=" + describeFile(o->writePin);
  }
  if (std::holds_alternative<corvath::HelpRequested>(outcome)) return "help";
  return "rejected " + corvath::quote(std::get<corvath::Rejected>(outcome).message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  // Even empty input yields one element, so argv[0] exists and begin() + 1 below is valid. A
  // trailing NUL adds an empty last argument.
  for (size_t start = 0;;) {
    const size_t nul = raw.find('\0', start);
    argv.push_back(raw.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  const std::vector<std::string> args(argv.begin() + 1, argv.end());

  const std::string got = describe(corvath::parseOptions(args));
  const std::string want = describe(model(args));
  if (got != want) failure("parser and model disagree", got + " != " + want);

  // The program name fills the first line only.
  static const std::string kTail = corvath::usageText("x").substr(std::string_view("Usage of x:\n").size());
  if (corvath::usageText(argv[0]) != "Usage of " + argv[0] + ":\n" + kTail) failure("usage text", argv[0]);

  // These two checks take the whole input, NUL bytes included, rather than the split arguments.
  if (corvath::truthy(raw) != modelTruthy(raw)) failure("truthy disagrees with the model", raw);
  checkQuote(raw);
  return 0;
}
