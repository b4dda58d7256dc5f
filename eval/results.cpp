/*
 * Stores the per-frame records of tracker runs, reads them back and condenses them into text
 * tables, CSV and JSON. writeRuns and writeFailure leave either numbered CSV files or one note
 * with a reason; readRuns restores the former, and addFolder files the outcome under the summary's
 * rows or its incomplete list. finishSummary has to run after the last row is added and before
 * formatting, because it sorts the entries and fills the overall rows and sequence counts that the
 * format functions read. writeManifest and readManifest keep a shard's description as plain lines
 * in shard.txt.
 */
#include "results.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace korva {

namespace {

namespace fs = std::filesystem;

const char* statusName(FrameStatus status) {
  switch (status) {
    case FrameStatus::initialized:
      return "init";
    case FrameStatus::tracked:
      return "track";
    case FrameStatus::failed:
      return "fail";
    case FrameStatus::skipped:
      break;
  }
  return "skip";
}

// Searches with statusName, so the two directions cannot drift apart; a new status has to be added
// to this list as well. An unknown name leaves *status alone.
bool statusFromName(FrameStatus* status, const std::string& name) {
  const FrameStatus all[] = {FrameStatus::initialized, FrameStatus::tracked, FrameStatus::failed,
                             FrameStatus::skipped};
  for (FrameStatus s : all) {
    if (name == statusName(s)) {
      *status = s;
      return true;
    }
  }
  return false;
}

// Shortest text that reads back as the same double ("nan" for NaN).
std::string exact(double v) {
  // Seventeen significant digits identify an IEEE double: 0.1 is written as 0.10000000000000001,
  // and readRecords gets back the identical value.
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Fixed decimals, or `missing` for NaN.
std::string fixed(double v, int decimals, const char* missing) {
  if (std::isnan(v)) return missing;
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Accepts the text only as a whole: 1.5x fails because strtod stops at the x, and 1e999 because it
// is out of range. nan and inf pass, which readRecords relies on for missing values. *v may be
// written even when the result is false.
bool parseDouble(double* v, const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtod(text.c_str(), &end);
  return *end == '\0' && errno != ERANGE;
}

std::vector<std::string> splitCommas(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
  // getline gives no field after a final comma. Without this line a record with an empty answer,
  // which ends in a comma, would have six fields instead of seven and be refused by readRecords.
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// Quotes, backslashes and control characters are escaped; other bytes pass unchanged, so UTF-8
// names survive. The cast to unsigned char in the test matters where char is signed: a byte such
// as 0xc3 would otherwise count as below 0x20.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// The exact header marks a records file: readRecords refuses a file whose first line differs. A
// change of columns has to be made here, in recordFields, writeRecords and readRecords together.
const char* recordsHeader = "frame,status,overlap,centre_error,tracker_ms,read_ms,answer";
constexpr unsigned int recordFields = 7;

// The answer's values separated by spaces (empty for no answer).
bool parseAnswer(Polygon* answer, const std::string& text) {
  answer->clear();
  std::istringstream values(text);
  // Reads words rather than doubles because stream extraction does not accept nan.
  for (std::string v; values >> v;) {
    double d = 0;
    if (!parseDouble(&d, v)) return false;
    answer->push_back(d);
  }
  // Coordinates come in x, y pairs, so an odd count is an error; zero values are valid and mean no
  // answer.
  return answer->size() % 2 == 0;
}

// Table columns beyond the sequence and tracker names: header, width, value.
struct Column {
  const char* header;
  int width;
  std::string (*value)(const Score&);
};

// Failures are run means: whole numbers unless the runs differ.
std::string failureCount(double failures) {
  // 3 prints as 3 and 2.5 as 2.50. NaN is unequal to itself, so it takes the second branch, where
  // fixed turns it into a dash.
  return failures == std::floor(failures) ? fixed(failures, 0, "-") : fixed(failures, 2, "-");
}

// Also used for the realtime protocol. Each width exceeds its header by at least one character,
// which keeps neighbouring headers apart, as formatTable adds no separator between these columns.
const Column SUPERVISED_COLUMNS[] = {
    {"frames", 7, [](const Score& s) { return std::to_string(s.frames); }},
    {"runs", 5, [](const Score& s) { return std::to_string(s.runs); }},
    {"accuracy", 9, [](const Score& s) { return fixed(s.accuracy(), 3, "-"); }},
    {"pooled", 7, [](const Score& s) { return fixed(s.meanOverlap(), 3, "-"); }},
    {"failures", 9, [](const Score& s) { return failureCount(s.meanFailures); }},
    {"fail/100", 9, [](const Score& s) { return fixed(s.failuresPer100(), 2, "-"); }},
    {"robust", 7, [](const Score& s) { return fixed(s.robustness(), 3, "-"); }},
    {"ms/frame", 9, [](const Score& s) { return fixed(s.trackerMs(), 2, "-"); }},
    {"fps", 8, [](const Score& s) { return fixed(s.fps(), 1, "-"); }},
    {"read ms", 8, [](const Score& s) { return fixed(s.readMs(), 2, "-"); }},
};

const Column UNSUPERVISED_COLUMNS[] = {
    {"frames", 7, [](const Score& s) { return std::to_string(s.frames); }},
    {"runs", 5, [](const Score& s) { return std::to_string(s.runs); }},
    {"overlap", 8, [](const Score& s) { return fixed(s.meanOverlap(), 3, "-"); }},
    {"AUC", 6, [](const Score& s) { return fixed(s.successArea(), 3, "-"); }},
    {"prec@20", 8, [](const Score& s) { return fixed(s.precision(), 3, "-"); }},
    {"ms/frame", 9, [](const Score& s) { return fixed(s.trackerMs(), 2, "-"); }},
    {"fps", 8, [](const Score& s) { return fixed(s.fps(), 1, "-"); }},
    {"read ms", 8, [](const Score& s) { return fixed(s.readMs(), 2, "-"); }},
};

const char* protocolTitle(Protocol protocol) {
  switch (protocol) {
    case Protocol::supervised:
      return "VOT baseline: re-initialised 5 frames after a failure, accuracy without 10 frames "
             "of burn-in; overlap: the VOT toolkit's pixel raster, bounded to the image";
    case Protocol::realtime:
      return "VOT realtime: as supervised, with frames arriving at a fixed rate and a late "
             "answer standing for the frames it missed; overlap: the VOT toolkit's pixel raster, "
             "bounded to the image";
    case Protocol::unsupervised:
      break;
  }
  return "initialised once, run to the end; overlap: geometric, polygons clipped to the image";
}

std::string pad(const std::string& text, size_t width, bool right) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

std::string jsonRow(const SummaryRow& row) {
  const Score& s = row.score;
  std::string out =
      "{\"sequence\": " + jsonString(row.sequence) + ", \"tracker\": " + jsonString(row.tracker) +
      ", \"sequences\": " + std::to_string(s.sequences) +
      ", \"frames\": " + std::to_string(s.frames) + ", \"runs\": " + std::to_string(s.runs);
  if (row.protocol != Protocol::unsupervised) {
    out += ", \"accuracy\": " + jsonNumber(s.accuracy()) +
           ", \"accuracy_pooled\": " + jsonNumber(s.meanOverlap()) +
           ", \"failures\": " + jsonNumber(s.meanFailures) +
           ", \"failures_per_100\": " + jsonNumber(s.failuresPer100()) +
           ", \"robustness\": " + jsonNumber(s.robustness());
    // EAO is computed by finishSummary for the overall rows, which it names overall; other rows
    // hold fragments and no curve, so the keys are left out.
    if (row.sequence == "overall") {
      out += ", \"eao\": " + jsonNumber(row.eao) + ", \"expected_overlap\": [";
      for (size_t j = 0; j < row.expectedOverlap.size(); ++j) {
        out += (j ? ", " : "") + jsonNumber(row.expectedOverlap[j]);
      }
      out += "]";
    }
  } else {
    out += ", \"mean_overlap\": " + jsonNumber(s.meanOverlap()) +
           ", \"auc\": " + jsonNumber(s.successArea()) +
           ", \"precision_20\": " + jsonNumber(s.precision()) + ", \"success\": [";
    double success[successThresholds];
    s.successCurve(success);
    for (unsigned int t = 0; t < successThresholds; ++t) {
      out += (t ? ", " : "") + jsonNumber(success[t]);
    }
    out += "]";
  }
  out += ", \"tracker_ms\": " + jsonNumber(s.trackerMs()) + ", \"fps\": " + jsonNumber(s.fps()) +
         ", \"read_ms\": " + jsonNumber(s.readMs()) + "}";
  return out;
}

// A CSV field, quoted when it holds a separator, a quote or a line end.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Twenty-one columns shared by all protocols. csvRow and csvIncomplete fill them by position, so a
// column added here needs a matching change in both.
const char* CSV_HEADER =
    "protocol,overlap,sequence,tracker,sequences,frames,runs,accuracy,accuracy_pooled,failures,"
    "failures_per_100,robustness,eao,mean_overlap,auc,precision_20,not_finished,tracker_threads,"
    "tracker_ms,fps,read_ms\n";

// One CSV line of the fields, in the order of CSV_HEADER.
std::string csvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + csvField(fields[i]);
  return line + "\n";
}

// Fields that do not apply to the protocol stay empty, so every row has the same columns. The mean
// overlap goes to accuracy_pooled for supervised and realtime rows and to mean_overlap for
// unsupervised ones.
std::string csvRow(const SummaryRow& row, const std::string& threads) {
  const Score& s = row.score;
  const bool unsupervised = row.protocol == Protocol::unsupervised;
  const auto number = [](double v) { return fixed(v, 6, ""); };
  const auto supervisedOnly = [&](double v) { return unsupervised ? "" : number(v); };
  const auto unsupervisedOnly = [&](double v) { return unsupervised ? number(v) : ""; };
  return csvLine({protocolName(row.protocol),
                  overlapName(row.protocol),
                  row.sequence,
                  row.tracker,
                  std::to_string(s.sequences),
                  std::to_string(s.frames),
                  std::to_string(s.runs),
                  supervisedOnly(s.accuracy()),
                  supervisedOnly(s.meanOverlap()),
                  supervisedOnly(s.meanFailures),
                  supervisedOnly(s.failuresPer100()),
                  supervisedOnly(s.robustness()),
                  supervisedOnly(row.eao),
                  unsupervisedOnly(s.meanOverlap()),
                  unsupervisedOnly(s.successArea()),
                  unsupervisedOnly(s.precision()),
                  "",
                  threads,
                  number(s.trackerMs()),
                  number(s.fps()),
                  number(s.readMs())});
}

std::string csvIncomplete(const Incomplete& missing) {
  std::vector<std::string> fields{protocolName(missing.protocol), overlapName(missing.protocol),
                                  missing.sequence, missing.tracker};
  // Four fields are set; padding to 16 puts the reason in column 17, not_finished, and the second
  // resize adds the four empty columns that complete 21.
  fields.resize(16);
  fields.push_back(missing.reason);
  fields.resize(21);
  return csvLine(fields);
}

// Repetitions count from 1: car and 2 give car_002. Three digits are a minimum, so 1000 gives
// car_1000.
std::string runName(const std::string& sequence, unsigned int repetition) {
  char number[16];
  std::snprintf(number, sizeof number, "_%03u", repetition);
  return sequence + number;
}

}  // namespace

// Writer and reader both take the path from here, so the layout can change in one place. For
// sequence car the first repetition is car_001.csv in the tracker's folder.
std::string recordsPath(const std::string& out, Protocol protocol, const std::string& tracker,
                        const std::string& sequence, unsigned int repetition) {
  return (fs::path(out) / "records" / protocolName(protocol) / tracker /
          (runName(sequence, repetition) + ".csv"))
      .string();
}

std::string failurePath(const std::string& out, Protocol protocol, const std::string& tracker,
                        const std::string& sequence) {
  return (fs::path(out) / "records" / protocolName(protocol) / tracker / (sequence + ".failed"))
      .string();
}

std::string resultsFolder(const std::string& out, Protocol protocol, const std::string& tracker,
                          const std::string& sequence) {
  return (fs::path(out) / "results" / tracker / experimentName(protocol) / sequence).string();
}

// Replaces the whole file, creating its folder if needed. Binary mode keeps line ends as plain
// newlines.
bool writeTextFile(std::string* error, const std::string& path, const std::string& text) {
  std::error_code failure;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, failure);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing before the test matters: buffered text may reach the disk only now, so a full disk
  // shows up here. The one test below also covers a failed open, to which a folder that could not
  // be created leads.
  file.close();
  if (!file) {
    *error = path + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Writes two files per repetition, one with regions and one with times. Both get exactly one line
// per record, so line n is frame n in either file.
bool writeVotResults(std::string* error, const std::string& out, Protocol protocol,
                     const std::string& tracker, const std::string& sequence, const Runs& runs) {
  const fs::path folder = resultsFolder(out, protocol, tracker, sequence);
  for (size_t run = 0; run < runs.size(); ++run) {
    std::string regions;
    std::string times;
    for (const FrameRecord& r : runs[run]) {
      // A code of 0 or more stands in place of a region; a negative one means that the tracker's
      // answer itself is written.
      const int code = frameCode(r.status);
      if (code >= 0) {
        regions += std::to_string(code);
      } else {
        for (size_t i = 0; i < r.answer.size(); ++i) {
          regions += (i ? "," : "") + fixed(r.answer[i], 4, "nan");
        }
      }
      regions += '\n';
      // Milliseconds become seconds: 12.5 is written as 0.012500. A frame without a time counts as
      // 0, so that the line is still there.
      times += fixed(std::isnan(r.trackerMs) ? 0 : r.trackerMs / 1000, 6, "0") + '\n';
    }
    const std::string name = runName(sequence, static_cast<unsigned int>(run + 1));
    if (!writeTextFile(error, (folder / (name + ".txt")).string(), regions) ||
        !writeTextFile(error, (folder / (name + "_time.value")).string(), times)) {
      return false;
    }
  }
  return true;
}

bool writeRecords(std::string* error, const std::string& path,
                  const std::vector<FrameRecord>& records) {
  std::string text = std::string(recordsHeader) + "\n";
  for (size_t k = 0; k < records.size(); ++k) {
    const FrameRecord& r = records[k];
    text += std::to_string(k + 1) + "," + statusName(r.status) + "," + exact(r.overlap) + "," +
            exact(r.centreError) + "," + exact(r.trackerMs) + "," + exact(r.readMs) + ",";
    for (size_t i = 0; i < r.answer.size(); ++i) text += (i ? " " : "") + exact(r.answer[i]);
    text += "\n";
  }
  return writeTextFile(error, path, text);
}

// The first bad line makes the result false for the whole file, though *records then still holds
// the lines read before it.
bool readRecords(std::vector<FrameRecord>* records, std::string* error, const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": cannot be opened";
    return false;
  }
  records->clear();
  std::string line;
  if (!std::getline(file, line) || line != recordsHeader) {
    *error = path + ": not a korva-eval records file";
    return false;
  }
  for (unsigned int number = 2; std::getline(file, line); ++number) {
    const std::vector<std::string> f = splitCommas(line);
    FrameRecord r;
    double frame = 0;
    // The field count is tested first because the later tests index f[0] to f[6]. The frame number
    // must be one more than the records read so far, which exposes a missing, repeated or
    // reordered line: after 4 records only 5 is accepted.
    if (f.size() != recordFields || !parseDouble(&frame, f[0]) ||
        frame != static_cast<double>(records->size() + 1) || !statusFromName(&r.status, f[1]) ||
        !parseDouble(&r.overlap, f[2]) || !parseDouble(&r.centreError, f[3]) ||
        !parseDouble(&r.trackerMs, f[4]) || !parseDouble(&r.readMs, f[5]) ||
        !parseAnswer(&r.answer, f[6])) {
      *error = path + " line " + std::to_string(number) + ": not a record";
      return false;
    }
    records->push_back(r);
  }
  return true;
}

bool writeRuns(std::string* error, const std::string& out, Protocol protocol,
               const std::string& tracker, const std::string& sequence, const Runs& runs) {
  std::error_code ignored;
  // An older failure note goes first. It is no error if there was none, so the code is ignored.
  fs::remove(failurePath(out, protocol, tracker, sequence), ignored);
  for (size_t run = 0; run < runs.size(); ++run) {
    const std::string path =
        recordsPath(out, protocol, tracker, sequence, static_cast<unsigned int>(run + 1));
    if (!writeRecords(error, path, runs[run])) return false;
  }
  return true;
}

// True only when at least one repetition was read and none was faulty. When there are none, the
// result is false and *error carries the text left by writeFailure, or a general one if there is
// no such note.
bool readRuns(Runs* runs, std::string* error, const std::string& out, Protocol protocol,
              const std::string& tracker, const std::string& sequence) {
  runs->clear();
  std::error_code ignored;
  // No count is stored: repetitions are tried from 1 up to the first missing file, so a gap in the
  // numbers ends the reading.
  for (unsigned int repetition = 1;; ++repetition) {
    const std::string path = recordsPath(out, protocol, tracker, sequence, repetition);
    if (!fs::exists(path, ignored)) break;
    runs->emplace_back();
    if (!readRecords(&runs->back(), error, path)) return false;
    // The first repetition sets the length. This catches a file cut off between two lines, which
    // readRecords alone accepts: 100 records in _001 and 99 in _002 are refused.
    if (runs->back().size() != runs->front().size()) {
      *error = path + ": not as many frames as the first repetition";
      return false;
    }
  }
  if (!runs->empty()) return true;
  std::ifstream file(failurePath(out, protocol, tracker, sequence));
  if (!file || !std::getline(file, *error) || error->empty()) {
    *error = "no records were written (the run was stopped)";
  }
  return false;
}

// Counterpart of writeRuns: removes the records so that readRuns finds no repetition and turns to
// the note.
bool writeFailure(std::string* error, const std::string& out, Protocol protocol,
                  const std::string& tracker, const std::string& sequence,
                  const std::string& reason) {
  std::error_code ignored;
  for (unsigned int repetition = 1;; ++repetition) {
    // remove returns false when there was no such file, which ends the loop at the first unused
    // number.
    if (!fs::remove(recordsPath(out, protocol, tracker, sequence, repetition), ignored)) break;
  }
  std::string line = reason;
  // readRuns takes just the first line of the note, so line breaks in the reason become blanks.
  std::replace(line.begin(), line.end(), '\n', ' ');
  return writeTextFile(error, failurePath(out, protocol, tracker, sequence), line + "\n");
}

void addRun(Summary* summary, Protocol protocol, const std::string& sequence,
            const std::string& tracker, const Runs& runs, const SupervisedOptions& options) {
  SummaryRow row;
  row.protocol = protocol;
  row.sequence = sequence;
  row.tracker = tracker;
  row.score = scoreRuns(runs, protocol, options);
  // The fragments of all repetitions are kept with the row, so finishSummary can pool them over
  // the sequences it selects without the records.
  if (protocol != Protocol::unsupervised) {
    for (const std::vector<FrameRecord>& run : runs) eaoFragments(&row.fragments, run);
  }
  summary->rows.push_back(row);
}

// Each combination ends up in exactly one list, rows or incomplete, so a run without records still
// shows in the reports. Runs partly read before an error are dropped with the local variable.
void addFolder(Summary* summary, const std::string& out, const std::vector<Protocol>& protocols,
               const std::vector<std::string>& sequences, const std::vector<std::string>& trackers,
               const SupervisedOptions& options) {
  for (Protocol protocol : protocols) {
    for (const std::string& sequence : sequences) {
      for (const std::string& tracker : trackers) {
        Runs runs;
        std::string error;
        if (readRuns(&runs, &error, out, protocol, tracker, sequence)) {
          addRun(summary, protocol, sequence, tracker, runs, options);
        } else {
          summary->incomplete.push_back({protocol, sequence, tracker, error});
        }
      }
    }
  }
}

// Can be called again after more rows were added, since the overall results are cleared and
// rebuilt. trackers decides the order in the reports and also how many trackers must have finished
// a sequence for it to count as common.
void finishSummary(Summary* summary, const std::vector<std::string>& trackers, unsigned int eaoLow,
                   unsigned int eaoHigh) {
  summary->trackers = trackers;
  // A range of 0 and 0 stands for none given; the interval is then estimated from the sequence
  // lengths.
  summary->eaoEstimated = eaoLow == 0 && eaoHigh == 0;
  if (summary->eaoEstimated) {
    // Keyed by name so that a sequence counts once, however many trackers and protocols have a row
    // for it.
    std::map<std::string, unsigned int> lengths;
    for (const SummaryRow& row : summary->rows) lengths[row.sequence] = row.score.frames;
    std::vector<unsigned int> values;
    for (const auto& [sequence, frames] : lengths) values.push_back(frames);
    eaoInterval(&summary->eaoLow, &summary->eaoHigh, values);
  } else {
    summary->eaoLow = eaoLow;
    summary->eaoHigh = eaoHigh;
  }
  const auto rank = [&trackers](const std::string& name) {
    return std::find(trackers.begin(), trackers.end(), name) - trackers.begin();
  };
  // Takes the fields singly because SummaryRow and Incomplete are different types that need the
  // same order. Within a sequence, trackers follow their order in the trackers list and not the
  // alphabet.
  const auto before = [&rank](Protocol pa, const std::string& sa, const std::string& ta,
                              Protocol pb, const std::string& sb, const std::string& tb) {
    if (pa != pb) return pa < pb;
    if (sa != sb) return sa < sb;
    return rank(ta) < rank(tb);
  };
  std::sort(summary->rows.begin(), summary->rows.end(),
            [&before](const SummaryRow& a, const SummaryRow& b) {
              return before(a.protocol, a.sequence, a.tracker, b.protocol, b.sequence, b.tracker);
            });
  std::sort(summary->incomplete.begin(), summary->incomplete.end(),
            [&before](const Incomplete& a, const Incomplete& b) {
              return before(a.protocol, a.sequence, a.tracker, b.protocol, b.sequence, b.tracker);
            });
  summary->overall.clear();
  summary->allSequences.clear();
  summary->commonSequences.clear();
  for (Protocol protocol : ALL_PROTOCOLS) {
    // Sequences of this protocol, and how many trackers finished each.
    std::map<std::string, size_t> finished;
    for (const SummaryRow& row : summary->rows) {
      if (row.protocol == protocol) finished[row.sequence] += 1;
    }
    for (const Incomplete& missing : summary->incomplete) {
      // Adding 0 creates the entry, so a sequence that no tracker finished still counts among all
      // sequences.
      if (missing.protocol == protocol) finished[missing.sequence] += 0;
    }
    // Protocols without entries stay out of allSequences, which is how formatTable and formatJson
    // know to skip them.
    if (finished.empty()) continue;
    std::set<std::string> common;
    for (const auto& [sequence, count] : finished) {
      // With three trackers, a sequence with two rows counts in allSequences but not here. The
      // overall rows use these alone, so that trackers are compared on the same sequences.
      if (count == trackers.size()) common.insert(sequence);
    }
    summary->allSequences[protocol] = static_cast<unsigned int>(finished.size());
    summary->commonSequences[protocol] = static_cast<unsigned int>(common.size());
    for (const std::string& tracker : trackers) {
      SummaryRow total;
      total.protocol = protocol;
      total.sequence = "overall";
      total.tracker = tracker;
      std::vector<EaoFragment> fragments;
      for (const SummaryRow& row : summary->rows) {
        if (row.protocol == protocol && row.tracker == tracker && common.count(row.sequence)) {
          total.score.add(row.score);
          fragments.insert(fragments.end(), row.fragments.begin(), row.fragments.end());
        }
      }
      if (protocol != Protocol::unsupervised) {
        total.expectedOverlap = expectedOverlapCurve(fragments);
        total.eao =
            expectedAverageOverlap(total.expectedOverlap, summary->eaoLow, summary->eaoHigh);
      }
      summary->overall.push_back(total);
    }
  }
}

// Needs finishSummary first. One loop serves both tables: the chosen column array gives headers,
// widths and values, and the leading two columns grow with the longest name. A protocol without
// entries gives an empty string.
std::string formatTable(const Summary& summary, Protocol protocol) {
  const bool supervised = protocol != Protocol::unsupervised;
  const Column* columns = supervised ? SUPERVISED_COLUMNS : UNSUPERVISED_COLUMNS;
  const size_t columnCount =
      supervised ? std::size(SUPERVISED_COLUMNS) : std::size(UNSUPERVISED_COLUMNS);
  size_t sequenceWidth = std::strlen("sequence");
  size_t trackerWidth = std::strlen("tracker");
  const auto all = summary.allSequences.find(protocol);
  if (all == summary.allSequences.end()) return "";
  for (const SummaryRow& row : summary.rows) {
    if (row.protocol != protocol) continue;
    sequenceWidth = std::max(sequenceWidth, row.sequence.size());
    trackerWidth = std::max(trackerWidth, row.tracker.size());
  }
  std::string text = std::string(protocolName(protocol)) + " (" + protocolTitle(protocol) + ")\n";
  std::string header =
      pad("sequence", sequenceWidth, false) + "  " + pad("tracker", trackerWidth, false);
  for (size_t c = 0; c < columnCount; ++c) header += pad(columns[c].header, columns[c].width, true);
  text += header + "\n" + std::string(header.size(), '-') + "\n";
  const auto line = [&](const SummaryRow& row) {
    std::string out =
        pad(row.sequence, sequenceWidth, false) + "  " + pad(row.tracker, trackerWidth, false);
    for (size_t c = 0; c < columnCount; ++c) {
      out += pad(columns[c].value(row.score), columns[c].width, true);
    }
    return out + "\n";
  };
  for (const SummaryRow& row : summary.rows) {
    if (row.protocol == protocol) text += line(row);
  }
  text += std::string(header.size(), '-') + "\n";
  for (const SummaryRow& row : summary.overall) {
    if (row.protocol == protocol) text += line(row);
  }
  const unsigned int common = summary.commonSequences.at(protocol);
  text += "overall: the " + std::to_string(common) + " of " + std::to_string(all->second) +
          " sequences that every tracker finished";
  if (protocol != Protocol::unsupervised) {
    text +=
        "; accuracy: run means weighted by sequence length, as the VOT toolkit averages; "
        "pooled: over every frame";
  }
  text += "\n";
  if (!summary.trackerThreads.empty()) {
    text += "threads given to each TraX tracker (KORVA_THREADS): " + summary.trackerThreads + "\n";
  }
  for (const Incomplete& missing : summary.incomplete) {
    if (missing.protocol != protocol) continue;
    text +=
        "not finished: " + missing.sequence + ", " + missing.tracker + ": " + missing.reason + "\n";
  }
  return text;
}

// Ranks the overall rows of a supervised or realtime protocol by EAO and shows the accuracy and
// robustness ranks beside it; unsupervised gives an empty string. The pointers refer into
// summary.overall, which does not change during the call.
std::string formatRanking(const Summary& summary, Protocol protocol) {
  std::vector<const SummaryRow*> rows;
  for (const SummaryRow& row : summary.overall) {
    if (row.protocol == protocol && protocol != Protocol::unsupervised) rows.push_back(&row);
  }
  if (rows.empty()) return "";
  // Rank 1 for the best by `value` (higher is better; NaN last), ties sharing the better rank.
  const auto ranks = [&rows](double (*value)(const SummaryRow&)) {
    std::vector<unsigned int> out;
    for (const SummaryRow* row : rows) {
      // The rank is one more than the number of strictly better rows: 0.5, 0.5 and 0.3 get 1, 1
      // and 3. Comparisons with NaN are false, so the second condition counts a number as better
      // than NaN; two NaN values tie.
      unsigned int better = 0;
      for (const SummaryRow* other : rows) {
        const double a = value(*row), b = value(*other);
        better += b > a || (std::isnan(a) && !std::isnan(b)) ? 1 : 0;
      }
      out.push_back(better + 1);
    }
    return out;
  };
  const std::vector<unsigned int> byEao = ranks([](const SummaryRow& r) { return r.eao; });
  const std::vector<unsigned int> byAccuracy =
      ranks([](const SummaryRow& r) { return r.score.accuracy(); });
  const std::vector<unsigned int> byRobustness =
      ranks([](const SummaryRow& r) { return r.score.robustness(); });
  // Sorts indices rather than rows, because the three rank lists are indexed by the position in
  // rows. The stable sort leaves ties in the order of the overall rows.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&byEao](size_t a, size_t b) { return byEao[a] < byEao[b]; });
  size_t trackerWidth = std::strlen("tracker");
  for (const SummaryRow* row : rows) trackerWidth = std::max(trackerWidth, row->tracker.size());
  std::string text =
      "ranking (" + std::string(protocolName(protocol)) + "): EAO over lengths " +
      std::to_string(summary.eaoLow) + ".." + std::to_string(summary.eaoHigh) +
      (summary.eaoEstimated ? " frames (estimated from the sequence lengths as the VOT toolkit's "
                              "Matlab version does)\n"
                            : " frames (--eao-range)\n");
  const std::string header = pad("rank", 4, false) + "  " + pad("tracker", trackerWidth, false) +
                             pad("EAO", 7, true) + pad("accuracy", 9, true) +
                             pad("A rank", 7, true) + pad("robust", 7, true) +
                             pad("R rank", 7, true);
  text += header + "\n" + std::string(header.size(), '-') + "\n";
  for (size_t i : order) {
    const SummaryRow& row = *rows[i];
    text += pad(std::to_string(byEao[i]), 4, false) + "  " + pad(row.tracker, trackerWidth, false) +
            pad(fixed(row.eao, 3, "-"), 7, true) +
            pad(fixed(row.score.accuracy(), 3, "-"), 9, true) +
            pad(std::to_string(byAccuracy[i]), 7, true) +
            pad(fixed(row.score.robustness(), 3, "-"), 7, true) +
            pad(std::to_string(byRobustness[i]), 7, true) + "\n";
  }
  return text;
}

// Puts all protocols into one table: sequence rows, then unfinished runs, then overall rows, which
// carry the sequence name overall.
std::string formatCsv(const Summary& summary) {
  std::string text = CSV_HEADER;
  for (const SummaryRow& row : summary.rows) text += csvRow(row, summary.trackerThreads);
  for (const Incomplete& missing : summary.incomplete) text += csvIncomplete(missing);
  for (const SummaryRow& row : summary.overall) text += csvRow(row, summary.trackerThreads);
  return text;
}

// Assembles the text by hand. Keys are flat and those of a protocol begin with its name; each
// later piece brings its own leading comma, so a protocol without entries can be skipped without
// leaving a stray one.
std::string formatJson(const Summary& summary) {
  std::string text = "{\n  \"success_thresholds\": [";
  for (unsigned int t = 0; t < successThresholds; ++t) {
    text += (t ? ", " : "") + jsonNumber(static_cast<double>(t) / (successThresholds - 1));
  }
  text += "],\n  \"precision_pixels\": " + jsonNumber(precisionPixels) + ",\n  \"eao_range\": [" +
          std::to_string(summary.eaoLow) + ", " + std::to_string(summary.eaoHigh) +
          "],\n  \"eao_range_estimated\": " + (summary.eaoEstimated ? "true" : "false") +
          ",\n  \"tracker_threads\": " + jsonString(summary.trackerThreads);
  for (Protocol protocol : ALL_PROTOCOLS) {
    const auto all = summary.allSequences.find(protocol);
    if (all == summary.allSequences.end()) continue;
    const std::string name = protocolName(protocol);
    text += ",\n  \"" + name + "_overlap\": " + jsonString(overlapName(protocol)) + ",\n  \"" +
            name + "_sequences\": " + std::to_string(all->second) + ",\n  \"" + name +
            "_overall_sequences\": " + std::to_string(summary.commonSequences.at(protocol));
    std::string missingItems;
    for (const Incomplete& missing : summary.incomplete) {
      if (missing.protocol != protocol) continue;
      missingItems += (missingItems.empty() ? "\n    " : ",\n    ") +
                      std::string("{\"sequence\": ") + jsonString(missing.sequence) +
                      ", \"tracker\": " + jsonString(missing.tracker) +
                      ", \"reason\": " + jsonString(missing.reason) + "}";
    }
    text += ",\n  \"" + name + "_not_finished\": [" + missingItems +
            (missingItems.empty() ? "]" : "\n  ]");
    for (const char* part : {"rows", "overall"}) {
      const std::vector<SummaryRow>& rows =
          std::strcmp(part, "rows") == 0 ? summary.rows : summary.overall;
      std::string items;
      for (const SummaryRow& row : rows) {
        if (row.protocol == protocol)
          items += (items.empty() ? "\n    " : ",\n    ") + jsonRow(row);
      }
      text += ",\n  \"" + name + "_" + part + "\": [" + items + (items.empty() ? "]" : "\n  ]");
    }
  }
  return text + "\n}\n";
}

// Writes one key and value per line, with a fixed first line that readManifest checks. threads is
// left out when empty, because readManifest refuses a key without a value. Lists keep their order.
bool writeManifest(std::string* error, const std::string& out, const ShardManifest& manifest) {
  std::string text = "korva-eval shard\nindex " + std::to_string(manifest.index) + "\ncount " +
                     std::to_string(manifest.count) + "\n";
  for (const std::string& p : manifest.protocols) text += "protocol " + p + "\n";
  for (const std::string& t : manifest.trackers) text += "tracker " + t + "\n";
  for (const std::string& s : manifest.sequences) text += "sequence " + s + "\n";
  for (const std::string& s : manifest.settings) text += "setting " + s + "\n";
  if (!manifest.threads.empty()) text += "threads " + manifest.threads + "\n";
  return writeTextFile(error, (fs::path(out) / "shard.txt").string(), text);
}

bool readManifest(ShardManifest* manifest, std::string* error, const std::string& out) {
  const std::string path = (fs::path(out) / "shard.txt").string();
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line) || line != "korva-eval shard") {
    *error = out + ": no korva-eval output here (" + path + " is missing or foreign)";
    return false;
  }
  *manifest = ShardManifest();
  bool index = false, count = false;
  while (std::getline(file, line)) {
    // Only the first blank separates, so a value may contain blanks: sequence my car gives my car.
    // A line without a blank has an empty value and ends in the error branch.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    double number = 0;
    // parseDouble also accepts fractions, nan and huge values; these tests leave whole numbers
    // from 1 to below 1e9, which the cast keeps exact. Anything else falls through to the error
    // branch.
    if ((key == "index" || key == "count") && parseDouble(&number, value) && number >= 1 &&
        number == std::floor(number) && number < 1e9) {
      (key == "index" ? manifest->index : manifest->count) = static_cast<unsigned int>(number);
      (key == "index" ? index : count) = true;
    } else if (key == "protocol" && !value.empty()) {
      manifest->protocols.push_back(value);
    } else if (key == "tracker" && !value.empty()) {
      manifest->trackers.push_back(value);
    } else if (key == "sequence" && !value.empty()) {
      manifest->sequences.push_back(value);
    } else if (key == "setting" && !value.empty()) {
      manifest->settings.push_back(value);
    } else if (key == "threads" && !value.empty()) {
      manifest->threads = value;
    } else {
      *error = path + ": unexpected line '" + line + "'";
      return false;
    }
  }
  // index counts from 1, so index 3 of count 3 is valid and index 4 is not.
  if (!index || !count || manifest->index > manifest->count) {
    *error = path + ": no valid shard index and count";
    return false;
  }
  return true;
}

}  // namespace korva
