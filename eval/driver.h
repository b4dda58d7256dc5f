#pragma once

// korva-eval's command line and its two modes, as library functions under the thin main of
// eval_main.cpp:
//   run:   every sequence of this shard, one worker process per sequence (at most `jobs` at a time,
//          each with its own tracker processes), writes the files of results.h and plots.h and
//          prints the tables; the tables are computed from the records files afterwards, so they
//          do not depend on the number of workers or on their order;
//   merge: the output folders of shards become one folder with the tables of all of them.
// Exit statuses: 0 done; 1 done in part or not at all (an input without sequences, a sequence
// that could not be read, a tracker that did not finish a sequence, a merge of shards missing,
// doubled or run differently: each said on standard error); 2 bad options, an --out that holds
// something else, or a tracker that cannot start.

#include <string>
#include <utility>
#include <vector>

#include "eval.h"

namespace korva {

// A tracker to evaluate: a TraX command, or an OpenCV peer when `command` is empty.
struct TrackerEntry {
  std::string name;
  std::vector<std::string> command;
  std::vector<std::pair<std::string, std::string>> environment;  // set for the tracker's process
};

// What the command line asks for.
enum class EvalRequest { run, help, version };

struct EvalOptions {
  std::vector<std::string> inputs;  // sequence folders or folders of them; merge: output folders
  std::string out = "korva-eval-out";
  std::vector<TrackerEntry> trackers;  // TraX trackers first, then peers, in the order given
  std::vector<Protocol> protocols{Protocol::supervised, Protocol::unsupervised};
  SupervisedOptions supervised;
  RealtimeOptions realtime;
  unsigned int repetitions = 3;  // at most; a deterministic tracker stops after 3
  unsigned int eaoLow = 0;       // the EAO's sequence lengths, in frames; 0: from the sequences
  unsigned int eaoHigh = 0;
  unsigned int jobs = 1;
  unsigned int shardIndex = 1;  // from 1
  unsigned int shardCount = 1;
  bool merge = false;
  trax::Transport transport = trax::Transport::pipes;
  int timeoutMs = 30000;
  bool restart = false;
  unsigned int overlays = 8;  // frames drawn per sequence
  bool plots = true;
  bool quiet = false;
  bool force = false;  // --out may name a folder that holds something else

  // True when the options can run; otherwise false with the first problem in *error: no input,
  // no tracker (outside a merge), a tracker name that is empty, repeated or not made of letters,
  // digits, '.', '_' and '-', a job count outside 1..256, a shard outside 1..count, repetitions
  // outside 1..100, an EAO range that is not 1 <= LO <= HI.
  bool isValid(std::string* error) const;
};

// The threads each TraX tracker gets, as KORVA_THREADS in its environment: the value of
// KORVA_THREADS when the user set it (korva-eval passes it on as it is), otherwise the cores this
// process may use (its affinity) divided by `jobs`, at least 1, so that the trackers of `jobs`
// sequences run in parallel do not oversubscribe the machine.
std::string trackerThreads(unsigned int jobs);

// The usage text, naming the default tracker command.
std::string evalUsage(const std::string& defaultTracker);

// Splits a command line into words at unquoted white space; '...' and "..." quote, a backslash
// escapes the next character outside single quotes. False with the reason for an open quote or an
// empty command.
bool splitCommand(std::vector<std::string>* words, std::string* error, const std::string& text);

// Reads the trackers of a VOT workspace's trackers.ini: one section per tracker, its name the
// tracker's; `protocol = trax` (the only protocol korva-eval runs), `command` (split as
// splitCommand does, never by a shell), `env_NAME = value` set in its environment, and `paths`
// (separated by ';' or ':') searched for the command first and put before PATH. `label` and
// other keys are read and not used. False with the reason (file, line, section) otherwise.
bool readTrackersIni(std::vector<TrackerEntry>* trackers, std::string* error,
                     const std::string& path);

// Parses argv[1..argc-1] into *options (starting from the defaults), with `defaultTracker` as the
// command of the tracker "korva" when no --tracker or --trackers-ini is given, then checks them
// with isValid. *request says whether --help or --version was given (nothing else is then
// read). False with a one-line reason in *error for an unknown, repeated (where it may not be)
// or value-less option, a bad value, or options that isValid rejects.
bool parseEvalOptions(EvalOptions* options, EvalRequest* request, std::string* error, int argc,
                      const char* const* argv, const std::string& defaultTracker);

// The sequence folders of shard `index` of `count`: the sorted list of findSequences, every
// count-th from position index - 1.
std::vector<std::string> shardFolders(const std::vector<std::string>& folders, unsigned int index,
                                      unsigned int count);

// "0:42 elapsed, about 2:30 left" (h:mm:ss past an hour; "time left unknown" before the first
// frame), from the frames done of the total and the seconds since the start.
std::string remainingText(unsigned long long done, unsigned long long total, double seconds);
// The progress line printed at a steady interval when standard error is not a terminal:
// "korva-eval: 120 of 480 frames (25%), running bag, ball1; 0:42 elapsed, about 2:06 left".
std::string progressLine(unsigned long long done, unsigned long long total,
                         const std::vector<std::string>& running, double seconds);

// Runs the evaluation (options.merge false) or the merge, printing the tables on standard output
// and everything else on standard error. Returns the exit status listed at the top.
int runEvaluation(const EvalOptions& options);
int runMerge(const EvalOptions& options);

}  // namespace korva
