// korva-eval's command line: the options, their checks and the trackers they name (declared in
// driver.h).

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "driver.h"
#include "options.h"
#include "peers.h"

namespace korva {

namespace {

namespace fs = std::filesystem;

// Both limits are enforced in isValid, not during parsing, where parseCount accepts anything up to
// 1000000000.
constexpr unsigned int maxJobs = 256;
constexpr unsigned int maxRepetitions = 100;

// The same table feeds parseOptions and the help text of evalUsage, so a new row is both accepted
// and listed, but it does nothing until applyValues, trackersFrom or parseEvalOptions reads it.
// Defaults quoted in the texts are only words; the values come from a default-constructed
// EvalOptions and must be kept in step by hand.
const OptionDefinition OPTIONS[] = {
    {"--out", "DIR", "output folder (korva-eval-out); one holding other files needs --force"},
    {"--force", "", "replace what --out holds, whatever it is"},
    {"--tracker", "NAME=CMD", "a TraX tracker and its command line, repeatable; 'none': no korva",
     true},
    {"--trackers-ini", "FILE", "the trackers of a VOT workspace's trackers.ini, repeatable", true},
    {"--peers", "LIST", "OpenCV trackers: all, none or a comma list (none)"},
    {"--protocol", "LIST",
     "supervised, realtime, unsupervised, both or all (both: supervised "
     "and unsupervised)"},
    {"--repetitions", "N",
     "runs of each tracker on each sequence, at most; a tracker whose first "
     "3 agree stops there (3)"},
    {"--fps", "F", "realtime: frames per second (20)"},
    {"--grace", "N", "realtime: late answers forgiven after each initialisation (3)"},
    {"--eao-range", "LO:HI", "EAO over sequence lengths LO..HI frames (from the sequences)"},
    {"--socket", "", "talk TraX over a socket on 127.0.0.1, not standard streams"},
    {"--restart", "", "a new tracker process for every initialisation"},
    {"--timeout", "S", "seconds to wait for each answer of a tracker (30)"},
    {"-j", "N", "sequences in parallel, each in its own worker (1)"},
    {"--shard", "I/N", "only shard I of N (1 <= I <= N) of the sequences sorted by name"},
    {"--merge", "", "merge the output folders of shards into --out"},
    {"--overlays", "N", "frames drawn per sequence, with a contact sheet (8; 0: none)"},
    {"--no-plots", "", "no gnuplot plots"},
    {"--quiet", "", "no progress on standard error"},
    {"--version", "", "the version, on standard output"},
    {"--help", "", "this text, on standard output", false, "-h"},
};
// In milliseconds this is 86400000, which still fits the int that applyValues converts to.
constexpr double maxTimeoutSeconds = 86400;
constexpr double maxFps = 1000;

// An accepted name holds no path separator and is neither "." nor "..", so it can serve as a
// single path component. The cast to unsigned char matters because isalnum is undefined for
// negative char values.
bool isValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The items of a comma list, without the spaces around them.
std::vector<std::string> splitList(const std::string& text) {
  // Starting with one empty item means the result is never empty: "" gives one empty item and
  // "a,,b" gives three. Callers have to deal with the empty ones; readTrackersIni skips them,
  // while the protocol and peer lists look them up like any other name.
  std::vector<std::string> items(1);
  for (char c : text) {
    if (c == ',') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  for (std::string& item : items) {
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    // An item of blanks only has no first character to cut from, and substr would throw on npos,
    // so it becomes empty instead.
    item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
  }
  return items;
}

// Accepts plain decimal digits only. The first character is checked because strtoul itself would
// skip leading spaces and take a sign, turning "-1" into a huge number. The upper limit keeps the
// value within a 32-bit unsigned int, and *out is left alone on failure.
bool parseCount(unsigned int* out, const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for a new one.
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > 1000000000ul) return false;
  *out = static_cast<unsigned int>(v);
  return true;
}

// "invalid value for --name: 'text'".
bool invalid(std::string* error, const std::string& name, const std::string& value) {
  *error = "invalid value for " + name + ": '" + value + "'";
  return false;
}

// The comparisons are written as negations so that "nan", which strtod accepts, fails them; "inf"
// fails against the upper limit.
bool parsePositive(double* out, const std::string& text, double most) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v > 0) || !(v <= most)) return false;
  *out = v;
  return true;
}

// "supervised", "realtime", "unsupervised" separated by commas, or "both" or "all".
bool parseProtocols(std::vector<Protocol>* protocols, const std::string& text) {
  // Clearing first makes the option replace the default protocols rather than add to them. The
  // words "both" and "all" count only as the whole text, since inside a list only protocol names
  // are looked up.
  protocols->clear();
  if (text == "both") {
    *protocols = {Protocol::supervised, Protocol::unsupervised};
    return true;
  }
  if (text == "all") {
    protocols->assign(std::begin(ALL_PROTOCOLS), std::end(ALL_PROTOCOLS));
    return true;
  }
  std::vector<Protocol> chosen;
  for (const std::string& name : splitList(text)) {
    const Protocol* p = std::find_if(std::begin(ALL_PROTOCOLS), std::end(ALL_PROTOCOLS),
                                     [&name](Protocol q) { return name == protocolName(q); });
    if (p == std::end(ALL_PROTOCOLS)) return false;
    // A name given twice is kept once, so "realtime,realtime" means the same as "realtime".
    if (std::find(chosen.begin(), chosen.end(), *p) == chosen.end()) chosen.push_back(*p);
  }
  // In the order of the tables, whatever the order given.
  for (Protocol p : ALL_PROTOCOLS) {
    if (std::find(chosen.begin(), chosen.end(), p) != chosen.end()) protocols->push_back(p);
  }
  return !protocols->empty();
}

// The options with a value other than the trackers, into *options.
bool applyValues(EvalOptions* options, std::string* error, const GivenOptions& given) {
  // Pairs each option with the field it fills. Only the number format is checked here; ranges such
  // as 1 to 256 for -j wait for isValid.
  const std::pair<const char*, unsigned int*> counts[] = {{"--repetitions", &options->repetitions},
                                                          {"--grace", &options->realtime.grace},
                                                          {"-j", &options->jobs},
                                                          {"--overlays", &options->overlays}};
  for (const auto& [name, field] : counts) {
    if (given.has(name) && !parseCount(field, given.value(name))) {
      return invalid(error, name, given.value(name));
    }
  }
  if (given.has("--protocol") && !parseProtocols(&options->protocols, given.value("--protocol"))) {
    return invalid(error, "--protocol", given.value("--protocol"));
  }
  double seconds = 0;
  if (given.has("--timeout")) {
    if (!parsePositive(&seconds, given.value("--timeout"), maxTimeoutSeconds)) {
      return invalid(error, "--timeout", given.value("--timeout"));
    }
    // The lower bound matters for tiny values: 0.0004 s rounds to 0 ms, which isValid would
    // refuse, so it becomes 1 ms.
    options->timeoutMs = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
  }
  if (given.has("--fps") && !parsePositive(&options->realtime.fps, given.value("--fps"), maxFps)) {
    return invalid(error, "--fps", given.value("--fps"));
  }
  // Both options are two counts around one separator, so "3/8" sets shardIndex to 3 and shardCount
  // to 8. The cut is at the first separator, and "1/2/3" fails because parseCount refuses the
  // rest, "2/3". How the two numbers relate is left to isValid.
  for (const auto& [name, first, second, separator] :
       {std::tuple{"--shard", &options->shardIndex, &options->shardCount, '/'},
        std::tuple{"--eao-range", &options->eaoLow, &options->eaoHigh, ':'}}) {
    if (!given.has(name)) continue;
    const std::string value = given.value(name);
    const size_t cut = value.find(separator);
    if (cut == std::string::npos || !parseCount(first, value.substr(0, cut)) ||
        !parseCount(second, value.substr(cut + 1))) {
      return invalid(error, name, value);
    }
  }
  return true;
}

// The trackers given: --tracker and --trackers-ini in the order given, then the peers; the
// default tracker (when not empty) when neither --tracker nor --trackers-ini names one.
bool trackersFrom(std::vector<TrackerEntry>* trackers, std::string* error,
                  const GivenOptions& given, const std::string& defaultTracker) {
  trackers->clear();
  bool noDefault = false;
  for (const auto& [name, value] : given.values) {
    if (name == "--tracker") {
      if (value == "none") {
        // "none" only suppresses the default; trackers named by other options are still added.
        noDefault = true;
        continue;
      }
      // Cutting at the first '=' lets the command contain more of them: "a=run --x=1" gives the
      // name "a" and the command "run --x=1". An empty name passes here and is refused by isValid.
      const size_t equals = value.find('=');
      if (equals == std::string::npos) return invalid(error, name, value);
      TrackerEntry entry;
      entry.name = value.substr(0, equals);
      if (!splitCommand(&entry.command, error, value.substr(equals + 1))) return false;
      trackers->push_back(entry);
    } else if (name == "--trackers-ini") {
      std::vector<TrackerEntry> listed;
      if (!readTrackersIni(&listed, error, value)) return false;
      trackers->insert(trackers->end(), listed.begin(), listed.end());
    }
  }
  // This has to come before the peers are added: --peers alone then still runs the default tracker
  // beside them, and --tracker none is needed to run peers only.
  if (trackers->empty() && !noDefault && !defaultTracker.empty()) {
    trackers->push_back({"korva", {defaultTracker}, {}});
  }
  const std::string peers = given.value("--peers");
  if (peers.empty() || peers == "none") return true;
  const std::vector<std::string> all = peerNames();
  std::vector<std::string> chosen;
  if (lowerCase(peers) == "all") {
    chosen = all;
  } else {
    for (const std::string& item : splitList(peers)) {
      const std::string name = lowerCase(item);
      if (std::find(all.begin(), all.end(), name) == all.end()) {
        *error = "unknown peer '" + item + "' in --peers (all, none, or names from --help)";
        return false;
      }
      chosen.push_back(name);
    }
  }
  // Peers get an empty command, while splitCommand never succeeds with one, so the two kinds of
  // entry stay distinguishable. A peer listed twice is added twice here and then refused by
  // isValid as a duplicate name.
  for (const std::string& name : chosen) trackers->push_back({name, {}, {}});
  return true;
}

}  // namespace

// Holds the checks that involve ranges or several options together, run once everything is parsed.
// It stops at the first failure and writes *error only then. With merge set, the inputs are output
// folders and no tracker is required.
bool EvalOptions::isValid(std::string* error) const {
  if (inputs.empty()) {
    *error = merge ? "no output folders to merge" : "no sequence folder given";
    return false;
  }
  if (!merge && trackers.empty()) {
    *error = "no tracker to evaluate (--tracker none without --peers)";
    return false;
  }
  // Names must be unique over all sources together, so a --tracker entry may not share its name
  // with a peer or a trackers.ini section.
  std::set<std::string> names;
  for (const TrackerEntry& t : trackers) {
    if (!isValidName(t.name)) {
      *error = "tracker name '" + t.name + "' is not made of letters, digits, '.', '_' and '-'";
      return false;
    }
    if (!names.insert(t.name).second) {
      *error = "tracker name '" + t.name + "' given twice";
      return false;
    }
  }
  if (repetitions < 1 || repetitions > maxRepetitions) {
    *error = "--repetitions must be between 1 and " + std::to_string(maxRepetitions);
    return false;
  }
  // Zero for both ends stands for a range that was not given. Once either is non-zero both must
  // make sense, so 0:9 and 5:3 are refused.
  if ((eaoLow != 0 || eaoHigh != 0) && (eaoLow < 1 || eaoHigh < eaoLow)) {
    *error = "--eao-range must be LO:HI with 1 <= LO <= HI";
    return false;
  }
  if (jobs < 1 || jobs > maxJobs) {
    *error = "-j must be between 1 and " + std::to_string(maxJobs);
    return false;
  }
  if (shardCount < 1 || shardIndex < 1 || shardIndex > shardCount) {
    *error = "--shard must be I/N with 1 <= I <= N";
    return false;
  }
  if (protocols.empty()) {
    *error = "no protocol";
    return false;
  }
  if (timeoutMs < 1) {
    *error = "--timeout must be positive";
    return false;
  }
  if (out.empty()) {
    *error = "--out must name a folder";
    return false;
  }
  return true;
}

std::string evalUsage(const std::string& defaultTracker) {
  std::string peers;
  for (const std::string& p : peerNames()) peers += (peers.empty() ? "" : ",") + p;
  return "usage: korva-eval [options] SEQUENCE_OR_FOLDER...\n"
         "       korva-eval --merge --out DIR SHARD_OUTPUT...\n"
         "Runs TraX trackers and OpenCV's trackers on sequences (VOT or OTB layout) and scores\n"
         "them; a folder that is not a sequence stands for its subfolders. Without --tracker or\n"
         "--trackers-ini it runs korva=" +
         defaultTracker + ".\nPeers: " + peers + ".\n" + optionsHelp(OPTIONS, std::size(OPTIONS)) +
         "Options take their value as the next argument or after '=' (--out=DIR).\n";
}

// Splits a command much as a shell would, without running one, so variables and wildcards stay as
// written. For example, run "my file" --x='a b' gives the three words run, my file and --x=a b. On
// success there is at least one word, which readTrackersIni relies on when it reads command[0].
bool splitCommand(std::vector<std::string>* words, std::string* error, const std::string& text) {
  words->clear();
  std::string word;
  // Kept apart from word.empty() so that a quoted empty string, '' or "", still counts as an
  // argument.
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Single quotes are tested before the backslash, so a backslash inside them is an ordinary
    // character.
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      // The next character is taken literally, inside double quotes as well as outside, so \n
      // gives the letter n. A backslash ending the text has nothing to escape and is kept as it
      // is.
      word += text[++i];
      inWord = true;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) {
    *error = "unclosed quote in command '" + text + "'";
    return false;
  }
  if (inWord) words->push_back(word);
  if (words->empty()) {
    *error = "empty command";
    return false;
  }
  return true;
}

// Resets both outputs, splits the arguments by the OPTIONS table, then fills in the values and the
// trackers before isValid judges the whole. On failure *options may be partly filled and should
// not be used.
bool parseEvalOptions(EvalOptions* options, EvalRequest* request, std::string* error, int argc,
                      const char* const* argv, const std::string& defaultTracker) {
  *options = EvalOptions();
  *request = EvalRequest::run;
  GivenOptions given;
  if (!parseOptions(&given, error, argc, argv, OPTIONS, std::size(OPTIONS))) return false;
  // Answered before any value is examined, so a bad value or a missing sequence folder does not
  // block the help. Help wins when both are given.
  if (given.has("--help") || given.has("--version")) {
    *request = given.has("--help") ? EvalRequest::help : EvalRequest::version;
    return true;
  }
  options->inputs = given.positional;
  options->merge = given.has("--merge");
  options->force = given.has("--force");
  options->restart = given.has("--restart");
  options->plots = !given.has("--no-plots");
  options->quiet = given.has("--quiet");
  if (given.has("--socket")) options->transport = trax::Transport::socket;
  if (given.has("--out")) options->out = given.value("--out");
  // A merge passes an empty default so that trackersFrom does not add a tracker nobody asked for.
  if (!applyValues(options, error, given) ||
      !trackersFrom(&options->trackers, error, given, options->merge ? "" : defaultTracker)) {
    return false;
  }
  return options->isValid(error);
}

// Works in two passes: the lines are first gathered into sections, then each section becomes an
// entry, since its keys may stand in any order. Entries are appended one by one, so a failure in a
// later section leaves earlier ones in *trackers; trackersFrom reads into a local list for that
// reason.
bool readTrackersIni(std::vector<TrackerEntry>* trackers, std::string* error,
                     const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": cannot be opened";
    return false;
  }
  struct Section {
    std::string name;
    std::map<std::string, std::string> values;                     // keys in lower case
    std::vector<std::pair<std::string, std::string>> environment;  // env_NAME, NAME as written
  };
  std::vector<Section> sections;
  unsigned int number = 0;
  // Removing '\r' as well lets files with Windows line ends be read.
  const auto trim = [](const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    const size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  };
  for (std::string line; std::getline(file, line);) {
    ++number;
    const std::string text = trim(line);
    // Only whole lines are comments; a '#' or ';' after a value belongs to the value.
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    const std::string where = path + " line " + std::to_string(number) + ": ";
    if (text.front() == '[' && text.back() == ']') {
      // The first and last characters differ here, so the text has at least two and size() - 2
      // cannot wrap around.
      sections.push_back({trim(text.substr(1, text.size() - 2)), {}, {}});
      continue;
    }
    // The first '=' or ':' ends the key, and later ones stay in the value, as in "command = run
    // --x=1".
    const size_t equals = text.find_first_of("=:");
    if (equals == std::string::npos || sections.empty()) {
      *error = where + (sections.empty() ? "a value before the first [tracker] section"
                                         : "not 'key = value'");
      return false;
    }
    const std::string key = trim(text.substr(0, equals));
    const std::string value = trim(text.substr(equals + 1));
    // A key repeated in a section keeps its last value.
    sections.back().values[lowerCase(key)] = value;
    // Matches the prefix in either case but takes the variable's name from the original key, as
    // environment names can be case-sensitive: "ENV_Foo" yields "Foo". A bare "env_" names nothing
    // and adds no variable.
    if (lowerCase(key).rfind("env_", 0) == 0 && key.size() > 4) {
      sections.back().environment.emplace_back(key.substr(4), value);
    }
  }
  for (const Section& section : sections) {
    const std::string where = path + " [" + section.name + "]: ";
    // A missing key reads as empty text, so a section without a protocol is refused below, and one
    // without a command fails in splitCommand.
    const auto value = [&section](const std::string& key) {
      const auto found = section.values.find(key);
      return found == section.values.end() ? std::string() : found->second;
    };
    if (value("protocol") != "trax") {
      *error = where + "protocol '" + value("protocol") +
               "' is not supported; korva-eval runs native TraX trackers (protocol = trax)";
      return false;
    }
    TrackerEntry entry;
    entry.name = section.name;
    if (!splitCommand(&entry.command, error, value("command"))) {
      *error = where + "command: " + *error;
      return false;
    }
    std::string pathList = value("paths");
    // Turns both other separators into commas so that splitList can cut the list: "/a;/b:/c" gives
    // three folders.
    std::replace(pathList.begin(), pathList.end(), ';', ',');
    std::replace(pathList.begin(), pathList.end(), ':', ',');
    std::vector<std::string> paths;
    for (const std::string& part : splitList(pathList)) {
      if (!part.empty()) paths.push_back(part);
    }
    std::string searched;
    for (const std::string& folder : paths) {
      searched += (searched.empty() ? "" : ":") + folder;
      const fs::path candidate = fs::path(folder) / entry.command[0];
      // With an error code passed in, a folder that cannot be examined counts as not holding the
      // program instead of throwing.
      std::error_code ignored;
      // Only a bare program name is looked up in the folders; a command that already contains '/'
      // is kept as written.
      if (entry.command[0].find('/') == std::string::npos &&
          fs::is_regular_file(candidate, ignored)) {
        entry.command[0] = candidate.string();
        break;
      }
    }
    if (!searched.empty()) {
      const char* inherited = std::getenv("PATH");
      // The listed folders come before the inherited PATH and so take precedence. The colon is
      // added only when PATH is set, because a trailing one would leave an empty entry, which
      // POSIX systems read as the current folder.
      entry.environment.emplace_back("PATH",
                                     searched + (inherited ? std::string(":") + inherited : ""));
    }
    entry.environment.insert(entry.environment.end(), section.environment.begin(),
                             section.environment.end());
    trackers->push_back(entry);
  }
  return true;
}

}  // namespace korva
