// korva-seqgen: writes a synthetic sequence with exact ground truth in the VOT layout.
// Exit status: 0 written, 1 the sequence could not be written, 2 bad options.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "options.h"
#include "synthetic.h"

namespace {

// parseOptions and usage both work from this table, and apply looks the options up by the same
// spelling. An empty argument marks a flag. The defaults in parentheses are only text; the values
// come from korva::SequenceOptions.
const korva::OptionDefinition OPTIONS[] = {
    {"--out", "DIR", "folder to write (required)"},
    {"--preset", "NAME", "start from a preset; the other options then change it"},
    {"--seed", "N", "background and noise seed (1)"},
    {"--frames", "N", "number of frames (60)"},
    {"--size", "WxH", "image size (640x480)"},
    {"--target", "N", "card width in pixels, its height is 3/4 of it (120)"},
    {"--motion", "LIST", "translate,rotate,scale or none (translate)"},
    {"--speed", "X", "multiplies the speeds (1: 1.5 px, 0.5 deg, 0.005 log-scale a frame)"},
    {"--direction", "DEG", "translation direction, 0 rightwards, 90 downwards (30)"},
    {"--noise", "X", "Gaussian noise, grey levels (0)"},
    {"--blur", "X", "Gaussian blur, pixels (0)"},
    {"--illumination", "X", "deepest relative dimming, 0 to 0.9 (0)"},
    {"--occlusion", "", "a bar passes over the target during the middle third"},
    {"--leave", "", "the target leaves the image instead of turning back"},
    {"--quality", "Q", "JPEG quality, 1 to 100 (95)"},
    {"--help", "", "this text, on standard output", false, "-h"},
};

std::string usage() {
  constexpr std::size_t column = 20;  // where the help texts start
  std::string text = "usage: korva-seqgen --out DIR [options]\n" +
                     korva::optionsHelp(OPTIONS, std::size(OPTIONS), column);
  text += "presets (--preset NAME):\n";
  for (unsigned int i = 0; i < korva::sequencePresetCount; ++i) {
    std::string left = std::string("  ") + korva::SEQUENCE_PRESETS[i].name;
    // Pads the name to the help column, or to one space beyond a longer name, so that a
    // description never touches it.
    left.resize(std::max(column, left.size() + 1), ' ');
    text += left + korva::SEQUENCE_PRESETS[i].description + '\n';
  }
  return text;
}

bool toDouble(double& out, const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // The whole text must be a number, and "inf" and "nan", which strtod accepts, are refused. `out`
  // may already be overwritten by then.
  return errno == 0 && *end == '\0' && std::isfinite(out);
}

// A decimal count without sign that fits in Count.
template <typename Count>
bool toCount(Count& out, const std::string& text) {
  // strtoull itself would skip leading spaces and accept a sign, turning "-1" into a huge value,
  // so the first character has to be a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Compared before narrowing: with a 32-bit Count, 4294967296 is refused instead of becoming 0.
  // `out` changes only on success.
  if (errno != 0 || *end != '\0' || v > std::numeric_limits<Count>::max()) return false;
  out = static_cast<Count>(v);
  return true;
}

bool setMotion(korva::SequenceOptions& o, const std::string& list) {
  // Cleared first, so the list replaces the motion of a preset instead of adding to it: "rotate"
  // alone turns translation off.
  o.translate = o.rotate = o.scale = false;
  if (list == "none") return true;
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item == "translate") {
      o.translate = true;
    } else if (item == "rotate") {
      o.rotate = true;
    } else if (item == "scale") {
      o.scale = true;
    } else {
      // Also reached by an empty item, as in "rotate,,scale", and by "none" next to other items.
      return false;
    }
  }
  // getline yields no item for an empty list or after a final comma, so both are refused here.
  return !list.empty() && list.back() != ',';
}

// Turns the collected options into sequence options: the preset first, then the others in a fixed
// order, so the command line's order does not matter. Ranges are checked by isValid.
bool apply(korva::SequenceOptions& o, const korva::GivenOptions& given, std::string& error) {
  const auto has = [&given](const char* name) { return given.has(name); };
  // No entry of OPTIONS is repeatable, so each name occurs once. at() throws for an absent name,
  // so each lookup, also the one in `bad`, has to follow a has() test.
  const std::map<std::string, std::string> values(given.values.begin(), given.values.end());
  const auto bad = [&error, &values](const char* name) {
    error = std::string("invalid value for ") + name + ": " + values.at(name);
    return false;
  };
  if (!given.positional.empty()) {
    error = "unexpected argument " + given.positional.front();
    return false;
  }
  if (!has("--out")) {
    error = "option --out is required";
    return false;
  }
  // Comes before the other options because they are meant to change what the preset set.
  if (has("--preset") && !korva::applyPreset(o, values.at("--preset"))) return bad("--preset");
  if (has("--seed") && !toCount(o.seed, values.at("--seed"))) return bad("--seed");
  if (has("--frames") && !toCount(o.frames, values.at("--frames"))) return bad("--frames");
  if (has("--size")) {
    const std::string& size = values.at("--size");
    const std::size_t x = size.find('x');
    // "640x480" splits at the first x into 640 and 480. In "640x480x3" the rest, "480x3", is not a
    // count and is refused.
    if (x == std::string::npos || !toCount(o.width, size.substr(0, x)) ||
        !toCount(o.height, size.substr(x + 1))) {
      return bad("--size");
    }
  }
  if (has("--target") && !toCount(o.targetSize, values.at("--target"))) return bad("--target");
  if (has("--motion") && !setMotion(o, values.at("--motion"))) return bad("--motion");
  // Options that only store a number share one loop through pointers to their fields.
  const std::pair<const char*, double*> numbers[] = {{"--direction", &o.direction},
                                                     {"--noise", &o.noise},
                                                     {"--blur", &o.blur},
                                                     {"--illumination", &o.illumination}};
  for (const auto& [name, field] : numbers) {
    if (has(name) && !toDouble(*field, values.at(name))) return bad(name);
  }
  if (has("--speed")) {
    double factor = 0;
    if (!toDouble(factor, values.at("--speed")) || factor < 0) return bad("--speed");
    // Scales the speeds already in `o`, so 2 turns 1.5 pixels a frame into 3, and a preset's
    // speeds are scaled likewise. A factor of 0 is allowed.
    o.translationSpeed *= factor;
    o.rotationSpeed *= factor;
    o.scaleSpeed *= factor;
  }
  // Flags can only switch on; one set by a preset cannot be switched off from the command line.
  if (has("--occlusion")) o.occlusion = true;
  if (has("--leave")) o.leave = true;
  if (has("--quality") && !toCount(o.jpegQuality, values.at("--quality"))) return bad("--quality");
  return true;
}

int badOptions(const std::string& why) {
  // The reason and the usage go to standard error, keeping standard output for the requested help
  // and the success line.
  std::cerr << "korva-seqgen: " << why << '\n' << usage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korva::GivenOptions given;
  std::string error;
  if (!korva::parseOptions(&given, &error, argc, argv, OPTIONS, std::size(OPTIONS))) {
    return badOptions(error);
  }
  // Answered before apply, which would demand --out. An unknown option beside --help still ends as
  // an error, since parsing comes first.
  if (given.has("--help")) {
    std::cout << usage();
    return 0;
  }
  korva::SequenceOptions options;
  // isValid runs only after apply has succeeded, so it judges the final combination of preset and
  // options. Either one leaves its reason in `error`.
  if (!apply(options, given, error) || !options.isValid(&error)) return badOptions(error);
  const std::string out = given.value("--out");
  // From here a failure concerns the writing, not the options, so it returns 1 and prints no
  // usage.
  if (!korva::writeSequence(out, options, &error)) {
    std::cerr << "korva-seqgen: " << error << '\n';
    return 1;
  }
  std::cout << "korva-seqgen: wrote " << options.frames << " frames of " << options.width << 'x'
            << options.height << " (seed " << options.seed << ") to " << out << '\n';
  return 0;
}
