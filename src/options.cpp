/*
 * Turns the command-line arguments into an Options value, a help request or a rejection message,
 * and builds the usage text from the same option table. parseOptions goes through the arguments in
 * order, looks each name up in the table and stores the value through the assign overload for the
 * option's kind. A new option therefore needs a table entry and a line in the matching assign;
 * without that line its value is accepted and then dropped. An option given twice keeps its last
 * value.
 */
#include "options.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "log.hpp"
#include "unicode_fold.hpp"

namespace corvath {

namespace {

// The kind decides whether the next argument is consumed: "-dest out" takes "out", while "-header
// false" sets header to true and then ends the options at the bare word "false".
enum class OptionKind { String, Boolean };

struct OptionDefinition {
  std::string_view name;
  OptionKind kind;
  std::string_view defaultText;  // as shown in the usage text; empty for none
  std::string_view help;
};

// In byte order of the names, the order of the usage text.
constexpr std::array<OptionDefinition, 6> kOptions{{
    {"dest", OptionKind::String, ".", "directory to download the library into"},
    {"header", OptionKind::Boolean, "true", "also download the C header (.h) next to the library"},
    {"pin", OptionKind::String, "",
     "pin file to install from: its release, and only bytes with the SHA-256 and size it records"},
    {"print-version", OptionKind::Boolean, "",
     "print the version that would be downloaded (resolving latest if --version is empty) and exit, "
     "without downloading"},
    {"version", OptionKind::String, "",
     "release version to download (e.g. 1.2.0); if empty, the latest release is used"},
    {"write-pin", OptionKind::String, "",
     "write a pin file with the SHA-256 and size of every platform's artifacts of the release (--version, "
     "else the latest) and exit, without installing"},
}};

const OptionDefinition* findOption(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Matches these exact spellings; "tRUE" gives nullopt, which parseOptions rejects and truthy
// settles by its own rule.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Pass a std::string here: a bare string literal would convert to bool and select the overload
// below.
void assign(Options& options, std::string_view name, const std::string& value) {
  if (name == "dest") options.dest = value;
  if (name == "version") options.version = value;
  if (name == "pin") options.pin = value;
  if (name == "write-pin") options.writePin = value;
}

void assign(Options& options, std::string_view name, bool value) {
  if (name == "header") options.header = value;
  if (name == "print-version") options.printVersion = value;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a bare word or a lone "-" ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" is consumed and ends the options
    std::string text = arg.substr(dashes);
    if (text.empty() || text[0] == '-' || text[0] == '=') {
      return Rejected{"bad flag syntax: " + arg};
    }
    std::string name = text;
    std::optional<std::string> value;
    // Only the first "=" splits, so "-dest=a=b" yields the value "a=b", and "-dest=" yields a
    // value that is present but empty.
    if (size_t eq = text.find('=', 1); eq != std::string::npos) {
      name = text.substr(0, eq);
      value = text.substr(eq + 1);
    }
    const OptionDefinition* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") return HelpRequested{};
      return Rejected{"flag provided but not defined: -" + name};
    }
    if (option->kind == OptionKind::Boolean) {
      if (!value) {
        assign(options, name, true);
        continue;
      }
      std::optional<bool> parsed = parseBool(*value);
      if (!parsed) {
        return Rejected{"invalid boolean value " + quote(*value) + " for -" + name + ": parse error"};
      }
      assign(options, name, *parsed);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Rejected{"flag needs an argument: -" + name};
      // The next argument is taken whatever it looks like: "-dest -header" sets dest to "-header".
      value = args[++i];
    }
    assign(options, name, *value);
  }
  // Checked after the loop so that the order of the two options does not matter. Presence counts,
  // not content, so an empty "-pin=" conflicts too.
  if (options.pin && options.writePin) return Rejected{"flags -pin and -write-pin cannot be used together"};
  // Printing the version installs nothing and writes nothing: the pin would go unwritten.
  if (options.printVersion && options.writePin) {
    return Rejected{"flags -print-version and -write-pin cannot be used together"};
  }
  return options;
}

std::string usageText(const std::string& programName) {
  std::string text = "Usage of " + programName + ":\n";
  for (const auto& option : kOptions) {
    text += "  -";
    text += option.name;
    if (option.kind == OptionKind::String) text += " string";
    text += "\n    \t";
    text += option.help;
    if (!option.defaultText.empty()) {
      text += " (default ";
      text += option.kind == OptionKind::String ? quote(option.defaultText) : std::string(option.defaultText);
      text += ")";
    }
    text += "\n";
  }
  return text;
}

bool truthy(const std::string& value) {
  if (value.empty()) return false;
  if (std::optional<bool> parsed = parseBool(value)) return *parsed;
  // Text that is no known boolean counts as set, unless it is some other casing of "false": "no"
  // gives true, "fALSE" gives false.
  return !equalFold(value, "false");
}

}  // namespace corvath
