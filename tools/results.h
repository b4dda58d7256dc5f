#pragma once

// The files korva-eval writes into its output folder, and the tables made from them:
//   results/<tracker>/<experiment>/<sequence>/<sequence>_001.txt   the VOT toolkit's results
//       layout: one line per frame, the polygon x1,y1,...,xn,yn, or 1 on an initialisation, 2 on
//       a failure, 0 on a skipped frame; <sequence>_001_time.value beside it holds the seconds of
//       each request (0 when skipped). The toolkit takes a tracker as deterministic once three
//       repetitions agree, so _002 and _003 are written as copies of the one run;
//   records/<protocol>/<tracker>/<sequence>.csv   per frame: status, overlap, centre error,
//       tracker and reading times and the answer (its values separated by spaces), with every
//       double written so that it reads back exactly; the results files, the tables, the plots
//       and the overlays of a run, and the tables of a merge, are all made from these files;
//   summary.csv, summary.json, table.txt   the tables;
//   shard.txt   which shard of how many the folder holds, for the merge: the line "korva-eval
//       shard", then "index I", "count N" and one "protocol P", "tracker T" or "sequence S" line
//       for each.

#include <string>
#include <vector>

#include "eval.h"

namespace korva {

// Repetitions written for the VOT toolkit (see the layout above).
constexpr unsigned int votRepetitions = 3;

// One row of a table: a tracker on a sequence, or on all sequences ("overall").
struct SummaryRow {
  Protocol protocol = Protocol::supervised;
  std::string sequence;
  std::string tracker;
  Score score;
};

// Rows sorted by protocol, sequence and tracker (in the order the trackers were given), then the
// overall rows of each protocol, one per tracker, pooling the frames of every sequence.
struct Summary {
  std::vector<std::string> trackers;
  std::vector<SummaryRow> rows;
  std::vector<SummaryRow> overall;
};

// Paths inside an output folder.
std::string recordsPath(const std::string& out, Protocol protocol, const std::string& tracker,
                        const std::string& sequence);
std::string resultsFolder(const std::string& out, Protocol protocol, const std::string& tracker,
                          const std::string& sequence);

// Writes the VOT results files of one run. False with the reason in `error` when a file cannot be
// written.
bool writeVotResults(std::string* error, const std::string& out, Protocol protocol,
                     const std::string& tracker, const std::string& sequence,
                     const std::vector<FrameRecord>& records);

// Writes and reads the records file of one run; reading restores every field exactly. False with
// the reason (file and line) on failure.
bool writeRecords(std::string* error, const std::string& path,
                  const std::vector<FrameRecord>& records);
bool readRecords(std::vector<FrameRecord>* records, std::string* error, const std::string& path);

// Adds the row of one run, recomputing its score from its records.
void addRun(Summary* summary, Protocol protocol, const std::string& sequence,
            const std::string& tracker, const std::vector<FrameRecord>& records,
            const SupervisedOptions& options = {});
// Sorts the rows and fills the overall rows. `trackers` gives the column order of the trackers.
void finishSummary(Summary* summary, const std::vector<std::string>& trackers);

// The table of one protocol as text for standard output: a title line, a header, one row per
// tracker and sequence, the overall rows. Empty when the summary has no row of that protocol.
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
  std::vector<std::string> sequences;  // those that produced records
};
bool writeManifest(std::string* error, const std::string& out, const ShardManifest& manifest);
// Reads what writeManifest wrote; false with the reason for a missing or foreign file.
bool readManifest(ShardManifest* manifest, std::string* error, const std::string& out);

}  // namespace korva
