// Feeds arbitrary bytes to the latest.json reader and compares its verdict with a reference
// built on nlohmann_json's SAX parser, which applies the same document rules to its events.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release.hpp"

namespace {

[[noreturn]] void failure(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz_latest_json: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

// Unicode simple case folding of a member name against an ASCII word, done on decoded code
// points: only the long s (U+017F) and the Kelvin sign (U+212A) fold onto ASCII letters.
bool foldsTo(std::string_view utf8, std::string_view word) {
  std::u32string points;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    }
    i += len;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x17F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    points.push_back(cp);
  }
  if (points.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (points[i] != static_cast<char32_t>(word[i])) return false;
  }
  return true;
}

// The document rules over SAX events: the outcome the reader must reach.
class Reference : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool syntaxOk = true;
  bool surrogateError = false;  // the reader decodes lone surrogate escapes; nlohmann refuses them
  bool numberOverflow = false;  // nlohmann stops at a number beyond a double; the reader goes on
  bool typeError = false;
  std::optional<std::string> version;

  bool null() override { return true; }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (role() == Role::Version) {
      version = value;
      return true;
    }
    return scalar();
  }
  bool start_object(std::size_t) override {
    Role r = role();
    Kind next = r == Role::TopLevel ? Kind::Top : r == Role::Release ? Kind::Release : Kind::Other;
    if (r == Role::Version) typeError = true;
    frames_.push_back({next, true, {}});
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (role() != Role::Ignored) typeError = true;
    frames_.push_back({Kind::Other, false, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    frames_.back().key = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxOk = false;
    surrogateError = std::string_view(e.what()).find("surrogate") != std::string_view::npos;
    numberOverflow = e.id == 406;  // out_of_range: a number beyond a double
    return false;
  }

 private:
  enum class Kind { Top, Release, Other };
  enum class Role { TopLevel, Release, Version, Ignored };
  struct Frame {
    Kind kind;
    bool isObject;
    std::string key;
  };
  std::vector<Frame> frames_;

  Role role() const {
    if (frames_.empty()) return Role::TopLevel;
    const Frame& f = frames_.back();
    if (!f.isObject) return Role::Ignored;
    if (f.kind == Kind::Top && foldsTo(f.key, "release")) return Role::Release;
    if (f.kind == Kind::Release && foldsTo(f.key, "version")) return Role::Version;
    return Role::Ignored;
  }
  bool scalar() {
    if (role() != Role::Ignored) typeError = true;
    return true;
  }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const auto read = corvath::readLatestJson(doc);
  if (!read && read.error().message().empty()) failure("rejection without a message", doc);

  // A byte-order mark is not white space; nlohmann would skip it, so the reference is not asked.
  if (doc.starts_with("\xEF\xBB\xBF")) {
    if (read) failure("accepted a document that begins with a byte-order mark", doc);
    return 0;
  }

  // A raw NUL is never valid JSON; nlohmann would take it for the end of the text.
  if (doc.find('\0') != std::string_view::npos) {
    if (read) failure("accepted a document that holds a NUL byte", doc);
    return 0;
  }

  Reference ref;
  nlohmann::json::sax_parse(doc.begin(), doc.end(), &ref);
  if (ref.surrogateError) return 0;
  if (ref.numberOverflow) {
    // Valid JSON whatever the number's value: it may fail the document only by its type.
    if (!read && read.error().message().starts_with("number overflow")) {
      failure("a number beyond a double failed the document", doc);
    }
    return 0;
  }
  if (!ref.syntaxOk || ref.typeError) {
    if (read) failure("accepted a document that the reference rejects", doc);
    return 0;
  }
  if (!read) failure("rejected a document that the reference accepts", doc);
  if (*read != ref.version) failure("read a different version from the reference", doc);

  // White space around an accepted document changes nothing.
  const std::string padded = " \r\n\t" + std::string(doc) + "\n ";
  const auto paddedRead = corvath::readLatestJson(padded);
  if (!paddedRead || *paddedRead != *read) failure("white space around the document changed the result", doc);

  // A byte after the value, or the value cut short by one byte, is no longer a document.
  if (corvath::readLatestJson(std::string(doc) + "x")) failure("accepted a trailing byte", doc);
  std::string_view value = doc;
  while (!value.empty() && isJsonSpace(value.back())) value.remove_suffix(1);
  value.remove_suffix(1);  // an accepted document holds at least "{}" or null
  if (corvath::readLatestJson(value)) failure("accepted a truncated document", doc);
  return 0;
}
