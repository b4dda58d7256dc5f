#pragma once

// One table-driven command-line parser for the tools: each program lists its options (name,
// argument, help) and reads what was given from the result.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace korva {

struct OptionDefinition {
  const char* name;      // "--out", or "-j" for a short one
  const char* argument;  // its value's placeholder ("DIR"); empty for a flag
  const char* help;
  bool repeatable = false;
  const char* alias = nullptr;  // another spelling ("-h" for "--help")
};

// The options given, in the order given, under their defined names, and the other arguments.
struct GivenOptions {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> positional;

  bool has(const std::string& name) const;
  // The value of an option given once (the last one given); empty when absent.
  std::string value(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
};

// Parses argv[1..argc-1] against definitions[0..n-1]: "--name value", "--name=value", flags without
// a value, "--" ending the options; an argument that does not start with '-' (or is "-") is
// positional. False with a one-line reason for an unknown option, one given twice that is not
// repeatable, a missing value, or a value given to a flag.
bool parseOptions(GivenOptions* given, std::string* error, int argc, const char* const* argv,
                  const OptionDefinition* definitions, size_t n);

// The help lines of definitions[0..n-1]: "  --name ARG" padded to `column`, then the help text.
std::string optionsHelp(const OptionDefinition* definitions, size_t n, size_t column = 22);

}  // namespace korva
