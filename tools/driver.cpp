/*
 * Evaluates trackers on image sequences and turns their per-frame records into tables, plots and
 * overlays. Command-line options are parsed and validated first; an evaluation then forks one
 * worker per sequence, and the worker forks again for each pair of protocol and tracker. Records
 * files in the output folder carry the results from one process to the next, while a pipe brings
 * progress and messages back to the parent. When the workers are done, the parent reads the
 * records again to build the summary; a merge does the same from the output folders of several
 * shards. A failed run or a skipped sequence makes the exit status 1 while the others go on,
 * whereas a failed plot is only reported.
 */
#include "driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>

#include "peers.h"
#include "plots.h"
#include "results.h"
#include "sequence.h"

namespace korva {

namespace {

namespace fs = std::filesystem;

// Each job costs a worker process, a pipe end in the parent and, below the worker, another process
// for the current run.
constexpr unsigned int maxJobs = 256;

// Options without and with a value; only --tracker may be repeated.
const std::set<std::string> FLAGS = {"--socket",   "--restart", "--merge",
                                     "--no-plots", "--quiet",   "--help"};
const std::set<std::string> VALUED = {"--out",     "--tracker", "--peers", "--protocol",
                                      "--timeout", "-j",        "--shard", "--overlays"};
// One day. In milliseconds that is 86400000, which still fits into the int that holds the timeout.
constexpr double maxTimeoutSeconds = 86400;

// Tracker names become parts of file and folder names, so a slash is refused, and so are "." and
// "..", which would lead to another folder.
bool isValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char can have for bytes outside
    // ASCII; hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// Parses a plain decimal count and leaves *out alone on failure. The test of the first character
// matters because strtoul itself accepts leading blanks and signs and would turn "-1" into a huge
// number. "8x" fails because characters remain after the number.
bool parseCount(unsigned int* out, const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > 1000000000ul) return false;
  *out = static_cast<unsigned int>(v);
  return true;
}

// Writes whole lines to a descriptor, retrying short writes.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Other errors drop the rest of the text, and the caller is not told.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// What a worker tells its parent, one line each: "f" per frame slot done, "m <text>" per message.
struct Reporter {
  // The write end of the worker's pipe, which the processes forked for single runs inherit. The
  // worker waits while such a process runs, so their lines do not mix.
  int fd;

  void message(std::string text) const {
    // A line break ends a message for drainWorker, so one inside the text would cut the message in
    // two.
    std::replace(text.begin(), text.end(), '\n', ' ');
    writeAll(fd, "m " + text + "\n");
  }
  // Static and taking void*, so that its address can serve as the plain progress callback of the
  // run functions; data must point to a Reporter that outlives the run.
  static void frame(void* data) { writeAll(static_cast<const Reporter*>(data)->fd, "f\n"); }
};

// Runs `work` in a child process and waits for it: its exit status, or -1 - signal when a signal
// ended it (a peer can crash inside OpenCV).
template <typename Work>
int isolated(const Work& work) {
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    const int status = work();
    std::cout.flush();
    std::cerr.flush();
    // _exit skips the exit handlers and static destructors inherited from the parent. It does not
    // flush C++ streams either, which is why they are flushed just before.
    _exit(status);
  }
  if (pid < 0) return 1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  // Signal 11 becomes -12, and -1 - (-12) gives 11 back to the caller. Exit statuses are 0 to 255,
  // so a negative result can only mean a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1 - WTERMSIG(status);
}

std::unique_ptr<SequenceTracker> makeTracker(const EvalOptions& options,
                                             const TrackerEntry& entry) {
  // An empty command marks a built-in OpenCV tracker, which is created by name; otherwise the
  // command line is run as a TraX tracker with the transport, timeout and restart settings of the
  // options.
  if (entry.command.empty()) return createPeer(entry.name);
  TraxCommand command;
  command.command = entry.command;
  command.transport = options.transport;
  command.timeoutMs = options.timeoutMs;
  command.restart = options.restart;
  return std::make_unique<TraxTracker>(command);
}

// Milliseconds to read each frame from disk and decode it, as a tracker that reads it must.
bool readFloor(std::vector<double>* ms, std::string* error, const Sequence& sequence) {
  ms->clear();
  for (const std::string& frame : sequence.frames) {
    const auto begin = std::chrono::steady_clock::now();
    const cv::Mat image = cv::imread(frame, cv::IMREAD_COLOR);
    const auto end = std::chrono::steady_clock::now();
    // imread returns an empty image on failure and does not throw. The times measured up to then
    // stay in the vector, so callers must look at the return value.
    if (image.empty()) {
      *error = frame + ": cannot be read as an image";
      return false;
    }
    ms->push_back(std::chrono::duration<double, std::milli>(end - begin).count());
  }
  return true;
}

// One tracker on one sequence under one protocol, in a process of its own, so that a tracker that
// crashes takes only its own run: writes the records (without reading times) and the log. True
// when the records were written.
bool runIsolated(const EvalOptions& options, const Sequence& sequence, Protocol protocol,
                 const TrackerEntry& entry, const Reporter& reporter) {
  const std::string path = recordsPath(options.out, protocol, entry.name, sequence.name);
  const std::string what =
      "korva-eval: " + sequence.name + ": " + entry.name + " (" + protocolName(protocol) + ")";
  std::error_code ignored;
  // Old results go first. Later steps take a missing records file to mean that the run was left
  // out, so a file surviving from an earlier evaluation would be scored as if it belonged to this
  // one.
  fs::remove(path, ignored);
  fs::remove_all(resultsFolder(options.out, protocol, entry.name, sequence.name), ignored);
  // The child works on a copy of this process's memory: what it changes is lost when it ends. Its
  // results therefore travel through the records file, its messages through the reporter and its
  // success through the exit status.
  const int status = isolated([&]() {
    std::unique_ptr<SequenceTracker> tracker = makeTracker(options, entry);
    std::vector<FrameRecord> records;
    std::string error;
    // The callback's parameter is a plain void*, so the const has to go here; Reporter::frame puts
    // it back and only reads.
    void* data = const_cast<Reporter*>(&reporter);
    const bool done =
        protocol == Protocol::supervised
            ? runSupervised(&records, &error, *tracker, sequence, options.supervised,
                            &Reporter::frame, data)
            : runUnsupervised(&records, &error, *tracker, sequence, &Reporter::frame, data);
    // The log is fetched and written before the outcome is looked at, so a failed run leaves its
    // log behind too. A log that cannot be written is reported but does not fail the run.
    const std::string log = tracker->log();
    const fs::path logPath = fs::path(options.out) / "logs" / protocolName(protocol) / entry.name /
                             (sequence.name + ".log");
    std::string why;
    if (!log.empty() && !writeTextFile(&why, logPath.string(), log)) {
      reporter.message("korva-eval: " + why);
    }
    if (!done) {
      reporter.message(what + " left out: " + error);
      return 1;
    }
    if (!writeRecords(&error, path, records)) {
      reporter.message("korva-eval: " + error);
      return 1;
    }
    return 0;
  });
  // A crashed child could not send a message, so the waiting process does it for the child. An
  // ordinary failure inside the child has been reported there already.
  if (status < 0) {
    reporter.message(what + " left out: it crashed (signal " + std::to_string(-1 - status) + ")");
  }
  return status == 0;
}

// The success plot of one sequence (or of all) from the scores of its trackers.
bool plotScores(std::string* error, const std::string& png, const std::string& title,
                const std::vector<std::pair<std::string, Score>>& scores) {
  std::vector<std::string> names;
  std::vector<std::vector<double>> curves;
  std::vector<double> areas;
  for (const auto& [name, score] : scores) {
    // successCurve writes through a bare pointer, so the vector must have its full size of
    // successThresholds values beforehand.
    std::vector<double> curve(successThresholds);
    score.successCurve(curve.data());
    // The three vectors are parallel: entry k of each belongs to the same tracker.
    names.push_back(name);
    curves.push_back(curve);
    areas.push_back(score.successArea());
  }
  return plotSuccess(error, png, title, names, curves, areas);
}

// The plots and overlays of one sequence under one protocol.
void drawSequence(const EvalOptions& options, const Sequence& sequence, Protocol protocol,
                  const std::vector<TrackerRun>& runs, const Reporter& reporter) {
  // Nothing is returned: a plot or overlay that fails is reported, but the sequence still counts
  // as complete.
  std::string error;
  if (options.plots && !plotOverlap(&error, options.out, protocol, sequence.name, runs)) {
    reporter.message("korva-eval: " + error);
  }
  // Success curves are drawn for the unsupervised protocol only; the overlap plot above is drawn
  // for either protocol.
  if (options.plots && protocol == Protocol::unsupervised) {
    std::vector<std::pair<std::string, Score>> scores;
    for (const TrackerRun& run : runs) {
      scores.emplace_back(run.tracker,
                          scoreRecords(run.records->data(),
                                       static_cast<unsigned int>(run.records->size()), protocol));
    }
    const fs::path png =
        fs::path(options.out) / "plots" / "unsupervised" / (sequence.name + "_success.png");
    if (!plotScores(&error, png.string(), sequence.name + ": success (unsupervised)", scores)) {
      reporter.message("korva-eval: " + error);
    }
  }
  const std::vector<unsigned int> frames =
      overlayFrames(static_cast<unsigned int>(sequence.frames.size()), options.overlays);
  if (!frames.empty() && !writeOverlays(&error, options.out, protocol, sequence, runs, frames)) {
    reporter.message("korva-eval: " + error);
  }
}

// One sequence with every tracker under every protocol: the runs, then the reading floor (after
// the runs, so that it reads from the same warm cache as they did), then the results files, plots
// and overlays from the records. Returns true when every run succeeded.
bool runSequence(const EvalOptions& options, const Sequence& sequence, const Reporter& reporter) {
  const std::string where = "korva-eval: " + sequence.name;
  // Checks every frame before the first tracker starts, so an unsupported file costs no tracker
  // time. This only asks whether OpenCV has a decoder for the file; a damaged image is noticed in
  // readFloor.
  for (const std::string& frame : sequence.frames) {
    if (!cv::haveImageReader(frame)) {
      reporter.message(where + " skipped: " + frame + " is not an image OpenCV can read");
      return false;
    }
  }
  bool complete = true;
  for (Protocol protocol : options.protocols) {
    for (const TrackerEntry& entry : options.trackers) {
      // The run stands on the left of &&, so it still takes place after an earlier failure. The
      // other way round, the first failure would skip all later runs.
      complete = runIsolated(options, sequence, protocol, entry, reporter) && complete;
    }
  }
  std::vector<double> readMs;
  std::string error;
  if (!readFloor(&readMs, &error, sequence)) {
    reporter.message(where + " skipped: " + error);
    return false;
  }
  for (Protocol protocol : options.protocols) {
    // Each TrackerRun points into this map. A std::map does not move its elements when others are
    // added, so the pointers stay valid; vectors held in a growing std::vector would not offer
    // that.
    std::map<std::string, std::vector<FrameRecord>> records;
    std::vector<TrackerRun> runs;
    for (const TrackerEntry& entry : options.trackers) {
      const std::string path = recordsPath(options.out, protocol, entry.name, sequence.name);
      std::error_code ignored;
      // No file means that the run failed, which has been reported and counted above.
      if (!fs::exists(path, ignored)) continue;
      std::vector<FrameRecord>& run = records[entry.name];
      if (!readRecords(&run, &error, path)) {
        reporter.message("korva-eval: " + error);
        complete = false;
        continue;
      }
      // The reading times belong to the sequence and are the same for every tracker. Both lengths
      // are checked, as the number of records need not equal the number of frames.
      for (size_t k = 0; k < run.size() && k < readMs.size(); ++k) run[k].readMs = readMs[k];
      // Replaces the records file by one with reading times; this second version is what the
      // parent reads for the summary.
      if (!writeRecords(&error, path, run) ||
          !writeVotResults(&error, options.out, protocol, entry.name, sequence.name, run)) {
        reporter.message("korva-eval: " + error);
        complete = false;
        continue;
      }
      runs.push_back({entry.name, &run});
    }
    if (!runs.empty()) drawSequence(options, sequence, protocol, runs, reporter);
  }
  return complete;
}

// Progress on standard error: a bar redrawn in place on a terminal, a line per finished sequence
// otherwise.
class Progress {
 public:
  Progress(bool quiet, unsigned long long totalFrames, size_t sequences)
      : quiet_(quiet),
        terminal_(isatty(STDERR_FILENO) == 1),
        total_(totalFrames),
        sequences_(sequences) {}

  // Counts every slot but redraws at most about ten times a second, so that fast trackers do not
  // flood the terminal.
  void frame() {
    ++done_;
    const auto now = std::chrono::steady_clock::now();
    if (now - drawn_ > std::chrono::milliseconds(100)) draw();
  }
  // Removes the bar, prints the text in its place and draws the bar again below it. Messages
  // appear in quiet mode too; only the bar and the lines for finished sequences are suppressed.
  void message(const std::string& text) {
    clear();
    std::cerr << text << "\n";
    draw();
  }
  // Called for failed sequences as well: the count says how many workers have ended, not how many
  // succeeded.
  void finished(const std::string& name) {
    ++finished_;
    if (quiet_) return;
    if (terminal_) {
      draw();
    } else {
      std::cerr << "korva-eval: " << name << " done (" << finished_ << " of " << sequences_
                << " sequences)\n";
    }
  }
  void end() {
    clear();
    std::cerr.flush();
  }

 private:
  void clear() {
    // Returns to the start of the line and erases it to its end, without moving to a new line.
    if (!quiet_ && terminal_ && shown_) std::cerr << "\r\033[K";
    shown_ = false;
  }
  void draw() {
    if (quiet_ || !terminal_) return;
    constexpr unsigned int width = 30;
    // Without any frames the bar counts as full, which avoids dividing zero by zero.
    const double part = total_ == 0 ? 1 : static_cast<double>(done_) / total_;
    // 45 of 100 frames give 13.5, cut to 13 marks and 17 dots. The frames done must not exceed the
    // total, since width - filled is unsigned.
    const unsigned int filled = static_cast<unsigned int>(part * width);
    std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, '.') << "] "
              << static_cast<int>(part * 100) << "% " << done_ << "/" << total_ << " frames, "
              << finished_ << "/" << sequences_ << " sequences" << std::flush;
    shown_ = true;
    drawn_ = std::chrono::steady_clock::now();
  }

  bool quiet_;
  bool terminal_;
  unsigned long long total_;
  unsigned long long done_ = 0;
  size_t sequences_;
  size_t finished_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point drawn_;
};

// A running worker as the parent sees it. It is copied as plain data and closes nothing by itself;
// runWorkers closes the descriptor and waits for the process.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  // Index into the list of sequences, used to name the worker's sequence in messages.
  size_t sequence = 0;
  // The start of a line whose end has not arrived yet.
  std::string pending;
};

// Starts a worker process for one sequence; its output comes back through a pipe.
bool startWorker(Worker* worker, std::string* error, const EvalOptions& options,
                 const Sequence& sequence) {
  int ends[2];
  // Close-on-exec keeps the pipe out of programs the worker starts. A tracker process holding the
  // write end would keep the stream open after the worker itself had gone.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot fork: ") + std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pid == 0) {
    close(ends[0]);
    Reporter reporter{ends[1]};
    const bool complete = runSequence(options, sequence, reporter);
    std::cout.flush();
    std::cerr.flush();
    // The status is the only thing that tells the parent whether the sequence was complete.
    _exit(complete ? 0 : 1);
  }
  // The parent must give up its own copy of the write end, or read would never report the end of
  // the stream and runWorkers would wait forever.
  close(ends[1]);
  worker->pid = pid;
  worker->fd = ends[0];
  return true;
}

// Reads what the worker sent; false at the end of its stream.
bool drainWorker(Worker& worker, Progress& progress) {
  char buffer[4096];
  // One read for each time poll reports the descriptor, so the parent does not block on a single
  // worker while others have something to say.
  const ssize_t n = ::read(worker.fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  worker.pending.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  // Handles complete lines and keeps the remainder. With "f\nf\nm sl" pending, two frames are
  // counted and "m sl" stays until the next read brings the rest of the message.
  for (size_t end; (end = worker.pending.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = worker.pending.substr(start, end - start);
    if (line == "f") {
      progress.frame();
    } else if (line.compare(0, 2, "m ") == 0) {
      progress.message(line.substr(2));
    }
  }
  worker.pending.erase(0, start);
  return true;
}

// Runs the sequences in worker processes, at most options.jobs at a time. Returns true when every
// worker reported complete success.
bool runWorkers(const EvalOptions& options, const std::vector<Sequence>& sequences,
                Progress& progress) {
  bool complete = true;
  std::vector<Worker> running;
  size_t next = 0;
  while (next < sequences.size() || !running.empty()) {
    // Fills the free places. A worker that cannot be started costs only its own sequence, and the
    // loop goes on with the next one.
    while (next < sequences.size() && running.size() < options.jobs) {
      Worker worker;
      worker.sequence = next;
      std::string error;
      if (!startWorker(&worker, &error, options, sequences[next])) {
        progress.message("korva-eval: " + sequences[next].name + " skipped: " + error);
        complete = false;
      } else {
        running.push_back(worker);
      }
      ++next;
    }
    // Happens when the last starts all failed. poll without descriptors and without a time limit
    // would never return.
    if (running.empty()) continue;
    std::vector<pollfd> polls;
    for (const Worker& w : running) polls.push_back({w.fd, POLLIN, 0});
    // An interrupted poll is no failure: the revents are still the zeros set above, so the loop
    // below finds nothing to do and the next round polls again.
    if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) {
      progress.message(std::string("korva-eval: poll failed: ") + std::strerror(errno));
      return false;
    }
    // Runs backwards because erasing a worker shifts those behind it. The ones still to be visited
    // keep their index, and with it their match in polls.
    for (size_t i = polls.size(); i-- > 0;) {
      // Tests for any event, not just POLLIN: when a worker has closed its end and no data is
      // left, poll may report a hang-up alone, and the read that follows then finds the end of the
      // stream.
      if (polls[i].revents == 0 || drainWorker(running[i], progress)) continue;
      Worker& w = running[i];
      close(w.fd);
      int status = 0;
      // The stream has ended, so the worker is exiting or has crashed. Waiting collects its status
      // and keeps it from staying behind as a zombie.
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status)) {
        progress.message("korva-eval: " + sequences[w.sequence].name +
                         ": the worker died (signal " + std::to_string(WTERMSIG(status)) +
                         "); its results are left out");
      }
      // The wait is already over at this point, so skipping the right-hand side after an earlier
      // failure loses nothing.
      complete = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      progress.finished(sequences[w.sequence].name);
      running.erase(running.begin() + static_cast<long>(i));
    }
  }
  return complete;
}

std::vector<std::string> trackerNames(const EvalOptions& options) {
  std::vector<std::string> names;
  for (const TrackerEntry& t : options.trackers) names.push_back(t.name);
  return names;
}

// Writes the tables and the pooled success plot, prints the tables. False when a file failed.
bool writeSummary(const Summary& summary, const std::string& out, bool plots) {
  bool ok = true;
  std::string error;
  std::string table;
  for (Protocol protocol : {Protocol::supervised, Protocol::unsupervised}) {
    const std::string part = formatTable(summary, protocol);
    // A protocol without a table is passed over, so evaluating just one protocol leaves no empty
    // section.
    if (part.empty()) continue;
    table += (table.empty() ? "" : "\n") + part;
  }
  const fs::path folder(out);
  // All three files are attempted even if one fails; each failure is reported and makes the result
  // false.
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"table.txt", table},
                                   {"summary.csv", formatCsv(summary)},
                                   {"summary.json", formatJson(summary)}}) {
    if (!writeTextFile(&error, (folder / name).string(), text)) {
      std::cerr << "korva-eval: " << error << "\n";
      ok = false;
    }
  }
  std::vector<std::pair<std::string, Score>> scores;
  for (const SummaryRow& row : summary.overall) {
    if (row.protocol == Protocol::unsupervised) scores.emplace_back(row.tracker, row.score);
  }
  if (plots && !scores.empty() &&
      !plotScores(&error, (folder / "plots" / "unsupervised" / "overall_success.png").string(),
                  "all sequences: success (unsupervised)", scores)) {
    // A missing plot is reported without changing the result, as for the plots of single
    // sequences.
    std::cerr << "korva-eval: " << error << "\n";
  }
  // The tables go to standard output while messages and progress go to standard error, so the
  // tables can be redirected by themselves.
  std::cout << table << std::flush;
  return ok;
}

void sayWhere(const std::string& out, bool plots, bool overlays) {
  const fs::path o(out);
  std::cerr << "korva-eval: tables in " << (o / "summary.csv").string() << ", "
            << (o / "summary.json").string() << " and " << (o / "table.txt").string()
            << "; VOT results in " << (o / "results").string();
  if (plots) std::cerr << "; plots in " << (o / "plots").string();
  if (overlays) std::cerr << "; overlays in " << (o / "overlays").string();
  std::cerr << "\n";
}

}  // namespace

// Checks the options as a whole and reports the first rule that is broken; *error is written only
// on failure. The functions below rely on several of these rules instead of testing them again.
bool EvalOptions::isValid(std::string* error) const {
  if (inputs.empty()) {
    *error = merge ? "no output folders to merge" : "no sequence folder given";
    return false;
  }
  // A merge takes its trackers from the manifests of the shards, so it needs none here.
  if (!merge && trackers.empty()) {
    *error = "no tracker to evaluate (--tracker none without --peers)";
    return false;
  }
  std::set<std::string> names;
  for (const TrackerEntry& t : trackers) {
    if (!isValidName(t.name)) {
      *error = "tracker name '" + t.name + "' is not made of letters, digits, '.', '_' and '-'";
      return false;
    }
    // The name is part of the path of every result, so two trackers of one name would overwrite
    // each other's files. Peers are in the same list: a TraX tracker may not share a name with a
    // chosen peer.
    if (!names.insert(t.name).second) {
      *error = "tracker name '" + t.name + "' given twice";
      return false;
    }
  }
  // With 0 jobs runWorkers would start nothing and loop without end.
  if (jobs < 1 || jobs > maxJobs) {
    *error = "-j must be between 1 and " + std::to_string(maxJobs);
    return false;
  }
  // shardFolders subtracts 1 from the index and advances by the count, so a zero in either would
  // break it.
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
  // The peer list comes from peerNames, the same source the parser checks against. Most other
  // defaults in the text are written by hand and must be edited along with the options they
  // describe.
  for (const std::string& p : peerNames()) peers += (peers.empty() ? "" : ",") + p;
  return "usage: korva-eval [options] SEQUENCE_OR_FOLDER...\n"
         "       korva-eval --merge --out DIR SHARD_OUTPUT...\n"
         "Runs TraX trackers and OpenCV's trackers on sequences (VOT or OTB layout) and scores\n"
         "them; a folder that is not a sequence stands for its subfolders.\n"
         "  --out DIR           output folder (korva-eval-out)\n"
         "  --tracker NAME=CMD  a TraX tracker and its command line, repeatable; without it\n"
         "                      korva=" +
         defaultTracker +
         "; 'none' leaves it out\n"
         "  --peers LIST        OpenCV trackers: all, none, or some of " +
         peers +
         " (none)\n"
         "  --protocol P        supervised, unsupervised or both (both)\n"
         "  --socket            talk TraX over a socket on 127.0.0.1, not standard streams\n"
         "  --restart           a new tracker process for every initialisation\n"
         "  --timeout S         seconds to wait for each answer of a tracker (30)\n"
         "  -j N                sequences in parallel, each in its own worker (1)\n"
         "  --shard I/N         only shard I of N (1 <= I <= N) of the sequences sorted by name\n"
         "  --merge             merge the output folders of shards into --out\n"
         "  --overlays N        frames drawn per sequence, with a contact sheet (8; 0: none)\n"
         "  --no-plots          no gnuplot plots\n"
         "  --quiet             no progress on standard error\n"
         "  --help              this text, on standard output\n";
}

// Splits a command line much like a shell, but expands nothing. The text run 'a b' "c\"d" "" gives
// four words: run, then a b, then c"d, then an empty one. On failure the words found so far may
// remain in the vector.
bool splitCommand(std::vector<std::string>* words, std::string* error, const std::string& text) {
  words->clear();
  std::string word;
  // Kept apart from the word's text, so that a pair of quotes with nothing between them still
  // yields an empty argument.
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Tested first, because inside single quotes a backslash has no special meaning.
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      // The next character is taken literally, inside double quotes as well, whatever it is. A
      // backslash at the very end has nothing to escape and is kept as an ordinary character.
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

bool parseEvalOptions(EvalOptions* options, bool* help, std::string* error, int argc,
                      const char* const* argv, const std::string& defaultTracker) {
  *options = EvalOptions();
  *help = false;
  std::set<std::string> seen;
  std::vector<TrackerEntry> trax;
  std::vector<TrackerEntry> peers;
  bool noDefault = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Whatever does not start with a dash is an input, and so is a lone "-". Inputs and options
    // may be mixed in any order.
    if (arg.size() < 2 || arg[0] != '-') {
      options->inputs.push_back(arg);
      continue;
    }
    const bool isFlag = FLAGS.count(arg) != 0;
    if (!isFlag && VALUED.count(arg) == 0) {
      *error = "unknown option " + arg;
      return false;
    }
    // The insertion happens for every option; --tracker is merely exempt from the complaint about
    // a repetition.
    if (!seen.insert(arg).second && arg != "--tracker") {
      *error = "option " + arg + " given twice";
      return false;
    }
    if (isFlag) {
      if (arg == "--socket") options->transport = trax::Transport::socket;
      if (arg == "--restart") options->restart = true;
      if (arg == "--merge") options->merge = true;
      if (arg == "--no-plots") options->plots = false;
      if (arg == "--quiet") options->quiet = true;
      if (arg == "--help") *help = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = "option " + arg + " needs a value";
      return false;
    }
    // The next argument is the value even if it starts with a dash: "--out --quiet" names a folder
    // "--quiet".
    const std::string value = argv[++i];
    const auto bad = [&]() {
      *error = "invalid value for " + arg + ": '" + value + "'";
      return false;
    };
    if (arg == "--out") {
      options->out = value;
    } else if (arg == "--tracker") {
      // Only switches the default tracker off. Trackers given by other --tracker options are still
      // evaluated.
      if (value == "none") {
        noDefault = true;
        continue;
      }
      // Splits at the first equals sign, so the command may contain more: "k=env A=1 run" is the
      // tracker k with the words env, A=1 and run. An empty name is refused later by isValid.
      const size_t equals = value.find('=');
      if (equals == std::string::npos) return bad();
      TrackerEntry entry;
      entry.name = value.substr(0, equals);
      if (!splitCommand(&entry.command, error, value.substr(equals + 1))) return false;
      trax.push_back(entry);
    } else if (arg == "--peers") {
      if (value == "none") continue;
      const std::vector<std::string> all = peerNames();
      std::vector<std::string> chosen;
      if (value == "all") {
        chosen = all;
      } else {
        // Starts with one empty item, and each comma opens another. "a,,b" therefore has an empty
        // item in the middle, which is refused as an unknown peer.
        std::vector<std::string> items(1);
        for (char c : value) {
          if (c == ',') {
            items.emplace_back();
          } else {
            items.back() += c;
          }
        }
        for (const std::string& name : items) {
          if (std::find(all.begin(), all.end(), name) == all.end()) {
            *error = "unknown peer '" + name + "' in --peers (all, none, or names from --help)";
            return false;
          }
          chosen.push_back(name);
        }
      }
      // The empty command is what makes makeTracker create an OpenCV tracker from this entry.
      for (const std::string& name : chosen) peers.push_back({name, {}});
    } else if (arg == "--protocol") {
      if (value == "supervised") {
        options->protocols = {Protocol::supervised};
      } else if (value == "unsupervised") {
        options->protocols = {Protocol::unsupervised};
      } else if (value != "both") {
        return bad();
      }
    } else if (arg == "--timeout") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // The comparisons are negated so that a NaN, which strtod accepts as input, fails them.
      if (value.empty() || *end != '\0' || !(seconds > 0) || !(seconds <= maxTimeoutSeconds)) {
        return bad();
      }
      // A positive value that rounds to nothing is raised to the shortest wait: 0.0001 s is 0.1
      // ms, rounded to 0 and lifted to 1.
      options->timeoutMs = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
    } else if (arg == "-j") {
      if (!parseCount(&options->jobs, value)) return bad();
    } else if (arg == "--shard") {
      const size_t slash = value.find('/');
      // "2/4" gives index 2 and count 4. Whether they fit together is left to isValid.
      if (slash == std::string::npos || !parseCount(&options->shardIndex, value.substr(0, slash)) ||
          !parseCount(&options->shardCount, value.substr(slash + 1))) {
        return bad();
      }
    } else if (arg == "--overlays") {
      if (!parseCount(&options->overlays, value)) return bad();
    }
  }
  // Help needs neither inputs nor valid combinations, so it returns before the checks. An option
  // that cannot be parsed is still an error, even beside --help.
  if (*help) return true;
  // The default command is stored as a single word and not split, so a path with spaces in it
  // works.
  if (trax.empty() && !noDefault && !options->merge) trax.push_back({"korva", {defaultTracker}});
  options->trackers = trax;
  // TraX trackers come first, then the peers. This order is also the order of the runs and of the
  // names in the manifest.
  options->trackers.insert(options->trackers.end(), peers.begin(), peers.end());
  return options->isValid(error);
}

std::vector<std::string> shardFolders(const std::vector<std::string>& folders, unsigned int index,
                                      unsigned int count) {
  std::vector<std::string> chosen;
  // Deals the folders out in turn: of seven folders, shard 2 of 3 gets the second and the fifth,
  // shard 1 the first, fourth and seventh. The shards cover everything without overlap only if
  // each of them sees the same list in the same order. An index beyond the list gives an empty
  // shard.
  for (size_t j = index - 1; j < folders.size(); j += count) chosen.push_back(folders[j]);
  return chosen;
}

int runEvaluation(const EvalOptions& options) {
  // The peers run single-threaded, as korva does: their speed compares, and their results cannot
  // depend on how OpenCV splits the work.
  cv::setNumThreads(1);
  bool complete = true;
  // The list is divided before any sequence is loaded, so a folder that fails to load does not
  // shift the others between shards.
  const std::vector<std::string> folders =
      shardFolders(findSequences(options.inputs), options.shardIndex, options.shardCount);
  std::vector<Sequence> sequences;
  std::map<std::string, std::string> names;
  for (const std::string& folder : folders) {
    Sequence sequence;
    std::string error;
    if (!loadSequence(&sequence, &error, folder)) {
      std::cerr << "korva-eval: skipped " << folder << ": " << error << "\n";
      complete = false;
      continue;
    }
    // Results are filed by sequence name, so a second sequence of the same name would overwrite
    // the first. The one that comes first in the list is kept.
    const auto [earlier, fresh] = names.emplace(sequence.name, folder);
    if (!fresh) {
      std::cerr << "korva-eval: skipped " << folder << ": a sequence named " << sequence.name
                << " came already from " << earlier->second << "\n";
      complete = false;
      continue;
    }
    sequences.push_back(sequence);
  }
  // A shard without sequences still writes its (empty) part, so that the merge finds it.
  if (folders.empty()) {
    std::cerr << "korva-eval: shard " << options.shardIndex << " of " << options.shardCount
              << " has no sequences\n";
  }
  bool plots = options.plots;
  if (plots && !gnuplotAvailable()) {
    std::cerr << "korva-eval: gnuplot cannot be started, so there are no plots (Debian package "
                 "gnuplot-nox)\n";
    plots = false;
  }
  // A copy for the workers, in which plots may have been switched off because gnuplot is missing.
  EvalOptions run = options;
  run.plots = plots;
  std::error_code failure;
  fs::create_directories(options.out, failure);
  unsigned long long totalFrames = 0;
  for (const Sequence& s : sequences) totalFrames += s.frames.size();
  // Each frame counts once per tracker and protocol: sequences of 100 and 50 frames with 3
  // trackers under 2 protocols make 900 slots. A skipped sequence or a crashed run leaves the bar
  // short of this total.
  totalFrames *= options.trackers.size() * options.protocols.size();
  Progress progress(options.quiet, totalFrames, sequences.size());
  // The workers must run even if a sequence was skipped above, so the call stands to the left of
  // &&.
  complete = runWorkers(run, sequences, progress) && complete;
  progress.end();

  Summary summary;
  ShardManifest manifest;
  manifest.index = options.shardIndex;
  manifest.count = options.shardCount;
  for (Protocol p : options.protocols) manifest.protocols.push_back(protocolName(p));
  manifest.trackers = trackerNames(options);
  // Reads the records in the order of the sequence list, so the summary does not depend on which
  // worker finished first.
  for (const Sequence& sequence : sequences) {
    bool any = false;
    for (Protocol protocol : options.protocols) {
      for (const TrackerEntry& tracker : options.trackers) {
        const std::string path = recordsPath(options.out, protocol, tracker.name, sequence.name);
        std::vector<FrameRecord> records;
        std::string error;
        if (!fs::exists(path, failure)) continue;
        if (!readRecords(&records, &error, path)) {
          std::cerr << "korva-eval: " << error << "\n";
          complete = false;
          continue;
        }
        addRun(&summary, protocol, sequence.name, tracker.name, records, options.supervised);
        any = true;
      }
    }
    // Only a sequence with at least one readable run is listed. A merge looks at the listed
    // sequences alone, so the others do not reach its summary.
    if (any) manifest.sequences.push_back(sequence.name);
  }
  finishSummary(&summary, manifest.trackers);
  std::string error;
  // Written even when no sequence is listed, because --merge refuses an output folder whose
  // manifest it cannot read.
  if (!writeManifest(&error, options.out, manifest)) {
    std::cerr << "korva-eval: " << error << "\n";
    complete = false;
  }
  complete = writeSummary(summary, options.out, plots) && complete;
  sayWhere(options.out, plots, options.overlays > 0);
  return complete ? 0 : 1;
}

int runMerge(const EvalOptions& options) {
  bool complete = true;
  std::vector<ShardManifest> manifests;
  for (const std::string& folder : options.inputs) {
    ShardManifest manifest;
    std::string error;
    // All manifests are read before anything is written, so a wrong folder stops the merge without
    // leaving a partial result.
    if (!readManifest(&manifest, &error, folder)) {
      std::cerr << "korva-eval: " << error << "\n";
      return 1;
    }
    manifests.push_back(manifest);
  }
  // At least one manifest exists here, since isValid refuses a merge without inputs.
  const unsigned int count = manifests[0].count;
  // Shards are numbered from 1, so slot 0 stays unused.
  std::vector<unsigned int> seen(count + 1, 0);
  for (size_t i = 0; i < manifests.size(); ++i) {
    // Folders with different counts come from different divisions of the sequences and cannot be
    // pieced together, so the merge stops.
    if (manifests[i].count != count) {
      std::cerr << "korva-eval: " << options.inputs[i] << " is a shard of " << manifests[i].count
                << ", " << options.inputs[0] << " one of " << count << "\n";
      return 1;
    }
    seen[manifests[i].index] += 1;
  }
  for (unsigned int i = 1; i <= count; ++i) {
    // A missing or repeated shard is reported and makes the exit status 1, but the rest is still
    // merged.
    if (seen[i] != 1) {
      std::cerr << "korva-eval: shard " << i << " of " << count
                << (seen[i] == 0 ? " is missing" : " is given more than once") << "\n";
      complete = false;
    }
  }
  // The union of all shards' trackers and protocols, in the order in which they first appear.
  std::vector<std::string> trackers;
  std::vector<std::string> protocols;
  for (const ShardManifest& m : manifests) {
    for (const std::string& t : m.trackers) {
      if (std::find(trackers.begin(), trackers.end(), t) == trackers.end()) trackers.push_back(t);
    }
    for (const std::string& p : m.protocols) {
      if (std::find(protocols.begin(), protocols.end(), p) == protocols.end()) {
        protocols.push_back(p);
      }
    }
  }
  Summary summary;
  ShardManifest merged;
  merged.protocols = protocols;
  merged.trackers = trackers;
  std::set<std::string> sequences;
  std::error_code failure;
  fs::create_directories(options.out, failure);
  for (size_t i = 0; i < manifests.size(); ++i) {
    const std::string& folder = options.inputs[i];
    for (const std::string& sequence : manifests[i].sequences) {
      if (!sequences.insert(sequence).second) {
        std::cerr << "korva-eval: sequence " << sequence << " of " << folder
                  << " came already from another shard; left out\n";
        complete = false;
        continue;
      }
      merged.sequences.push_back(sequence);
      // Tries both protocols for each tracker; the existence of a records file decides which of
      // them were evaluated.
      for (Protocol protocol : {Protocol::supervised, Protocol::unsupervised}) {
        for (const std::string& tracker : manifests[i].trackers) {
          const std::string path = recordsPath(folder, protocol, tracker, sequence);
          if (!fs::exists(path, failure)) continue;
          std::vector<FrameRecord> records;
          std::string error;
          if (!readRecords(&records, &error, path)) {
            std::cerr << "korva-eval: " << error << "\n";
            complete = false;
            continue;
          }
          addRun(&summary, protocol, sequence, tracker, records, options.supervised);
        }
      }
    }
    // The output folder may itself be one of the shards. Its files are in place already, and
    // copying them onto themselves would fail.
    if (fs::equivalent(folder, options.out, failure)) continue;
    for (const char* part : {"results", "records", "logs", "plots", "overlays"}) {
      const fs::path from = fs::path(folder) / part;
      if (!fs::exists(from, failure)) continue;
      // Overwriting lets a merge be repeated into the same folder. Tables and manifest are not
      // among the copied parts, as they are written anew below.
      fs::copy(from, fs::path(options.out) / part,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing, failure);
      if (failure) {
        std::cerr << "korva-eval: cannot copy " << from.string() << ": " << failure.message()
                  << "\n";
        complete = false;
      }
    }
  }
  // The shards took turns through the list, so joining them one after the other mixes up the
  // names; sorting gives an order independent of how the shards were listed.
  std::sort(merged.sequences.begin(), merged.sequences.end());
  finishSummary(&summary, trackers);
  std::string error;
  if (!writeManifest(&error, options.out, merged)) {
    std::cerr << "korva-eval: " << error << "\n";
    complete = false;
  }
  // Only the overall success plot is drawn again; the plots of single sequences were copied from
  // the shards.
  const bool plots = options.plots && gnuplotAvailable();
  complete = writeSummary(summary, options.out, plots) && complete;
  sayWhere(options.out, plots, false);
  return complete ? 0 : 1;
}

}  // namespace korva
