/*
 * Turns the per-frame records of tracker runs into files and result tables, and reads records and
 * shard manifests back. A run goes out through writeRecords and returns through readRecords.
 * addRun then scores it into a Summary, finishSummary sorts the rows and pools them, and
 * formatTable, formatCsv and formatJson print the result. finishSummary has to follow the last
 * addRun, because the overall rows are built from the rows present at that moment. File output
 * goes through writeTextFile, and functions that can fail return false with a reason in `error`.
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
#include <sstream>

namespace korva {

namespace {

namespace fs = std::filesystem;

// These words are stored in the records files and matched again by statusFromName, so changing one
// makes existing records unreadable.
const char* statusName(FrameStatus status) {
  switch (status) {
    case FrameStatus::initialized:
      return "init";
    case FrameStatus::tracked:
      return "track";
    case FrameStatus::failed:
      return "fail";
    // Leaves the switch for the final return, so a value outside the enumeration is written as
    // "skip" too.
    case FrameStatus::skipped:
      break;
  }
  return "skip";
}

// Inverts statusName by trying each status, which keeps the words in one place. A new status has
// to join this list, or readRecords refuses the lines that hold it. Without a match *status stays
// untouched.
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
  char text[32];
  // 17 significant digits are enough to restore any double: 0.1 is written as 0.10000000000000001
  // and reads back as 0.1. The longest such text has 24 characters, which fits the buffer.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Fixed decimals, or `missing` for NaN.
std::string fixed(double v, int decimals, const char* missing) {
  // Only NaN counts as missing; an infinity goes on to snprintf and prints as "inf".
  if (std::isnan(v)) return missing;
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Accepts a number only when it fills the whole text, so "1.5x" fails at the x. "nan" is accepted,
// which readRecords needs for the values exact wrote as NaN. *v may be changed even when the
// result is false.
bool parseDouble(double* v, const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  *v = std::strtod(text.c_str(), &end);
  return *end == '\0' && errno != ERANGE;
}

std::vector<std::string> splitCommas(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
  // getline delivers no field after a final comma, so the empty one is added here. A record
  // without an answer ends in a comma and would otherwise count six fields instead of seven.
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// Escapes quotes, backslashes and control characters; other bytes pass unchanged, so UTF-8 names
// stay as they are. The cast to unsigned char matters where char is signed: bytes from 0x80 up
// would be negative there and be taken for control characters.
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
  // JSON has no notation for NaN or infinity, so both become null.
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// Written by writeRecords and compared whole by readRecords. A changed column needs this text,
// recordFields, the writing loop and the field indices in readRecords changed together.
const char* recordsHeader = "frame,status,overlap,centre_error,tracker_ms,read_ms,answer";
constexpr unsigned int recordFields = 7;

// The answer's values separated by spaces (empty for no answer).
bool parseAnswer(Polygon* answer, const std::string& text) {
  answer->clear();
  std::istringstream values(text);
  for (std::string v; values >> v;) {
    double d = 0;
    // Gives up at the first bad value, leaving the ones before it in *answer; readRecords then
    // drops the whole record.
    if (!parseDouble(&d, v)) return false;
    answer->push_back(d);
  }
  // The values are x,y pairs, so an odd count is refused. An empty text gives zero values and
  // passes as no answer.
  return answer->size() % 2 == 0;
}

// Table columns beyond the sequence and tracker names: header, width, value.
struct Column {
  const char* header;
  // A minimum width: pad leaves longer text whole, which shifts the rest of that line.
  int width;
  // A plain function pointer is enough because the lambdas in the tables below capture nothing.
  std::string (*value)(const Score&);
};

// formatTable puts no separator between these columns, so each width has to leave room for a gap:
// "accuracy" has 8 characters in a width of 9. A NaN shows as "-".
const Column SUPERVISED_COLUMNS[] = {
    {"frames", 7, [](const Score& s) { return std::to_string(s.frames); }},
    {"accuracy", 9, [](const Score& s) { return fixed(s.meanOverlap(), 3, "-"); }},
    {"failures", 9, [](const Score& s) { return std::to_string(s.failures); }},
    {"fail/100", 9, [](const Score& s) { return fixed(s.failuresPer100(), 2, "-"); }},
    {"ms/frame", 9, [](const Score& s) { return fixed(s.trackerMs(), 2, "-"); }},
    {"fps", 8, [](const Score& s) { return fixed(s.fps(), 1, "-"); }},
    {"read ms", 8, [](const Score& s) { return fixed(s.readMs(), 2, "-"); }},
};

// As above for unsupervised runs. A value such as "0.512" takes 5 of the 6 characters under AUC,
// leaving one space before it.
const Column UNSUPERVISED_COLUMNS[] = {
    {"frames", 7, [](const Score& s) { return std::to_string(s.frames); }},
    {"overlap", 8, [](const Score& s) { return fixed(s.meanOverlap(), 3, "-"); }},
    {"AUC", 6, [](const Score& s) { return fixed(s.successArea(), 3, "-"); }},
    {"prec@20", 8, [](const Score& s) { return fixed(s.precision(), 3, "-"); }},
    {"ms/frame", 9, [](const Score& s) { return fixed(s.trackerMs(), 2, "-"); }},
    {"fps", 8, [](const Score& s) { return fixed(s.fps(), 1, "-"); }},
    {"read ms", 8, [](const Score& s) { return fixed(s.readMs(), 2, "-"); }},
};

std::string pad(const std::string& text, size_t width, bool right) {
  // Returning here also keeps the unsigned subtraction below from wrapping when the text is longer
  // than the width.
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

// One JSON object on one line. The keys in the middle depend on the row's protocol, so a reader
// has to know which array the object came from.
std::string jsonRow(const SummaryRow& row) {
  const Score& s = row.score;
  std::string out = "{\"sequence\": " + jsonString(row.sequence) +
                    ", \"tracker\": " + jsonString(row.tracker) +
                    ", \"frames\": " + std::to_string(s.frames);
  if (row.protocol == Protocol::supervised) {
    out += ", \"accuracy\": " + jsonNumber(s.meanOverlap()) +
           ", \"failures\": " + std::to_string(s.failures) +
           ", \"failures_per_100\": " + jsonNumber(s.failuresPer100());
  } else {
    out += ", \"mean_overlap\": " + jsonNumber(s.meanOverlap()) +
           ", \"auc\": " + jsonNumber(s.successArea()) +
           ", \"precision_20\": " + jsonNumber(s.precision()) + ", \"success\": [";
    // Filled by successCurve with one value per threshold; entry t belongs to entry t of
    // "success_thresholds" in formatJson.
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
  // A quote inside a quoted field is doubled, so a"b becomes "a""b".
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string csvRow(const SummaryRow& row) {
  const Score& s = row.score;
  const bool supervised = row.protocol == Protocol::supervised;
  // NaN becomes an empty cell, the same as a column that does not apply.
  const auto number = [](double v) { return fixed(v, 6, ""); };
  std::string out = std::string(protocolName(row.protocol)) + "," + csvField(row.sequence) + "," +
                    csvField(row.tracker) + "," + std::to_string(s.frames) + ",";
  // Both branches must fill the same six columns of formatCsv's header. After the supervised
  // values, four commas step over mean_overlap, auc and precision_20 to tracker_ms. In the other
  // branch, three leading commas leave accuracy, failures and failures_per_100 empty.
  out += supervised ? number(s.meanOverlap()) + "," + std::to_string(s.failures) + "," +
                          number(s.failuresPer100()) + ",,,,"
                    : ",,," + number(s.meanOverlap()) + "," + number(s.successArea()) + "," +
                          number(s.precision()) + ",";
  out += number(s.trackerMs()) + "," + number(s.fps()) + "," + number(s.readMs()) + "\n";
  return out;
}

}  // namespace

std::string recordsPath(const std::string& out, Protocol protocol, const std::string& tracker,
                        const std::string& sequence) {
  // Joining with / discards everything to the left when the right side is an absolute path, so
  // tracker and sequence have to be relative names.
  return (fs::path(out) / "records" / protocolName(protocol) / tracker / (sequence + ".csv"))
      .string();
}

std::string resultsFolder(const std::string& out, Protocol protocol, const std::string& tracker,
                          const std::string& sequence) {
  // Unlike in recordsPath, the tracker comes before the protocol, which is named by experimentName
  // here.
  return (fs::path(out) / "results" / tracker / experimentName(protocol) / sequence).string();
}

bool writeTextFile(std::string* error, const std::string& path, const std::string& text) {
  std::error_code failure;
  const fs::path parent = fs::path(path).parent_path();
  // The error code keeps this from throwing, and its value is not looked at: if the folder is
  // absent, opening the file fails and is reported below. A bare file name has no parent to
  // create.
  if (!parent.empty()) fs::create_directories(parent, failure);
  // Binary mode keeps '\n' as one byte on every platform; trunc replaces an existing file.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the test below.
  file.close();
  if (!file) {
    *error = path + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Builds the regions and times once in memory, then writes the same two texts under each
// repetition number.
bool writeVotResults(std::string* error, const std::string& out, Protocol protocol,
                     const std::string& tracker, const std::string& sequence,
                     const std::vector<FrameRecord>& records) {
  std::string regions;
  std::string times;
  for (const FrameRecord& r : records) {
    const int code = frameCode(r.status);
    // A code from 0 up stands alone on the line; a negative one means that the polygon is written
    // instead.
    if (code >= 0) {
      regions += std::to_string(code);
    } else {
      for (size_t i = 0; i < r.answer.size(); ++i) {
        regions += (i ? "," : "") + fixed(r.answer[i], 4, "nan");
      }
    }
    regions += '\n';
    // Milliseconds become seconds: 12.5 is written as 0.012500. A frame without a time gets 0, so
    // both files keep one line per frame.
    times += fixed(std::isnan(r.trackerMs) ? 0 : r.trackerMs / 1000, 6, "0") + '\n';
  }
  const fs::path folder = resultsFolder(out, protocol, tracker, sequence);
  for (unsigned int run = 1; run <= votRepetitions; ++run) {
    char name[16];
    // Gives "_001", "_002" and so on; even the largest 32-bit number needs only 12 of the 16
    // bytes.
    std::snprintf(name, sizeof name, "_%03u", run);
    // The first failure ends the loop, and files written before it stay on disk.
    if (!writeTextFile(error, (folder / (sequence + name + ".txt")).string(), regions) ||
        !writeTextFile(error, (folder / (sequence + name + "_time.value")).string(), times)) {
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
    // Frames are numbered from 1, and readRecords checks that number on every line.
    text += std::to_string(k + 1) + "," + statusName(r.status) + "," + exact(r.overlap) + "," +
            exact(r.centreError) + "," + exact(r.trackerMs) + "," + exact(r.readMs) + ",";
    // Spaces separate the values because commas separate the fields. Without an answer nothing is
    // added and the line ends in its comma.
    for (size_t i = 0; i < r.answer.size(); ++i) text += (i ? " " : "") + exact(r.answer[i]);
    text += "\n";
  }
  return writeTextFile(error, path, text);
}

bool readRecords(std::vector<FrameRecord>* records, std::string* error, const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": cannot be opened";
    return false;
  }
  // Only a file that opens clears the old records. After a bad line, the records read before it
  // remain in *records, so the caller must heed the result.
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
    // must be one more than the records read so far: after two records only 3 is accepted, so a
    // missing, repeated or reordered line is refused.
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

void addRun(Summary* summary, Protocol protocol, const std::string& sequence,
            const std::string& tracker, const std::vector<FrameRecord>& records,
            const SupervisedOptions& options) {
  SummaryRow row;
  row.protocol = protocol;
  row.sequence = sequence;
  row.tracker = tracker;
  row.score =
      scoreRecords(records.data(), static_cast<unsigned int>(records.size()), protocol, options);
  // Appends without looking for an existing row, so a run added twice also counts twice in the
  // overall row.
  summary->rows.push_back(row);
}

void finishSummary(Summary* summary, const std::vector<std::string>& trackers) {
  summary->trackers = trackers;
  // A tracker's position in the given list; a name not in it gets the list's size and sorts behind
  // the others.
  const auto rank = [&trackers](const std::string& name) {
    return std::find(trackers.begin(), trackers.end(), name) - trackers.begin();
  };
  std::sort(summary->rows.begin(), summary->rows.end(),
            [&rank](const SummaryRow& a, const SummaryRow& b) {
              if (a.protocol != b.protocol) return a.protocol < b.protocol;
              if (a.sequence != b.sequence) return a.sequence < b.sequence;
              return rank(a.tracker) < rank(b.tracker);
            });
  // Emptied first so that a second call, after more runs were added, does not repeat the overall
  // rows.
  summary->overall.clear();
  for (Protocol protocol : {Protocol::supervised, Protocol::unsupervised}) {
    // Follows the given list, so a tracker missing from it keeps its rows but gets no overall row.
    for (const std::string& tracker : trackers) {
      SummaryRow total;
      total.protocol = protocol;
      total.sequence = "overall";
      total.tracker = tracker;
      bool any = false;
      for (const SummaryRow& row : summary->rows) {
        if (row.protocol == protocol && row.tracker == tracker) {
          total.score.add(row.score);
          any = true;
        }
      }
      // A tracker that did not run under this protocol gets no row instead of an empty score.
      if (any) summary->overall.push_back(total);
    }
  }
}

std::string formatTable(const Summary& summary, Protocol protocol) {
  const bool supervised = protocol == Protocol::supervised;
  const Column* columns = supervised ? SUPERVISED_COLUMNS : UNSUPERVISED_COLUMNS;
  const size_t columnCount =
      supervised ? std::size(SUPERVISED_COLUMNS) : std::size(UNSUPERVISED_COLUMNS);
  // The name columns start at the width of their headings and grow to the longest name. Overall
  // rows need no measuring: "overall" is shorter than "sequence", and their trackers occur in the
  // rows.
  size_t sequenceWidth = std::strlen("sequence");
  size_t trackerWidth = std::strlen("tracker");
  bool any = false;
  for (const SummaryRow& row : summary.rows) {
    if (row.protocol != protocol) continue;
    any = true;
    sequenceWidth = std::max(sequenceWidth, row.sequence.size());
    trackerWidth = std::max(trackerWidth, row.tracker.size());
  }
  if (!any) return "";
  std::string text = supervised ? "supervised (VOT baseline: re-initialised 5 frames after a "
                                  "failure, accuracy without 10 frames of burn-in; overlap: the "
                                  "VOT toolkit's pixel raster, bounded to the image)\n"
                                : "unsupervised (initialised once, run to the end; overlap: "
                                  "geometric, polygons clipped to the image)\n";
  std::string header =
      pad("sequence", sequenceWidth, false) + "  " + pad("tracker", trackerWidth, false);
  // The finished header's length also sets the length of both dashed rules, so the widths must be
  // settled before this.
  for (size_t c = 0; c < columnCount; ++c) header += pad(columns[c].header, columns[c].width, true);
  text += header + "\n" + std::string(header.size(), '-') + "\n";
  // Shared by the ordinary and the overall rows, which keeps them aligned under one header.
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
  return text;
}

// Rows of both protocols share the header. Overall rows follow the others and are told apart only
// by "overall" in the sequence column.
std::string formatCsv(const Summary& summary) {
  std::string text =
      "protocol,sequence,tracker,frames,accuracy,failures,failures_per_100,mean_overlap,auc,"
      "precision_20,tracker_ms,fps,read_ms\n";
  for (const SummaryRow& row : summary.rows) text += csvRow(row);
  for (const SummaryRow& row : summary.overall) text += csvRow(row);
  return text;
}

std::string formatJson(const Summary& summary) {
  std::string text = "{\n  \"success_thresholds\": [";
  for (unsigned int t = 0; t < successThresholds; ++t) {
    // Spreads the thresholds evenly from 0 to 1, both included. The cast forces a floating-point
    // division; in integers all but the last would be 0.
    text += (t ? ", " : "") + jsonNumber(static_cast<double>(t) / (successThresholds - 1));
  }
  text += "],\n  \"precision_pixels\": " + jsonNumber(precisionPixels);
  // Writes four arrays, with keys made of the protocol's name, "_" and "rows" or "overall". One
  // without rows still appears, as [].
  for (Protocol protocol : {Protocol::supervised, Protocol::unsupervised}) {
    for (const char* part : {"rows", "overall"}) {
      const std::vector<SummaryRow>& rows =
          std::strcmp(part, "rows") == 0 ? summary.rows : summary.overall;
      std::string items;
      for (const SummaryRow& row : rows) {
        if (row.protocol == protocol)
          items += (items.empty() ? "\n    " : ",\n    ") + jsonRow(row);
      }
      text += ",\n  \"" + std::string(protocolName(protocol)) + "_" + part + "\": [" + items +
              (items.empty() ? "]" : "\n  ]");
    }
  }
  return text + "\n}\n";
}

bool writeManifest(std::string* error, const std::string& out, const ShardManifest& manifest) {
  std::string text = "korva-eval shard\nindex " + std::to_string(manifest.index) + "\ncount " +
                     std::to_string(manifest.count) + "\n";
  // One name per line behind its key. A name may contain spaces, since readManifest splits at the
  // first one only, but not a line end.
  for (const std::string& p : manifest.protocols) text += "protocol " + p + "\n";
  for (const std::string& t : manifest.trackers) text += "tracker " + t + "\n";
  for (const std::string& s : manifest.sequences) text += "sequence " + s + "\n";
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
  // ShardManifest starts with index 1 and count 1, which would pass for a valid shard, so these
  // flags record that both lines were really there.
  bool index = false, count = false;
  while (std::getline(file, line)) {
    // Splits at the first space: "sequence my clip" gives the value "my clip". Without a space the
    // whole line is the key and the value is empty, which every branch below refuses.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    double number = 0;
    // Takes whole numbers from 1 to below 1e9, which the cast to unsigned int can hold. "0", "2.5"
    // and "nan" fail and end as an unexpected line.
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
    } else {
      *error = path + ": unexpected line '" + line + "'";
      return false;
    }
  }
  // Shards count from 1, so index 3 of count 2 is refused, as is a file lacking either line.
  if (!index || !count || manifest->index > manifest->count) {
    *error = path + ": no valid shard index and count";
    return false;
  }
  return true;
}

}  // namespace korva
