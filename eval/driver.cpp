#include "driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
#include <tuple>

#include "io.h"
#include "peers.h"
#include "plots.h"
#include "results.h"
#include "sequence.h"

namespace korva {

namespace {

namespace fs = std::filesystem;

// What a worker tells its parent, one line each: "f" per frame slot done, "f N" for N at once,
// "m <text>" per message. A line that cannot be written (the main process is gone) is said on
// standard error, once per process; the work goes on, its results still reach the files.
struct Reporter {
  int fd;

  void message(std::string text) const {
    std::replace(text.begin(), text.end(), '\n', ' ');
    send("m " + text + "\n");
  }
  static void frame(void* data) { static_cast<const Reporter*>(data)->send("f\n"); }
  void frames(size_t n) const {
    if (n > 0) send("f " + std::to_string(n) + "\n");
  }

 private:
  void send(const std::string& line) const {
    static bool told = false;
    if (trax::writeAll(fd, line) || told) return;
    told = true;
    std::cerr << "korva-eval: cannot report to the main process: " << std::strerror(errno)
              << std::endl;
  }
};

// Runs `work` in a child process and waits for it: its exit status, or -1 - signal when a signal
// ended it (a peer can crash inside OpenCV).
template <typename Work>
int isolated(const Work& work) {
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    const int status = work();
    std::cout.flush();
    std::cerr.flush();
    _exit(status);
  }
  if (pid < 0) return 1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1 - WTERMSIG(status);
}

std::unique_ptr<SequenceTracker> makeTracker(const EvalOptions& options,
                                             const TrackerEntry& entry) {
  if (entry.command.empty()) return createPeer(entry.name);
  TraxCommand command;
  command.command = entry.command;
  command.transport = options.transport;
  command.timeoutMs = options.timeoutMs;
  command.restart = options.restart;
  command.environment = entry.environment;
  if (std::getenv("KORVA_THREADS") == nullptr) {
    command.environment.emplace_back("KORVA_THREADS", trackerThreads(options.jobs));
  }
  return std::make_unique<TraxTracker>(command);
}

// Milliseconds to read each frame from disk and decode it, as a tracker that reads it must.
bool readFloor(std::vector<double>* ms, std::string* error, const Sequence& sequence) {
  ms->clear();
  for (const std::string& frame : sequence.frames) {
    const auto begin = std::chrono::steady_clock::now();
    const cv::Mat image = cv::imread(frame, cv::IMREAD_COLOR);
    const auto end = std::chrono::steady_clock::now();
    if (image.empty()) {
      *error = frame + ": cannot be read as an image";
      return false;
    }
    ms->push_back(std::chrono::duration<double, std::milli>(end - begin).count());
  }
  return true;
}

// One run of one tracker on one sequence under one protocol.
bool runOnce(std::vector<FrameRecord>* records, std::string* error, SequenceTracker& tracker,
             const EvalOptions& options, const Sequence& sequence, Protocol protocol,
             const Reporter& reporter) {
  void* data = const_cast<Reporter*>(&reporter);
  switch (protocol) {
    case Protocol::supervised:
      return runSupervised(records, error, tracker, sequence, options.supervised, &Reporter::frame,
                           data);
    case Protocol::realtime:
      return runRealtime(records, error, tracker, sequence, options.supervised, options.realtime,
                         &Reporter::frame, data);
    case Protocol::unsupervised:
      break;
  }
  return runUnsupervised(records, error, tracker, sequence, &Reporter::frame, data);
}

// One tracker on one sequence under one protocol, every repetition, in a process of its own, so
// that a tracker that crashes takes only its own run: writes the records (without reading times)
// or the failure file, and the log. True when the records were written.
bool runIsolated(const EvalOptions& options, const Sequence& sequence, Protocol protocol,
                 const TrackerEntry& entry, const Reporter& reporter) {
  const std::string what =
      "korva-eval: " + sequence.name + ": " + entry.name + " (" + protocolName(protocol) + ")";
  std::error_code ignored;
  fs::remove_all(resultsFolder(options.out, protocol, entry.name, sequence.name), ignored);
  const auto leftOut = [&](const std::string& reason) {
    reporter.message(what + " left out: " + reason);
    std::string error;
    if (!writeFailure(&error, options.out, protocol, entry.name, sequence.name, reason)) {
      reporter.message("korva-eval: " + error);
    }
  };
  const int status = isolated([&]() {
    Runs runs;
    std::string log;
    std::string error;
    bool done = true;
    while (done && runs.size() < options.repetitions && !canStopRepeating(runs)) {
      std::unique_ptr<SequenceTracker> tracker = makeTracker(options, entry);
      runs.emplace_back();
      done = runOnce(&runs.back(), &error, *tracker, options, sequence, protocol, reporter);
      log += tracker->log();
    }
    // The frames of the repetitions the early stop saved count as done.
    reporter.frames(sequence.frames.size() * (options.repetitions - runs.size()));
    const fs::path logPath = fs::path(options.out) / "logs" / protocolName(protocol) / entry.name /
                             (sequence.name + ".log");
    std::string why;
    if (!log.empty() && !writeTextFile(&why, logPath.string(), log)) {
      reporter.message("korva-eval: " + why);
    }
    if (!done) {
      leftOut(runs.size() > 1 ? "repetition " + std::to_string(runs.size()) + ": " + error : error);
      return 1;
    }
    if (!writeRuns(&error, options.out, protocol, entry.name, sequence.name, runs)) {
      reporter.message("korva-eval: " + error);
      return 1;
    }
    return 0;
  });
  if (status < 0) leftOut("it crashed (" + signalName(-1 - status) + ")");
  return status == 0;
}

// The success plot of one sequence (or of all) from the scores of its trackers.
bool plotScores(std::string* error, const std::string& png, const std::string& title,
                const std::vector<std::pair<std::string, Score>>& scores) {
  std::vector<std::string> names;
  std::vector<std::vector<double>> curves;
  std::vector<double> areas;
  for (const auto& [name, score] : scores) {
    std::vector<double> curve(successThresholds);
    score.successCurve(curve.data());
    names.push_back(name);
    curves.push_back(curve);
    areas.push_back(score.successArea());
  }
  return plotSuccess(error, png, title, names, curves, areas);
}

// The plots and overlays of one sequence under one protocol.
void drawSequence(const EvalOptions& options, const Sequence& sequence, Protocol protocol,
                  const std::vector<TrackerRun>& runs, const Reporter& reporter) {
  std::string error;
  if (options.plots && !plotOverlap(&error, options.out, protocol, sequence.name, runs)) {
    reporter.message("korva-eval: " + error);
  }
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

// Marks every pair of the sequence as not finished, with the reason, for the tables; returns the
// message to show.
std::string leaveOut(const EvalOptions& options, const std::string& sequence,
                     const std::string& reason) {
  std::string message = "korva-eval: " + sequence + " skipped: " + reason;
  for (Protocol protocol : options.protocols) {
    for (const TrackerEntry& entry : options.trackers) {
      std::string error;
      if (!writeFailure(&error, options.out, protocol, entry.name, sequence, reason)) {
        message += "; " + error;
      }
    }
  }
  return message;
}

// One sequence with every tracker under every protocol: the runs, then the reading floor (after
// the runs, so that it reads from the same warm cache as they did), then the results files, plots
// and overlays from the records. Returns true when every run succeeded.
bool runSequence(const EvalOptions& options, const Sequence& sequence, const Reporter& reporter) {
  for (const std::string& frame : sequence.frames) {
    if (!cv::haveImageReader(frame)) {
      reporter.message(
          leaveOut(options, sequence.name, frame + " is not an image OpenCV can read"));
      return false;
    }
  }
  bool complete = true;
  for (Protocol protocol : options.protocols) {
    for (const TrackerEntry& entry : options.trackers) {
      complete = runIsolated(options, sequence, protocol, entry, reporter) && complete;
    }
  }
  std::vector<double> readMs;
  std::string error;
  if (!readFloor(&readMs, &error, sequence)) {
    reporter.message(leaveOut(options, sequence.name, error));
    return false;
  }
  for (Protocol protocol : options.protocols) {
    std::map<std::string, Runs> records;
    std::vector<TrackerRun> runs;
    for (const TrackerEntry& entry : options.trackers) {
      Runs& run = records[entry.name];
      if (!readRuns(&run, &error, options.out, protocol, entry.name, sequence.name)) continue;
      for (std::vector<FrameRecord>& repetition : run) {
        for (size_t k = 0; k < repetition.size() && k < readMs.size(); ++k) {
          repetition[k].readMs = readMs[k];
        }
      }
      if (!writeRuns(&error, options.out, protocol, entry.name, sequence.name, run) ||
          !writeVotResults(&error, options.out, protocol, entry.name, sequence.name, run)) {
        reporter.message("korva-eval: " + error);
        complete = false;
        continue;
      }
      runs.push_back({entry.name, &run.front()});
    }
    if (!runs.empty()) drawSequence(options, sequence, protocol, runs, reporter);
  }
  return complete;
}

// Progress on standard error: a bar redrawn in place on a terminal; otherwise (logs, pipes, batch
// systems) a progress line at a steady interval, and a line per finished sequence.
class Progress {
 public:
  Progress(bool quiet, unsigned long long totalFrames, size_t sequences)
      : quiet_(quiet),
        terminal_(isatty(STDERR_FILENO) == 1),
        total_(totalFrames),
        sequences_(sequences),
        start_(std::chrono::steady_clock::now()),
        lined_(start_) {}

  void started(const std::string& name) { running_.push_back(name); }
  void frames(unsigned long long n) {
    done_ += n;
    const auto now = std::chrono::steady_clock::now();
    if (terminal_ && now - drawn_ > std::chrono::milliseconds(100)) draw();
    if (!terminal_ && !quiet_ && now - lined_ >= progressInterval) {
      std::cerr << progressLine(done_, total_, running_, seconds(now)) << "\n";
      lined_ = now;
    }
  }
  void message(const std::string& text) {
    clear();
    std::cerr << text << "\n";
    draw();
  }
  void finished(const std::string& name, bool complete) {
    ++finished_;
    running_.erase(std::find(running_.begin(), running_.end(), name));
    if (quiet_) return;
    if (terminal_) {
      draw();
    } else {
      std::cerr << "korva-eval: " << name << (complete ? " done (" : " done in part (") << finished_
                << " of " << sequences_ << " sequences)\n";
    }
  }
  void end() {
    clear();
    std::cerr.flush();
  }

 private:
  static constexpr std::chrono::seconds progressInterval{10};

  double seconds(std::chrono::steady_clock::time_point now) const {
    return std::chrono::duration<double>(now - start_).count();
  }
  void clear() {
    if (!quiet_ && terminal_ && shown_) std::cerr << "\r\033[K";
    shown_ = false;
  }
  void draw() {
    if (quiet_ || !terminal_) return;
    constexpr unsigned int width = 30;
    const double part = total_ == 0 ? 1 : static_cast<double>(done_) / total_;
    const unsigned int filled = static_cast<unsigned int>(part * width);
    const auto now = std::chrono::steady_clock::now();
    std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, '.') << "] "
              << static_cast<int>(part * 100) << "% " << done_ << "/" << total_ << " frames, "
              << finished_ << "/" << sequences_ << " sequences, "
              << remainingText(done_, total_, seconds(now)) << std::flush;
    shown_ = true;
    drawn_ = now;
  }

  bool quiet_;
  bool terminal_;
  unsigned long long total_;
  unsigned long long done_ = 0;
  size_t sequences_;
  size_t finished_ = 0;
  std::vector<std::string> running_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
  std::chrono::steady_clock::time_point lined_;
};

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  size_t sequence = 0;
  std::string pending;
};

// Starts a worker process for one sequence; its output comes back through a pipe.
bool startWorker(Worker* worker, std::string* error, const EvalOptions& options,
                 const Sequence& sequence) {
  int ends[2];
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
    _exit(complete ? 0 : 1);
  }
  close(ends[1]);
  worker->pid = pid;
  worker->fd = ends[0];
  return true;
}

// Reads what the worker sent; false at the end of its stream.
bool drainWorker(Worker& worker, Progress& progress) {
  char buffer[4096];
  const ssize_t n = ::read(worker.fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  worker.pending.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t end; (end = worker.pending.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = worker.pending.substr(start, end - start);
    if (line == "f") {
      progress.frames(1);
    } else if (line.compare(0, 2, "f ") == 0) {
      progress.frames(std::strtoull(line.c_str() + 2, nullptr, 10));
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
    while (next < sequences.size() && running.size() < options.jobs) {
      Worker worker;
      worker.sequence = next;
      std::string error;
      if (!startWorker(&worker, &error, options, sequences[next])) {
        progress.message(leaveOut(options, sequences[next].name, error));
        complete = false;
      } else {
        running.push_back(worker);
        progress.started(sequences[next].name);
      }
      ++next;
    }
    if (running.empty()) continue;
    std::vector<pollfd> polls;
    for (const Worker& w : running) polls.push_back({w.fd, POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) {
      progress.message(std::string("korva-eval: poll failed: ") + std::strerror(errno));
      return false;
    }
    for (size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0 || drainWorker(running[i], progress)) continue;
      Worker& w = running[i];
      close(w.fd);
      int status = 0;
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status)) {
        progress.message("korva-eval: " + sequences[w.sequence].name + ": the worker died (" +
                         signalName(WTERMSIG(status)) + "); its unfinished runs are left out");
      }
      const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      complete = complete && done;
      progress.finished(sequences[w.sequence].name, done);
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

// The pooled plots of the overall rows: the success curves of the unsupervised protocol; the
// expected-overlap curves and the accuracy-robustness plot of the others.
void plotOverall(const Summary& summary, const std::string& out) {
  std::string error;
  for (Protocol protocol : ALL_PROTOCOLS) {
    std::vector<std::pair<std::string, Score>> scores;
    std::vector<std::string> names;
    std::vector<std::vector<double>> curves;
    std::vector<double> eao, robustness, accuracy;
    for (const SummaryRow& row : summary.overall) {
      if (row.protocol != protocol) continue;
      scores.emplace_back(row.tracker, row.score);
      names.push_back(row.tracker);
      curves.push_back(row.expectedOverlap);
      eao.push_back(row.eao);
      robustness.push_back(row.score.robustness());
      accuracy.push_back(row.score.accuracy());
    }
    if (names.empty()) continue;
    const fs::path folder = fs::path(out) / "plots" / protocolName(protocol);
    const std::string all = std::string("all sequences (") + protocolName(protocol) + ")";
    const bool drawn =
        protocol == Protocol::unsupervised
            ? plotScores(&error, (folder / "overall_success.png").string(), all + ": success",
                         scores)
            : plotExpectedOverlap(&error, (folder / "overall_expected_overlap.png").string(),
                                  all + ": expected overlap, EAO over lengths " +
                                      std::to_string(summary.eaoLow) + ".." +
                                      std::to_string(summary.eaoHigh),
                                  names, curves, eao, summary.eaoLow, summary.eaoHigh) &&
                  plotAccuracyRobustness(&error, (folder / "overall_ar.png").string(),
                                         all + ": accuracy-robustness", names, robustness,
                                         accuracy);
    if (!drawn) std::cerr << "korva-eval: " << error << "\n";
  }
}

// Writes the tables and the pooled plots, prints the tables. False when a file failed.
bool writeSummary(const Summary& summary, const std::string& out, bool plots) {
  bool ok = true;
  std::string error;
  std::string table;
  for (Protocol protocol : ALL_PROTOCOLS) {
    const std::string part = formatTable(summary, protocol);
    if (part.empty()) continue;
    const std::string ranking = formatRanking(summary, protocol);
    table += (table.empty() ? "" : "\n") + part + (ranking.empty() ? "" : "\n" + ranking);
  }
  const fs::path folder(out);
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"table.txt", table},
                                   {"summary.csv", formatCsv(summary)},
                                   {"summary.json", formatJson(summary)}}) {
    if (!writeTextFile(&error, (folder / name).string(), text)) {
      std::cerr << "korva-eval: " << error << "\n";
      ok = false;
    }
  }
  if (plots) plotOverall(summary, out);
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

// The settings that change the scores, as "KEY VALUE", for the manifest: shards merge only when
// theirs are the same.
std::vector<std::string> settingsOf(const EvalOptions& options) {
  std::vector<std::string> settings = {
      "repetitions " + std::to_string(options.repetitions),
      "skip " + std::to_string(options.supervised.skipAfterFailure),
      "burn-in " + std::to_string(options.supervised.burnIn),
      std::string("restart ") + (options.restart ? "yes" : "no"),
  };
  if (std::find(options.protocols.begin(), options.protocols.end(), Protocol::realtime) !=
      options.protocols.end()) {
    char fps[32];
    std::snprintf(fps, sizeof fps, "%.17g", options.realtime.fps);
    settings.push_back(std::string("realtime-fps ") + fps);
    settings.push_back("realtime-grace " + std::to_string(options.realtime.grace));
  }
  return settings;
}

ShardManifest manifestOf(const EvalOptions& options) {
  ShardManifest manifest;
  manifest.index = options.shardIndex;
  manifest.count = options.shardCount;
  for (Protocol p : options.protocols) manifest.protocols.push_back(protocolName(p));
  manifest.trackers = trackerNames(options);
  manifest.settings = settingsOf(options);
  manifest.threads = trackerThreads(options.jobs);
  return manifest;
}

// Makes --out ready for a new run: created when missing; emptied when it holds an earlier
// korva-eval result, or anything with --force, so that nothing of another run stays beside the
// new one. False with the reason for a file, or a folder holding something else without --force.
bool prepareOutput(std::string* error, const EvalOptions& options) {
  const fs::path out(options.out);
  std::error_code failure;
  if (!fs::exists(out, failure)) {
    fs::create_directories(out, failure);
    if (failure) *error = "cannot make --out " + options.out + ": " + failure.message();
    return !failure;
  }
  if (!fs::is_directory(out, failure)) {
    *error = "--out " + options.out + " is not a folder";
    return false;
  }
  if (fs::is_empty(out, failure)) return true;
  // Emptying a folder that holds the sequences (or the shards) to read would lose them.
  const fs::path home = std::getenv("HOME") ? fs::path(std::getenv("HOME")) : fs::path();
  const fs::path outside = fs::weakly_canonical(out, failure);
  for (const fs::path& kept : {fs::path("/"), home, fs::current_path(failure)}) {
    if (!kept.empty() && fs::equivalent(kept, out, failure)) {
      *error = "--out " + options.out + " is " + kept.string() + ", which is never emptied";
      return false;
    }
  }
  for (const std::string& input : options.inputs) {
    const fs::path inside = fs::weakly_canonical(input, failure);
    const auto mismatch =
        std::mismatch(outside.begin(), outside.end(), inside.begin(), inside.end());
    if (mismatch.first == outside.end()) {
      *error = "--out " + options.out + " holds the input " + input + "; name another folder";
      return false;
    }
  }
  ShardManifest earlier;
  std::string why;
  if (!options.force && !readManifest(&earlier, &why, options.out)) {
    *error = "--out " + options.out +
             " holds files that are not a korva-eval result; name another folder, or add "
             "--force to replace what it holds";
    return false;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(out, failure)) {
    fs::remove_all(entry.path(), failure);
    if (failure) {
      *error = "cannot clear " + entry.path().string() + ": " + failure.message();
      return false;
    }
  }
  return true;
}

// Whether every TraX tracker starts and says hello, tried once before any sequence so that a
// command that cannot run stops the run at once; false after naming each that does not.
bool trackersStart(const EvalOptions& options) {
  bool all = true;
  for (const TrackerEntry& entry : options.trackers) {
    if (entry.command.empty()) continue;
    trax::Client client;
    trax::ClientOptions start;
    start.command = entry.command;
    start.transport = options.transport;
    start.timeoutMs = options.timeoutMs;
    start.environment = entry.environment;
    if (client.start(start) == TRAX_OK) {
      client.quit();
      continue;
    }
    std::cerr << "korva-eval: tracker " << entry.name << " cannot start: " << client.error()
              << "\n";
    all = false;
  }
  return all;
}

// Why an input names no sequence: a path that is no folder, or a folder with neither a
// ground-truth file nor subfolders. Empty when it names some.
std::string missingSequences(const std::string& input) {
  std::error_code failure;
  if (!fs::is_directory(input, failure)) return input + ": no such folder";
  if (isSequenceFolder(input)) return "";
  for (const fs::directory_entry& entry : fs::directory_iterator(input, failure)) {
    if (entry.is_directory(failure)) return "";
  }
  return input +
         ": no groundtruth.txt (VOT layout) or groundtruth_rect.txt (OTB layout), and no "
         "sequence folders in it";
}

// The sequences of this shard, read. A sequence that cannot be read is named on standard error
// and, in *unreadable, for the tables (its pairs marked not finished). True when every input
// named sequences and every one could be read.
bool loadSequences(std::vector<Sequence>* sequences, std::vector<std::string>* unreadable,
                   const EvalOptions& options) {
  bool complete = true;
  for (const std::string& input : options.inputs) {
    const std::string why = missingSequences(input);
    if (why.empty()) continue;
    std::cerr << "korva-eval: " << why << "\n";
    complete = false;
  }
  const std::vector<std::string> all = findSequences(options.inputs);
  if (all.empty()) std::cerr << "korva-eval: no sequences to evaluate\n";
  const std::vector<std::string> folders =
      shardFolders(all, options.shardIndex, options.shardCount);
  // A shard without sequences still writes its (empty) part, so that the merge finds it.
  if (folders.empty() && !all.empty()) {
    std::cerr << "korva-eval: shard " << options.shardIndex << " of " << options.shardCount
              << " has no sequences\n";
  }
  std::map<std::string, std::string> names;
  for (const std::string& folder : folders) {
    std::vector<Sequence> targets;
    std::string error;
    if (!loadTargets(&targets, &error, folder)) {
      std::cerr << "korva-eval: skipped " << folder << ": " << error << "\n";
      complete = false;
      const fs::path path(folder);
      const std::string name =
          (path.filename().empty() ? path.parent_path().filename() : path.filename()).string();
      std::error_code ignored;
      if (fs::is_directory(folder, ignored) && names.emplace(name, folder).second) {
        unreadable->push_back(name);
        leaveOut(options, name, error);
      }
      continue;
    }
    for (const Sequence& sequence : targets) {
      const auto [earlier, fresh] = names.emplace(sequence.name, folder);
      if (!fresh) {
        std::cerr << "korva-eval: skipped " << folder << ": a sequence named " << sequence.name
                  << " came already from " << earlier->second << "\n";
        complete = false;
        continue;
      }
      sequences->push_back(sequence);
    }
  }
  return complete && !all.empty();
}

// Writes the manifest and the tables, prints the tables and says where the files are. Returns
// the exit status.
int finishOutput(Summary& summary, const ShardManifest& manifest, const EvalOptions& options,
                 bool plots, bool overlays, bool complete) {
  const std::string& out = options.out;
  finishSummary(&summary, manifest.trackers, options.eaoLow, options.eaoHigh);
  summary.trackerThreads = manifest.threads;
  std::string error;
  if (!writeManifest(&error, out, manifest)) {
    std::cerr << "korva-eval: " << error << "\n";
    complete = false;
  }
  if (!summary.rows.empty() || !summary.incomplete.empty()) {
    complete = writeSummary(summary, out, plots) && complete;
    sayWhere(out, plots, overlays && !summary.rows.empty());
  }
  return complete && summary.incomplete.empty() ? 0 : 1;
}

// Reads the manifests of the shards to merge and checks that they fit: shards of one count, each
// once, run with the same trackers, protocols and settings. False (after saying why) when they
// cannot be merged; *complete false when shards are missing or doubled.
bool readShards(std::vector<ShardManifest>* manifests, bool* complete, const EvalOptions& options) {
  for (const std::string& folder : options.inputs) {
    ShardManifest manifest;
    std::string error;
    if (!readManifest(&manifest, &error, folder)) {
      std::cerr << "korva-eval: " << error << "\n";
      return false;
    }
    manifests->push_back(manifest);
  }
  const ShardManifest& first = manifests->front();
  const auto joined = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? std::string("none") : text;
  };
  std::vector<unsigned int> seen(first.count + 1, 0);
  for (size_t i = 0; i < manifests->size(); ++i) {
    const ShardManifest& m = (*manifests)[i];
    const std::string& folder = options.inputs[i];
    if (m.count != first.count) {
      std::cerr << "korva-eval: " << folder << " is a shard of " << m.count << ", "
                << options.inputs[0] << " one of " << first.count << "\n";
      return false;
    }
    for (const auto& [what, mine, theirs] :
         {std::tuple{"trackers", &m.trackers, &first.trackers},
          std::tuple{"protocols", &m.protocols, &first.protocols},
          std::tuple{"settings", &m.settings, &first.settings}}) {
      if (*mine == *theirs) continue;
      std::cerr << "korva-eval: cannot merge shards run differently: " << folder << " has " << what
                << " " << joined(*mine) << ", " << options.inputs[0] << " " << joined(*theirs)
                << "\n";
      return false;
    }
    seen[m.index] += 1;
  }
  for (unsigned int i = 1; i <= first.count; ++i) {
    if (seen[i] == 1) continue;
    std::cerr << "korva-eval: shard " << i << " of " << first.count
              << (seen[i] == 0 ? " is missing" : " is given more than once") << "\n";
    *complete = false;
  }
  return true;
}

// Copies a shard's files into the merged folder. False (after saying why) when a part fails.
bool copyShard(const std::string& folder, const std::string& out) {
  bool ok = true;
  std::error_code failure;
  for (const char* part : {"results", "records", "logs", "plots", "overlays"}) {
    const fs::path from = fs::path(folder) / part;
    if (!fs::exists(from, failure)) continue;
    fs::copy(from, fs::path(out) / part,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, failure);
    if (failure) {
      std::cerr << "korva-eval: cannot copy " << from.string() << ": " << failure.message() << "\n";
      ok = false;
    }
  }
  return ok;
}

}  // namespace

std::string trackerThreads(unsigned int jobs) {
  const char* given = std::getenv("KORVA_THREADS");
  if (given != nullptr) return given;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
  return std::to_string(std::max(1u, static_cast<unsigned int>(usable) / std::max(1u, jobs)));
}

std::string remainingText(unsigned long long done, unsigned long long total, double seconds) {
  const auto clock = [](double s) {
    const long whole = std::lround(s);
    char text[32];
    if (whole >= 3600) {
      std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                    whole % 60);
    } else {
      std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return std::string(text);
  };
  std::string text = clock(seconds) + " elapsed, ";
  if (done == 0 || done > total) return text + "time left unknown";
  return text + "about " + clock(seconds * static_cast<double>(total - done) / done) + " left";
}

std::string progressLine(unsigned long long done, unsigned long long total,
                         const std::vector<std::string>& running, double seconds) {
  const int percent = total == 0 ? 100 : static_cast<int>(100.0 * done / total);
  std::string names;
  for (const std::string& name : running) names += (names.empty() ? "" : ", ") + name;
  return "korva-eval: " + std::to_string(done) + " of " + std::to_string(total) + " frames (" +
         std::to_string(percent) + "%)" + (names.empty() ? "" : ", running " + names) + "; " +
         remainingText(done, total, seconds);
}

std::vector<std::string> shardFolders(const std::vector<std::string>& folders, unsigned int index,
                                      unsigned int count) {
  std::vector<std::string> chosen;
  for (size_t j = index - 1; j < folders.size(); j += count) chosen.push_back(folders[j]);
  return chosen;
}

int runEvaluation(const EvalOptions& options) {
  // The peers run single-threaded, as korva does: their speed compares, and their results cannot
  // depend on how OpenCV splits the work.
  cv::setNumThreads(1);
  std::string error;
  if (!prepareOutput(&error, options)) {
    std::cerr << "korva-eval: " << error << "\n";
    return 2;
  }
  std::vector<Sequence> sequences;
  std::vector<std::string> unreadable;
  bool complete = loadSequences(&sequences, &unreadable, options);
  if (!sequences.empty() && !trackersStart(options)) return 2;
  bool plots = options.plots;
  if (plots && !sequences.empty() && !gnuplotAvailable()) {
    std::cerr << "korva-eval: gnuplot cannot be started, so there are no plots (Debian package "
                 "gnuplot-nox)\n";
    plots = false;
  }
  EvalOptions run = options;
  run.plots = plots;
  unsigned long long totalFrames = 0;
  for (const Sequence& s : sequences) totalFrames += s.frames.size();
  totalFrames *= options.trackers.size() * options.protocols.size() * options.repetitions;
  Progress progress(options.quiet, totalFrames, sequences.size());
  complete = runWorkers(run, sequences, progress) && complete;
  progress.end();

  ShardManifest manifest = manifestOf(options);
  for (const Sequence& sequence : sequences) manifest.sequences.push_back(sequence.name);
  // Sequences that could not be read are named in the tables too.
  manifest.sequences.insert(manifest.sequences.end(), unreadable.begin(), unreadable.end());
  std::sort(manifest.sequences.begin(), manifest.sequences.end());
  Summary summary;
  addFolder(&summary, options.out, options.protocols, manifest.sequences, manifest.trackers,
            options.supervised);
  return finishOutput(summary, manifest, options, plots && !sequences.empty(),
                      options.overlays > 0 && !sequences.empty(), complete);
}

int runMerge(const EvalOptions& options) {
  std::vector<ShardManifest> manifests;
  bool complete = true;
  if (!readShards(&manifests, &complete, options)) return 1;
  bool intoInput = false;
  std::error_code ignored;
  for (const std::string& folder : options.inputs) {
    intoInput = intoInput || fs::equivalent(folder, options.out, ignored);
  }
  std::string error;
  if (!intoInput && !prepareOutput(&error, options)) {
    std::cerr << "korva-eval: " << error << "\n";
    return 2;
  }
  ShardManifest merged = manifests[0];
  merged.index = merged.count = 1;
  merged.sequences.clear();
  // Shards on other machines may have given their trackers other thread counts.
  for (const ShardManifest& m : manifests) {
    if (m.threads != merged.threads) merged.threads = "varied by shard";
  }
  std::vector<Protocol> protocols;
  for (Protocol p : ALL_PROTOCOLS) {
    const std::vector<std::string>& names = merged.protocols;
    if (std::find(names.begin(), names.end(), protocolName(p)) != names.end()) {
      protocols.push_back(p);
    }
  }
  Summary summary;
  std::set<std::string> sequences;
  for (size_t i = 0; i < manifests.size(); ++i) {
    const std::string& folder = options.inputs[i];
    std::vector<std::string> fresh;
    for (const std::string& sequence : manifests[i].sequences) {
      if (sequences.insert(sequence).second) {
        fresh.push_back(sequence);
        continue;
      }
      std::cerr << "korva-eval: sequence " << sequence << " of " << folder
                << " came already from another shard; left out\n";
      complete = false;
    }
    addFolder(&summary, folder, protocols, fresh, merged.trackers, options.supervised);
    merged.sequences.insert(merged.sequences.end(), fresh.begin(), fresh.end());
    if (!fs::equivalent(folder, options.out, ignored)) {
      complete = copyShard(folder, options.out) && complete;
    }
  }
  std::sort(merged.sequences.begin(), merged.sequences.end());
  const bool plots = options.plots && gnuplotAvailable();
  return finishOutput(summary, merged, options, plots, false, complete);
}

}  // namespace korva
