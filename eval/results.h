#pragma once

// The files korva-eval writes into its output folder, and the tables made from them:
//   results/<tracker>/<experiment>/<sequence>/<sequence>_NNN.txt   the VOT toolkit's results
//       layout, one file per repetition run (NNN from 001): one line per frame, the polygon
//       x1,y1,...,xn,yn, or 1 on an initialisation, 2 on a failure, 0 on a skipped frame;
//       <sequence>_NNN_time.value beside it holds the seconds of each request (0 when skipped);
//   records/<protocol>/<tracker>/<sequence>_NNN.csv   per frame of repetition NNN: status,
//       overlap, centre error, tracker and reading times and the answer (its values separated by
//       spaces), with every double written so that it reads back exactly; the results files, the
//       tables, the plots and the overlays of a run, and the tables of a merge, are all made from
//       these files;
//   records/<protocol>/<tracker>/<sequence>.failed   instead of the records when the tracker did
//       not finish the sequence: the reason, one line;
//   summary.csv, summary.json, table.txt   the tables;
//   shard.txt   which shard of how many the folder holds, for the merge: the line "korva-eval
//       shard", then "index I", "count N", one "protocol P", "tracker T" or "sequence S" line
//       for each, "setting KEY VALUE" lines for the options that change the scores and
//       "threads T", the KORVA_THREADS given to the trackers.

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "eval.h"

namespace korva {

// One row of a table: a tracker on a sequence, or on all sequences ("overall").
struct SummaryRow {
  Protocol protocol = Protocol::supervised;
  std::string sequence;
  std::string tracker;
  Score score;
  std::vector<EaoFragment> fragments;  // of every run (supervised and realtime)
  // Overall rows of the supervised and realtime protocols: the expected-overlap curve of the
  // fragments pooled over the sequences, and the EAO over the summary's length interval.
  std::vector<double> expectedOverlap;
  double eao = std::numeric_limits<double>::quiet_NaN();
};

// A tracker that did not finish a sequence, and why.
struct Incomplete {
  Protocol protocol = Protocol::supervised;
  std::string sequence;
  std::string tracker;
  std::string reason;
};

// Rows sorted by protocol, sequence and tracker (in the order the trackers were given), then the
// overall rows of each protocol, one per tracker, pooling only the sequences that every tracker
// finished under that protocol (commonSequences of them), so that the trackers compare on the
// same frames; the pairs that did not finish, with their reasons.
struct Summary {
  std::vector<std::string> trackers;
  std::vector<SummaryRow> rows;
  std::vector<SummaryRow> overall;
  std::vector<Incomplete> incomplete;
  // Per protocol: sequences with a row or an incomplete pair, and those every tracker finished.
  std::map<Protocol, unsigned int> allSequences;
  std::map<Protocol, unsigned int> commonSequences;
  // The EAO's interval of sequence lengths, in frames: given, or estimated (eaoInterval) from the
  // lengths of the sequences in the rows.
  unsigned int eaoLow = 0;
  unsigned int eaoHigh = 0;
  bool eaoEstimated = true;
  std::string trackerThreads;  // KORVA_THREADS given to the trackers; empty when unknown
};

// Paths inside an output folder; repetitions count from 1.
std::string recordsPath(const std::string& out, Protocol protocol, const std::string& tracker,
                        const std::string& sequence, unsigned int repetition);
std::string failurePath(const std::string& out, Protocol protocol, const std::string& tracker,
                        const std::string& sequence);
std::string resultsFolder(const std::string& out, Protocol protocol, const std::string& tracker,
                          const std::string& sequence);

// Writes the VOT results files of every run. False with the reason in `error` when a file cannot
// be written.
bool writeVotResults(std::string* error, const std::string& out, Protocol protocol,
                     const std::string& tracker, const std::string& sequence, const Runs& runs);

// Writes and reads the records file of one run; reading restores every field exactly. False with
// the reason (file and line) on failure.
bool writeRecords(std::string* error, const std::string& path,
                  const std::vector<FrameRecord>& records);
bool readRecords(std::vector<FrameRecord>* records, std::string* error, const std::string& path);

// Writes the records files of every run, removing a failure file left from before; or reads them
// back (repetitions 1, 2, ... until one is missing). Reading fails with the reason when there is
// no run: the failure file's reason, or that no records were written.
bool writeRuns(std::string* error, const std::string& out, Protocol protocol,
               const std::string& tracker, const std::string& sequence, const Runs& runs);
bool readRuns(Runs* runs, std::string* error, const std::string& out, Protocol protocol,
              const std::string& tracker, const std::string& sequence);
// Writes the failure file of a pair that did not finish (removing any records of it).
bool writeFailure(std::string* error, const std::string& out, Protocol protocol,
                  const std::string& tracker, const std::string& sequence,
                  const std::string& reason);

// Adds the row of one tracker's runs on a sequence, recomputing its score from its records.
void addRun(Summary* summary, Protocol protocol, const std::string& sequence,
            const std::string& tracker, const Runs& runs, const SupervisedOptions& options = {});
// Adds every pair of `protocols` x `sequences` x `trackers` found in the output folder `out`: its
// row, or its incomplete entry with the reason.
void addFolder(Summary* summary, const std::string& out, const std::vector<Protocol>& protocols,
               const std::vector<std::string>& sequences, const std::vector<std::string>& trackers,
               const SupervisedOptions& options);
// Sorts the rows and fills the overall rows, their EAO over lengths eaoLow..eaoHigh (both 0:
// estimated from the sequences). `trackers` gives the column order of the trackers.
void finishSummary(Summary* summary, const std::vector<std::string>& trackers,
                   unsigned int eaoLow = 0, unsigned int eaoHigh = 0);

// The ranking of a supervised or realtime summary: the trackers by EAO (best first; a tracker
// without one last), each with its rank by accuracy and by robustness. Empty without overall
// rows of that protocol.
std::string formatRanking(const Summary& summary, Protocol protocol);

// The table of one protocol as text for standard output: a title line, a header, one row per
// tracker and sequence, the overall rows (saying over how many sequences) and the pairs that did
// not finish. Empty when the summary has nothing of that protocol.
std::string formatTable(const Summary& summary, Protocol protocol);
// The same tables as CSV (one header, every row, columns that do not apply left empty) and JSON
// (per protocol the rows, the overall rows and each overall success curve).
std::string formatCsv(const Summary& summary);
std::string formatJson(const Summary& summary);

// Writes `text` to `path`, creating the folders on the way. False with the reason on failure.
bool writeTextFile(std::string* error, const std::string& path, const std::string& text);

// A shard's manifest: its number (from 1), the shard count and the names of its sequences.
struct ShardManifest {
  unsigned int index = 1;
  unsigned int count = 1;
  std::vector<std::string> protocols;  // protocolName of each protocol run
  std::vector<std::string> trackers;
  std::vector<std::string> sequences;  // those evaluated, finished or not
  std::vector<std::string> settings;   // "KEY VALUE" of the options that change the scores
  std::string threads;                 // KORVA_THREADS given to the trackers
};
bool writeManifest(std::string* error, const std::string& out, const ShardManifest& manifest);
// Reads what writeManifest wrote; false with the reason for a missing or foreign file.
bool readManifest(ShardManifest* manifest, std::string* error, const std::string& out);

}  // namespace korva
