/*
 * Parses a command line against a table of option definitions and formats that table as help text.
 * parseOptions() stores each option under its main name, even when given by alias, so the
 * GivenOptions lookups must use main names.
 */
#include "options.h"

#include <algorithm>

namespace korva {

bool GivenOptions::has(const std::string& name) const {
  return std::any_of(values.begin(), values.end(),
                     [&name](const auto& given) { return given.first == name; });
}

// The last occurrence wins. An absent option and an empty value both give an empty string; has()
// tells them apart.
std::string GivenOptions::value(const std::string& name) const {
  std::string found;
  for (const auto& [given, text] : values) {
    if (given == name) found = text;
  }
  return found;
}

std::vector<std::string> GivenOptions::all(const std::string& name) const {
  std::vector<std::string> found;
  for (const auto& [given, text] : values) {
    if (given == name) found.push_back(text);
  }
  return found;
}

// On failure, given keeps what was parsed before the error.
bool parseOptions(GivenOptions* given, std::string* error, int argc, const char* const* argv,
                  const OptionDefinition* definitions, size_t n) {
  *given = GivenOptions();
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is positional, as is everything after "--".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      given->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Only long options split at the first "=": "--size=3=4" gives "--size" and "3=4". Otherwise
    // npos makes substr() take the whole argument.
    const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    const OptionDefinition* option =
        std::find_if(definitions, definitions + n, [&name](const OptionDefinition& s) {
          return name == s.name || (s.alias != nullptr && name == s.alias);
        });
    if (option == definitions + n) {
      *error = "unknown option " + name;
      return false;
    }
    if (!option->repeatable && given->has(option->name)) {
      *error = "option " + std::string(option->name) + " given twice";
      return false;
    }
    const bool takesValue = option->argument[0] != '\0';
    std::string value;
    if (equals != std::string::npos) {
      if (!takesValue) {
        *error = "option " + name + " takes no value";
        return false;
      }
      value = arg.substr(equals + 1);
    } else if (takesValue) {
      if (i + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken as it stands, even if it begins with "-".
      value = argv[++i];
    }
    given->values.emplace_back(option->name, value);
  }
  return true;
}

std::string optionsHelp(const OptionDefinition* definitions, size_t n, size_t column) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    std::string left = std::string("  ") + definitions[i].name;
    if (definitions[i].alias != nullptr) left += ", " + std::string(definitions[i].alias);
    if (definitions[i].argument[0] != '\0') left += std::string(" ") + definitions[i].argument;
    // Pads to the column but never cuts: with column 20, a left part of 25 characters grows to 26,
    // keeping one space before the help.
    left.resize(std::max(column, left.size() + 1), ' ');
    text += left + definitions[i].help + '\n';
  }
  return text;
}

}  // namespace korva
