/*
 * Reads, writes and checks pin files, the JSON documents that tie a release version to the hash
 * and size of its artifacts. Reading runs from readPinFile through parsePinFile to parseJson,
 * which guards the syntax, and then to readDocument and readArtifact, which check the structure
 * and normalise values. These inner steps return bare reasons, and parsePinFile puts the file's
 * name in front of them once. The checks at the end rely on that normal form: lower-case hashes
 * and a version with a leading "v".
 */
#include "pin_file.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <set>

#include "digest.hpp"
#include "json_error.hpp"
#include "log.hpp"
#include "release.hpp"

namespace corvath {

namespace {

using nlohmann::json;

// A SHA-256 is 32 bytes, at two digits each.
constexpr size_t kSha256HexDigits = 64;

// A JSON string literal of the text, UTF-8 kept as it is.
std::string jsonString(std::string_view text) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw, and this
  // function also builds error messages.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The value as the file wrote it, for a message; long values are cut.
std::string shown(const json& value) {
  // An indent of -1 keeps the value on one line, so that the error stays a single line even for a
  // nested object.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  constexpr size_t kLimit = 80;
  if (text.size() > kLimit) text = text.substr(0, kLimit) + "...";
  return text;
}

// The hash in lower case, or nothing when it is not 64 hexadecimal digits.
std::optional<std::string> normalizedSha256(std::string_view text) {
  if (text.size() != kSha256HexDigits) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    // Lowering comes before the check, so the check needs only the lower-case range: "AB" passes
    // as "ab", while "G" is left alone and refused.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return lower;
}

// Members other than the named ones are refused: a file under review must say nothing the tool
// would silently pass over.
Status onlyMembers(const json& object, std::initializer_list<std::string_view> names, const std::string& where) {
  // The `where` text is put in front of the reason; it is empty for the top-level object and names
  // the artifact for an entry.
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view name : names) known = known || key == name;
    if (!known) return Error(where + "unknown member " + jsonString(key));
  }
  return {};
}

Result<PinnedArtifact> readArtifact(const std::string& name, const json& entry) {
  const std::string where = "artifact " + jsonString(name) + ": ";
  if (!entry.is_object()) return Error(where + "is not an object");
  if (Status members = onlyMembers(entry, {"sha256", "size"}, where); !members) return members.error();
  PinnedArtifact pinned;
  auto sha256 = entry.find("sha256");
  if (sha256 == entry.end()) return Error(where + "no sha256");
  std::optional<std::string> hash;
  // The hash stays empty both for a value that is not a string and for a malformed one, so one
  // message below covers the two cases. The type test must come first, since get_ref throws on
  // another type.
  if (sha256->is_string()) hash = normalizedSha256(sha256->get_ref<const std::string&>());
  if (!hash) return Error(where + "sha256 " + shown(*sha256) + " is not 64 hexadecimal digits");
  pinned.sha256 = *hash;
  auto size = entry.find("size");
  if (size == entry.end()) return Error(where + "no size");
  // The parser stores an integer without a minus sign as unsigned, so a signed one here was
  // written with a minus, such as -5.
  if (size->is_number_integer() && !size->is_number_unsigned()) {
    return Error(where + "size " + shown(*size) + " is negative");
  }
  // This catches strings, fractions such as 1.5, and integers above the 64-bit range, which the
  // parser turns into floating point.
  if (!size->is_number_unsigned()) {
    return Error(where + "size " + shown(*size) + " is not an integer from 0 to 18446744073709551615");
  }
  pinned.size = size->get<std::uint64_t>();
  return pinned;
}

Result<PinFile> readDocument(const json& document) {
  if (!document.is_object()) return Error("the document is not an object");
  if (Status members = onlyMembers(document, {"artifacts", "version"}, ""); !members) return members.error();
  PinFile pin;
  auto version = document.find("version");
  if (version == document.end()) return Error("no version");
  if (!version->is_string()) return Error("version " + shown(*version) + " is not a string");
  // The file may leave out the "v"; from here on the pin holds the normalised form.
  Result<std::string> normalized = pinVersionOf(version->get_ref<const std::string&>());
  if (!normalized) return normalized.error();
  pin.version = *normalized;
  auto artifacts = document.find("artifacts");
  if (artifacts == document.end()) return Error("no artifacts");
  if (!artifacts->is_object()) return Error("artifacts is not an object");
  for (const auto& [name, entry] : artifacts->items()) {
    Result<PinnedArtifact> pinned = readArtifact(name, entry);
    if (!pinned) return pinned.error();
    // emplace would keep the first of two equal names, but a JSON object holds each key once and
    // parseJson has already refused repeats.
    pin.artifacts.emplace(name, *pinned);
  }
  return pin;
}

// Parses JSON, refusing a member named twice in one object: the reader would keep the last,
// while a reviewer may read the first.
Result<json> parseJson(std::string_view bytes) {
  // The reader takes a NUL byte for the end of the text and would ignore whatever follows it.
  if (size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    return Error("not valid JSON: a NUL byte at offset " + std::to_string(nul));
  }
  // A stack with one set of keys for each object still open, innermost last. The same name in
  // different objects is thus allowed: {"a":{"b":1},"b":2} passes, while {"a":1,"a":2} fails at
  // the second insert.
  std::vector<std::set<std::string>> objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) objects.emplace_back();
    if (event == json::parse_event_t::object_end) objects.pop_back();
    if (event == json::parse_event_t::key && !objects.back().insert(parsed.get<std::string>()).second &&
        !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    // Returning true keeps the parsed value in the document; false would discard it.
    return true;
  };
  try {
    json document = json::parse(bytes, callback);
    // Looked at only after the parse has succeeded, so a syntax error is reported ahead of a
    // repeated member.
    if (duplicate) return Error("member " + jsonString(*duplicate) + " appears twice in one object");
    return document;
  } catch (const json::exception& ex) {
    return Error("not valid JSON: " + jsonErrorText(ex));
  }
}

}  // namespace

Result<std::string> pinVersionOf(std::string_view version) {
  const std::string bare = withoutLeadingV(version);
  if (bare.empty()) return Error("version " + jsonString(version) + " is empty");
  // The version names a folder of the store: it must be one path element.
  bool oneElement = bare != "." && bare != "..";
  for (char c : bare) {
    // Without the cast, bytes from 0x80 up could be negative and fail the comparison with 0x20;
    // with it, non-ASCII UTF-8 is accepted.
    auto byte = static_cast<unsigned char>(c);
    oneElement = oneElement && byte > 0x20 && byte != 0x7F && c != '/' && c != '\\';
  }
  if (!oneElement) {
    return Error("version " + jsonString(version) + " is not one folder name (no spaces, slashes or control characters)");
  }
  return "v" + bare;
}

Result<PinFile> parsePinFile(std::string_view source, std::string_view bytes) {
  const std::string prefix = "pin file " + quote(source);
  Result<json> document = parseJson(bytes);
  if (!document) return Error(prefix + ": " + document.error().message());
  Result<PinFile> pin = readDocument(*document);
  if (!pin) return Error(prefix + ": " + pin.error().message());
  return pin;
}

Result<PinFile> readPinFile(const std::string& path) {
  // Far more than a pin of every platform's artifacts takes.
  constexpr size_t kLimit = size_t{1} << 20;
  std::string bytes;
  bool tooLarge = false;
  // The callback returns nothing, so it cannot stop the read. Instead, the first piece that would
  // pass the limit sets the flag, and nothing is appended after that, which keeps the buffer
  // within kLimit.
  Status read = readWhole(path, [&](std::span<const uint8_t> piece) {
    if (bytes.size() + piece.size() > kLimit) tooLarge = true;
    if (!tooLarge) bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  const std::string where = "pin file " + quote(path) + ": ";
  // A failed read is reported first, because the bytes gathered so far may be incomplete.
  if (!read) return Error(where + "cannot be read: " + read.error().message());
  if (tooLarge) return Error(where + "larger than " + std::to_string(kLimit) + " bytes");
  return parsePinFile(path, bytes);
}

// Version and hashes are written as held, without normalising, so a pin built in memory should
// already use the forms that parsing produces if it is to read back equal.
std::string serializePinFile(const PinFile& pin) {
  std::string text = "{\n  \"artifacts\": {";
  const char* separator = "\n";
  for (const auto& [name, pinned] : pin.artifacts) {
    text += separator;
    text += "    " + jsonString(name) + ": { \"sha256\": " + jsonString(pinned.sha256) +
            ", \"size\": " + std::to_string(pinned.size) + " }";
    // The separator goes before an entry, so the first gets a plain line break, later ones a comma
    // as well, and no comma trails the last.
    separator = ",\n";
  }
  // With no artifacts the braces close at once, giving "artifacts": {}.
  if (!pin.artifacts.empty()) text += "\n  ";
  text += "},\n  \"version\": " + jsonString(pin.version) + "\n}\n";
  return text;
}

Result<PinnedArtifact> pinnedArtifact(const PinFile& pin, std::string_view source, std::string_view name) {
  auto found = pin.artifacts.find(std::string(name));
  if (found == pin.artifacts.end()) {
    return Error("pin file " + quote(source) + ": " + std::string(name) + " is not pinned");
  }
  return found->second;
}

bool versionMatchesPin(const PinFile& pin, std::string_view version) {
  // Both sides lose their leading "v" before comparing, so "1.4.0" and "v1.4.0" name the same pin.
  return version.empty() || withoutLeadingV(version) == withoutLeadingV(pin.version);
}

Status verifyAgainstPin(std::string_view name, const PinnedArtifact& pinned, std::string_view sha256,
                        std::uint64_t size) {
  const std::string artifact(name);
  // A plain text comparison: the caller must supply the digest in lower case, as the pin holds it.
  // When hash and size both differ, only the hash is reported.
  if (sha256 != pinned.sha256) {
    return Error(artifact + ": SHA-256 " + std::string(sha256) + " does not match the pin " + pinned.sha256);
  }
  if (size != pinned.size) {
    return Error(artifact + ": size " + std::to_string(size) + " does not match the pin " +
                 std::to_string(pinned.size));
  }
  return {};
}

// Three systems by three architectures with two names each give 18 entries, grouped by system.
std::vector<std::string> pinnedPlatformArtifactNames() {
  constexpr std::array<const char*, 3> kSystems{"linux", "darwin", "windows"};
  constexpr std::array<const char*, 3> kArchitectures{"386", "amd64", "arm64"};
  std::vector<std::string> names;
  for (const char* os : kSystems) {
    for (const char* arch : kArchitectures) {
      // These systems all have a library extension, so the names are always made.
      Result<ArtifactNames> platform = artifactNamesFor(os, arch);
      if (!platform) continue;
      names.push_back(platform->library);
      names.push_back(platform->header);
    }
  }
  return names;
}

}  // namespace corvath
