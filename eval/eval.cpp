/*
 * Drives a tracker through a sequence under one of three protocols and turns the per-frame records
 * into scores. The run functions fill one record per frame through the tracker interface:
 * supervised and realtime share a loop that restarts after a failure, unsupervised initialises
 * once. The records then go to the scoring functions, which keep sums rather than ratios so that
 * scores can be added before anything is divided, and to the expected-overlap functions, which cut
 * runs into fragments. NaN stands for "no value" throughout. TraxTracker implements the interface
 * on a TraX client process; its initialize must come before track, and finish ends the process.
 */
#include "eval.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace korva {

namespace {

// Marks a value that does not exist. It compares unequal to 0, so a frame without an overlap is
// not taken for a failure, and the scoring code filters it with isnan.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// A polygon is a flat list of x, y pairs, so 8 values make 4 points.
unsigned int pointCount(const Polygon& p) { return static_cast<unsigned int>(p.size() / 2); }

}  // namespace

// Decides whether a frame can be scored or used to initialise: its truth must be a valid region
// with some area inside the image.
bool hasVisibleTruth(const Sequence& sequence, unsigned int k) {
  const Polygon& truth = sequence.groundTruth[k];
  if (!isValidRegion(truth.data(), pointCount(truth))) return false;
  // Without a known image size there is nothing to clip against, so a valid region is enough.
  if (sequence.width <= 0 || sequence.height <= 0) return true;
  const Polygon inside =
      clipToImage(truth.data(), pointCount(truth), sequence.width, sequence.height);
  // Compared with 0 and not with a sign, because the sign of the area only tells the direction in
  // which the points run.
  return signedArea(inside.data(), pointCount(inside)) != 0;
}

namespace {

// Compares an answer with frame k's ground truth, with the protocol's overlap (overlapName); a
// frame without visible truth compares as NaN.
void compare(FrameRecord& record, const Sequence& sequence, unsigned int k, Protocol protocol) {
  const Polygon& truth = sequence.groundTruth[k];
  // The overlap must be NaN here and not 0: supervisedLoop reads exactly 0 as a failure and would
  // restart the tracker over a frame where the target cannot be seen.
  if (!hasVisibleTruth(sequence, k)) {
    record.overlap = record.centreError = notANumber;
    return;
  }
  record.overlap =
      protocol == Protocol::unsupervised
          ? regionOverlap(record.answer.data(), pointCount(record.answer), truth.data(),
                          pointCount(truth), sequence.width, sequence.height)
          : rasterOverlap(record.answer.data(), pointCount(record.answer), truth.data(),
                          pointCount(truth), sequence.width, sequence.height);
  // An empty answer has no centre. The NaN stays in the list of errors in scoreRecords, where it
  // counts as a miss.
  record.centreError = record.answer.empty()
                           ? notANumber
                           : centreError(record.answer.data(), pointCount(record.answer),
                                         truth.data(), pointCount(truth));
}

// Blanks a record. Both loops do this to the whole sequence first, so a frame they never reach
// carries no overlap, error or time into the scores.
void skip(FrameRecord& record) {
  record = FrameRecord();
  record.overlap = record.centreError = record.trackerMs = notANumber;
}

// Starts the tracker on the ground truth of frame k. The answer is stored but not compared, since
// the tracker was just given the truth. When the tracker fails, the record keeps its blank state.
bool initializeAt(std::vector<FrameRecord>& records, std::string* error, SequenceTracker& tracker,
                  const Sequence& sequence, unsigned int k) {
  Answer answer;
  if (!tracker.initialize(&answer, error, sequence, k, sequence.groundTruth[k])) return false;
  FrameRecord& record = records[k];
  record.status = FrameStatus::initialized;
  record.answer = answer.region;
  record.trackerMs = answer.ms;
  record.overlap = record.centreError = notANumber;
  return true;
}

// Requests the answer for frame k and scores it at once. The status is always tracked here;
// supervisedLoop changes it to failed after looking at the overlap.
bool trackAt(std::vector<FrameRecord>& records, std::string* error, SequenceTracker& tracker,
             const Sequence& sequence, unsigned int k, Protocol protocol) {
  Answer answer;
  if (!tracker.track(&answer, error, sequence, k)) return false;
  FrameRecord& record = records[k];
  record.status = FrameStatus::tracked;
  record.answer = answer.region;
  record.trackerMs = answer.ms;
  compare(record, sequence, k, protocol);
  return true;
}

void tick(ProgressFunction progress, void* data) {
  if (progress) progress(data);
}

}  // namespace

const char* protocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::supervised:
      return "supervised";
    case Protocol::realtime:
      return "realtime";
    case Protocol::unsupervised:
      break;
  }
  return "unsupervised";
}

// Must agree with the choice made in compare: geometric for unsupervised, raster for the other
// two.
const char* overlapName(Protocol protocol) {
  return protocol == Protocol::unsupervised ? "geometric" : "raster";
}

const char* experimentName(Protocol protocol) {
  return protocol == Protocol::supervised ? "baseline" : protocolName(protocol);
}

// Tracked is the one status that gives -1, which sets it apart from the codes 0 to 2.
int frameCode(FrameStatus status) {
  switch (status) {
    case FrameStatus::initialized:
      return 1;
    case FrameStatus::failed:
      return 2;
    case FrameStatus::skipped:
      return 0;
    case FrameStatus::tracked:
      break;
  }
  return -1;
}

namespace {

// The realtime state of the VOT toolkit between answers: the time debt D (ms), the answer H
// that stands for the frames it covers, the grace answers K left.
struct Lateness {
  // How far the tracker is behind, in ms. Above one frame's budget, the next frame is not sent.
  double debtMs = 0;
  // The late answer that is recorded for unsent frames; meaningful only while there is a debt.
  Polygon held;
  // Late answers still forgiven, refilled at each initialisation.
  unsigned int grace = 0;
};

// After an answer that took `ms`: a late one leaves a debt (after the grace answers are spent)
// and stands for the frames the debt covers.
void afterAnswer(Lateness& late, double ms, const Polygon& answer, double budgetMs) {
  // Example at 20 fps, a budget of 50 ms: an answer after 130 ms leaves a debt of 80. The next
  // frame is covered by the held answer and the debt falls to 30; that is within the budget, so
  // the frame after it is sent. Its own answer then replaces the debt, so the leftover 30 is not
  // carried on.
  if (!(ms > budgetMs)) {
    late.debtMs = 0;
  } else if (late.grace > 0) {
    late.grace -= 1;
    late.debtMs = 0;
  } else {
    late.debtMs = ms - budgetMs;
    late.held = answer;
  }
}

// The supervised loop; with `realtime`, frames arrive at its rate and a late answer stands for
// the frames that arrived meanwhile.
bool supervisedLoop(std::vector<FrameRecord>* records, std::string* error, SequenceTracker& tracker,
                    const Sequence& sequence, const SupervisedOptions& options,
                    const RealtimeOptions* realtime, ProgressFunction progress,
                    void* progressData) {
  const unsigned int n = static_cast<unsigned int>(sequence.frames.size());
  // The time between two frames in ms, for example 50 at 20 fps. The 0 of the plain supervised run
  // is not used.
  const double budgetMs = realtime ? 1000.0 / realtime->fps : 0;
  const Protocol protocol = realtime ? Protocol::realtime : Protocol::supervised;
  records->assign(n, FrameRecord());
  for (FrameRecord& r : *records) skip(r);
  unsigned int k = 0;
  while (k < n) {
    // The tracker cannot be initialised without visible truth, so the start moves on to the first
    // frame that has it; the frames passed over stay blank.
    if (!hasVisibleTruth(sequence, k)) {
      tick(progress, progressData);
      ++k;
      continue;
    }
    if (!initializeAt(*records, error, tracker, sequence, k)) return false;
    // Created anew for each initialisation, so neither debt nor held answer survives a restart.
    Lateness late;
    if (realtime) {
      late.grace = realtime->grace;
      // The initialisation is timed like any other answer: a slow one uses up a grace answer or
      // delays the first frames.
      afterAnswer(late, (*records)[k].trackerMs, (*records)[k].answer, budgetMs);
    }
    tick(progress, progressData);
    for (++k; k < n; ++k) {
      FrameRecord& record = (*records)[k];
      if (realtime && late.debtMs > budgetMs) {
        // The frame is not sent: the late answer stands for it.
        late.debtMs -= budgetMs;
        record.status = FrameStatus::tracked;
        record.answer = late.held;
        record.trackerMs = notANumber;  // no request
        // The held answer is compared with the truth of the current frame, so a target that moves
        // away from it can cause a failure without any request.
        compare(record, sequence, k, protocol);
      } else {
        if (!trackAt(*records, error, tracker, sequence, k, protocol)) return false;
        // The reference sees what trackAt wrote, because both use the same element and the vector
        // is not resized during the run.
        if (realtime) afterAnswer(late, record.trackerMs, record.answer, budgetMs);
      }
      tick(progress, progressData);
      // Only an overlap of exactly 0 is a failure; NaN, from a frame without visible truth, lets
      // tracking go on.
      if (record.overlap == 0) {
        record.status = FrameStatus::failed;
        // With skipAfterFailure 5 and a failure at index 10, indices 11 to 14 are passed over and
        // the outer loop tries to initialise at 15. The passed frames still tick, so progress
        // reaches the full frame count.
        const unsigned int next = k + options.skipAfterFailure;
        for (++k; k < next && k < n; ++k) tick(progress, progressData);
        break;
      }
    }
  }
  // The run fails if the tracker does not end properly, even though the records are already
  // filled.
  return tracker.finish(error);
}

}  // namespace

bool runSupervised(std::vector<FrameRecord>* records, std::string* error, SequenceTracker& tracker,
                   const Sequence& sequence, const SupervisedOptions& options,
                   ProgressFunction progress, void* progressData) {
  return supervisedLoop(records, error, tracker, sequence, options, nullptr, progress,
                        progressData);
}

bool runRealtime(std::vector<FrameRecord>* records, std::string* error, SequenceTracker& tracker,
                 const Sequence& sequence, const SupervisedOptions& options,
                 const RealtimeOptions& realtime, ProgressFunction progress, void* progressData) {
  return supervisedLoop(records, error, tracker, sequence, options, &realtime, progress,
                        progressData);
}

// Initialises on the first frame only and never restarts: a frame with overlap 0 stays tracked and
// lowers the scores instead of counting as a failure.
bool runUnsupervised(std::vector<FrameRecord>* records, std::string* error,
                     SequenceTracker& tracker, const Sequence& sequence, ProgressFunction progress,
                     void* progressData) {
  const unsigned int n = static_cast<unsigned int>(sequence.frames.size());
  records->assign(n, FrameRecord());
  for (FrameRecord& r : *records) skip(r);
  if (!hasVisibleTruth(sequence, 0)) {
    *error = sequence.name + ": the first frame has no ground-truth region in the image";
    return false;
  }
  if (!initializeAt(*records, error, tracker, sequence, 0)) return false;
  tick(progress, progressData);
  for (unsigned int k = 1; k < n; ++k) {
    if (!trackAt(*records, error, tracker, sequence, k, Protocol::unsupervised)) return false;
    tick(progress, progressData);
  }
  return tracker.finish(error);
}

// Every field is a sum, so adding scores and dividing later weights each part by its size.
// Averaging finished ratios would give short sequences too much weight.
void Score::add(const Score& other) {
  frames += other.frames;
  sequences += other.sequences;
  runs += other.runs;
  weightedAccuracy += other.weightedAccuracy;
  meanFailures += other.meanFailures;
  weightedFailures += other.weightedFailures;
  accuracyFrames += other.accuracyFrames;
  overlapSum += other.overlapSum;
  failures += other.failures;
  for (unsigned int t = 0; t < successThresholds; ++t) successCounts[t] += other.successCounts[t];
  precisionHits += other.precisionHits;
  centreFrames += other.centreFrames;
  timedFrames += other.timedFrames;
  trackerMsSum += other.trackerMsSum;
  readFrames += other.readFrames;
  readMsSum += other.readMsSum;
}

// The mean over all counted frames pooled together, in contrast to accuracy(), which weights each
// sequence by its full length.
double Score::meanOverlap() const {
  return accuracyFrames == 0 ? notANumber : overlapSum / accuracyFrames;
}

// Sequences of 100 frames at 0.6 and 300 frames at 0.4 give (60 + 120) / 400 = 0.45.
double Score::accuracy() const { return frames == 0 ? notANumber : weightedAccuracy / frames; }

double Score::failuresPer100() const {
  return frames == 0 ? notANumber : 100.0 * meanFailures / frames;
}

// Uses the length-weighted mean of failures, divided by the mean sequence length. With 1 failure
// in 100 frames and 2 in 300, that is (100 + 600) / 400 = 1.75 failures over a mean length of 200,
// so the exponent is -robustnessSensitivity * 0.00875.
double Score::robustness() const {
  if (frames == 0 || sequences == 0) return notANumber;
  const double meanLength = static_cast<double>(frames) / sequences;
  return std::exp(-robustnessSensitivity * (weightedFailures / frames) / meanLength);
}

// Without counted frames the curve is all 0, not NaN, unlike meanOverlap; precision() does the
// same.
void Score::successCurve(double* success) const {
  for (unsigned int t = 0; t < successThresholds; ++t) {
    success[t] = accuracyFrames == 0 ? 0 : static_cast<double>(successCounts[t]) / accuracyFrames;
  }
}

double Score::successArea() const {
  double success[successThresholds];
  successCurve(success);
  // The namespace is needed: the plain name would find this member, which takes no argument.
  return korva::successArea(success);
}

double Score::precision() const {
  return centreFrames == 0 ? 0 : static_cast<double>(precisionHits) / centreFrames;
}

double Score::trackerMs() const {
  return timedFrames == 0 ? notANumber : trackerMsSum / timedFrames;
}

// NaN when no request was timed, since trackerMs() then is NaN.
double Score::fps() const { return 1000.0 / trackerMs(); }

double Score::readMs() const { return readFrames == 0 ? notANumber : readMsSum / readFrames; }

// Scores one run. Each frame adds to the read time, each answered request to the tracker time, and
// only tracked frames outside the burn-in with a known overlap count for accuracy, success and
// precision.
Score scoreRecords(const FrameRecord* records, unsigned int n, Protocol protocol,
                   const SupervisedOptions& options) {
  Score score;
  score.frames = n;
  std::vector<double> overlaps;
  std::vector<double> errors;
  // Starting at burnIn means that frames before the first initialisation are not treated as
  // burn-in.
  unsigned int sinceInitialization = options.burnIn;  // no initialisation seen yet
  for (unsigned int k = 0; k < n; ++k) {
    const FrameRecord& r = records[k];
    score.readFrames += 1;
    score.readMsSum += r.readMs;
    if (!std::isnan(r.trackerMs)) {  // a request was answered
      score.timedFrames += 1;
      score.trackerMsSum += r.trackerMs;
    }
    if (r.status == FrameStatus::initialized) sinceInitialization = 0;
    // With burnIn 10 and an initialisation at index 0, indices 1 to 9 are left out and index 10 is
    // the first to count. Each restart begins a new burn-in; unsupervised runs have none.
    const bool inBurnIn =
        protocol != Protocol::unsupervised && sinceInitialization < options.burnIn;
    ++sinceInitialization;
    if (r.status == FrameStatus::failed) score.failures += 1;
    // A failed frame has been counted just above and adds nothing to accuracy.
    if (r.status != FrameStatus::tracked || inBurnIn || std::isnan(r.overlap)) continue;
    overlaps.push_back(r.overlap);
    errors.push_back(r.centreError);
  }
  score.accuracyFrames = static_cast<unsigned int>(overlaps.size());
  for (double o : overlaps) score.overlapSum += o;
  for (unsigned int t = 0; t < successThresholds; ++t) {
    const double threshold = static_cast<double>(t) / (successThresholds - 1);
    // The comparison is strict, so an overlap of 0 does not succeed even at threshold 0, and a
    // perfect 1 does not succeed at the last threshold, 1.
    for (double o : overlaps) score.successCounts[t] += o > threshold ? 1 : 0;
  }
  // Counts frames whose centre error is NaN as well: an empty answer lowers precision instead of
  // dropping out of it.
  score.centreFrames = static_cast<unsigned int>(overlaps.size());
  for (double e : errors) score.precisionHits += e <= precisionPixels ? 1 : 0;
  score.sequences = 1;
  score.runs = 1;
  // A run without a counted frame has accuracy 0, and that 0 enters the toolkit's averages.
  score.weightedAccuracy = overlaps.empty() ? 0 : n * (score.overlapSum / overlaps.size());
  score.meanFailures = score.failures;
  score.weightedFailures = static_cast<double>(n) * score.failures;
  return score;
}

// Merges the repetitions of one sequence. No runs give an empty score, which adds nothing to a
// total.
Score scoreRuns(const Runs& runs, Protocol protocol, const SupervisedOptions& options) {
  Score score;
  if (runs.empty()) return score;
  for (const std::vector<FrameRecord>& run : runs) {
    score.add(scoreRecords(run.data(), static_cast<unsigned int>(run.size()), protocol, options));
  }
  const double count = static_cast<double>(runs.size());
  // The additions counted every repetition as a sequence of its own. Frames and sequences go back
  // to those of one run, and the weighted fields become means: three runs of 200 frames with 1, 2
  // and 3 failures give 200 frames and meanFailures 2. The pooled sums and their counts keep all
  // runs, so their ratios stay right.
  score.frames = static_cast<unsigned int>(runs.front().size());
  score.sequences = 1;
  score.weightedAccuracy /= count;
  score.meanFailures /= count;
  score.weightedFailures /= count;
  return score;
}

// Two runs agree when the same frames are tracked and the answers on them are equal or overlap by
// at least sameRunOverlap. Answers on other frames are not compared.
bool sameRun(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    const bool trackedA = a[k].status == FrameStatus::tracked;
    const bool trackedB = b[k].status == FrameStatus::tracked;
    if (trackedA != trackedB) return false;
    if (!trackedA || a[k].answer == b[k].answer) continue;
    const Polygon& p = a[k].answer;
    const Polygon& q = b[k].answer;
    // Written as a negated >= so that a NaN overlap counts as a difference.
    if (!(regionOverlap(p.data(), pointCount(p), q.data(), pointCount(q), 0, 0) >=
          sameRunOverlap)) {
      return false;
    }
  }
  return true;
}

// Every run is compared with the first only; a single differing run means the repetitions go on.
bool canStopRepeating(const Runs& runs) {
  constexpr size_t leastRuns = 3;
  if (runs.size() < leastRuns) return false;
  for (size_t r = 1; r < runs.size(); ++r) {
    if (!sameRun(runs[0], runs[r])) return false;
  }
  return true;
}

// Cuts a run into pieces from each initialisation up to, but not including, the next failure. With
// initialisations at 0 and 12 and a failure at 7 in 20 frames, the pieces are 0 to 6, marked
// failed, and 12 to 19, not failed.
void eaoFragments(std::vector<EaoFragment>* fragments, const std::vector<FrameRecord>& run) {
  std::vector<double> overlaps;
  std::vector<size_t> starts;
  std::vector<size_t> failures;
  for (size_t k = 0; k < run.size(); ++k) {
    const FrameRecord& r = run[k];
    // NaN overlaps also become 0 here, because NaN > 0 is false; this keeps NaN out of the running
    // sums.
    overlaps.push_back(r.status == FrameStatus::tracked && r.overlap > 0 ? r.overlap : 0);
    if (r.status == FrameStatus::initialized) starts.push_back(k);
    if (r.status == FrameStatus::failed) failures.push_back(k);
  }
  const auto piece = [&overlaps](size_t from, size_t to, bool failed) {
    return EaoFragment{std::vector<double>(overlaps.begin() + static_cast<long>(from),
                                           overlaps.begin() + static_cast<long>(to)),
                       failed};
  };
  if (failures.empty()) {
    fragments->push_back(piece(0, overlaps.size(), false));
    return;
  }
  // Pairing by position works because supervisedLoop alternates: each failure follows its own
  // initialisation.
  for (size_t m = 0; m < failures.size() && m < starts.size(); ++m) {
    fragments->push_back(piece(starts[m], failures[m], true));
  }
  // The last piece has no failure after it and reaches the end of the run. If the tracker was not
  // initialised again, there is no such piece.
  if (starts.size() > failures.size()) {
    fragments->push_back(piece(starts.back(), overlaps.size(), false));
  }
}

// Entry j is the mean overlap expected for a sequence of j + 1 frames. A failed fragment goes on
// as zeros to the longest length, while one that merely ended stops contributing, since its
// further course is unknown. For a failed 0, 0.8, 0.6 the values are 0, 0.8, 0.7, then 1.4 / 3 and
// so on.
std::vector<double> expectedOverlapCurve(const std::vector<EaoFragment>& fragments) {
  size_t longest = 0;
  for (const EaoFragment& f : fragments) longest = std::max(longest, f.overlaps.size());
  std::vector<double> sums(longest, 0);
  std::vector<double> counts(longest, 0);
  for (const EaoFragment& f : fragments) {
    double running = 0;
    for (size_t j = 0; j < longest; ++j) {
      const double a = j < f.overlaps.size() ? f.overlaps[j] : 0;
      // The initialisation frame is left out of the average, hence the division by j and not j +
      // 1.
      if (j > 0) running += a;
      if (!f.failed && j >= f.overlaps.size()) break;
      sums[j] += j == 0 ? a : running / static_cast<double>(j);
      counts[j] += 1;
    }
  }
  std::vector<double> curve(longest);
  // No count is 0: the longest fragment contributes to every entry.
  for (size_t j = 0; j < longest; ++j) curve[j] = sums[j] / counts[j];
  return curve;
}

// Averages the curve over lengths low to high, both included; length 1 is entry 0. A low of 0 is
// taken as 1, lengths beyond the curve are ignored, and NaN is returned if none remain.
double expectedAverageOverlap(const std::vector<double>& curve, unsigned int low,
                              unsigned int high) {
  double sum = 0;
  unsigned int count = 0;
  for (unsigned int length = std::max(low, 1u); length <= high && length <= curve.size();
       ++length) {
    if (std::isnan(curve[length - 1])) continue;
    sum += curve[length - 1];
    ++count;
  }
  return count == 0 ? notANumber : sum / count;
}

// Chooses the range of typical sequence lengths: estimates their density with a Gaussian kernel,
// then grows an interval from its peak. Without lengths both ends are 0.
void eaoInterval(unsigned int* low, unsigned int* high, const std::vector<unsigned int>& lengths) {
  *low = *high = 0;
  if (lengths.empty()) return;
  const double n = static_cast<double>(lengths.size());
  double mean = 0;
  for (unsigned int l : lengths) mean += l;
  mean /= n;
  double variance = 0;
  for (unsigned int l : lengths) variance += (l - mean) * (l - mean);
  variance /= n;
  const unsigned int longest = *std::max_element(lengths.begin(), lengths.end());
  // Equal lengths have no spread, so sigma would be 0 and the standardisation below would divide
  // by it.
  if (!(variance > 0)) {
    *low = *high = longest;
    return;
  }
  const double sigma = std::sqrt(variance);
  // The plug-in bandwidth of a Gaussian kernel, on the standardised lengths.
  const double pilot = std::pow(4 / (3 * n), 0.4);
  double roughness = 0;
  for (unsigned int a : lengths) {
    for (unsigned int b : lengths) {
      const double d = (a - mean) / sigma - (b - mean) / sigma;
      const double m = d * d / pilot;
      // The polynomial times the exponential is the fourth derivative of a Gaussian, up to its
      // constant; m is the squared distance because pilot is a squared bandwidth.
      roughness += std::exp(-m / 2) * (3 - 6 * m + m * m);
    }
  }
  roughness /= n * n * std::sqrt(2 * M_PI) * std::pow(pilot, 2.5);
  // The factor sigma turns the bandwidth from standardised units back into frames.
  const double kernel = sigma * std::pow(1 / (n * std::sqrt(4 * M_PI) * roughness), 0.2);
  // The density at lengths 1..longest, normalised to sum to 1 (density[x - 1] for length x).
  std::vector<double> density(longest, 0);
  double total = 0;
  for (unsigned int x = 1; x <= longest; ++x) {
    for (unsigned int l : lengths) {
      const double z = (x - static_cast<double>(l)) / kernel;
      // The constant factor of the Gaussian can be left out because the density is divided by its
      // total.
      density[x - 1] += std::exp(-z * z / 2);
    }
    total += density[x - 1];
  }
  for (double& p : density) p /= total;
  // The + 1 turns an index into a length. Among equal peaks the shortest length wins.
  unsigned int lo = static_cast<unsigned int>(std::max_element(density.begin(), density.end()) -
                                              density.begin() + 1);
  unsigned int hi = lo;
  double mass = density[lo - 1];
  // Grows the interval one length at a time towards the denser side (ties to the right) until it
  // holds half the density; the last length is reached only when both sides are at their ends.
  constexpr double half = 0.5;
  for (unsigned int step = 0; step <= longest; ++step) {
    const bool leftEnd = lo <= 1;
    const bool rightEnd = hi + 1 >= longest;
    if (leftEnd && rightEnd) {
      lo = 1;
      hi = longest;
      break;
    }
    // Index lo - 2 is the length just below the interval and hi the one just above. With densities
    // 0.1, 0.2, 0.3, 0.25, 0.15 the peak is 3; 0.25 beats 0.2, so the interval becomes 3 to 4 and
    // stops with a mass of 0.55.
    const bool left = rightEnd || (!leftEnd && density[lo - 2] > density[hi]);
    if (left) {
      --lo;
      mass += density[lo - 1];
    } else {
      ++hi;
      mass += density[hi - 1];
    }
    if (mass >= half) break;
  }
  *low = lo;
  *high = hi;
}

// The description is copied into the string at once, because strsignal may reuse its buffer.
std::string signalName(int signal) {
  const char* description = strsignal(signal);
  return "signal " + std::to_string(signal) +
         (description ? std::string(" (") + description + ")" : std::string());
}

// Rectangles become their corner polygon and polygons are copied; other region types give an empty
// polygon, which the scoring treats as an answer without a region.
Polygon polygonFromRegion(const trax::Region& region) {
  const std::vector<float>& v = region.values;
  if (region.type == TRAX_REGION_RECTANGLE && v.size() == 4) {
    return rectanglePolygon(v[0], v[1], v[2], v[3]);
  }
  if (region.type == TRAX_REGION_POLYGON) return Polygon(v.begin(), v.end());
  return Polygon();
}

// A previous process is asked to quit and its output saved before its client is replaced, since
// the output is read from that client.
bool TraxTracker::start(std::string* error) {
  if (client_) {
    client_->quit();
    keepLog();
  }
  client_ = std::make_unique<trax::Client>();
  trax::ClientOptions options;
  options.command = command_.command;
  options.transport = command_.transport;
  options.timeoutMs = command_.timeoutMs;
  options.environment = command_.environment;
  if (client_->start(options) != TRAX_OK) return failure(error, "does not start");
  return true;
}

// Call this only just before the client is replaced: log() appends the current client's output
// itself, so the text would otherwise appear twice.
void TraxTracker::keepLog() {
  if (client_) log_ += client_->errorOutput();
}

std::string TraxTracker::log() const { return client_ ? log_ + client_->errorOutput() : log_; }

// Builds the message and always returns false, so that callers can return it directly. Needs an
// existing client.
bool TraxTracker::failure(std::string* error, const std::string& what) {
  // The last lines of the tracker's standard error usually say why it stopped.
  constexpr size_t tailBytes = 400;
  std::string tail = client_->errorOutput();
  if (tail.size() > tailBytes) tail = "..." + tail.substr(tail.size() - tailBytes);
  *error = "tracker " + what + ": " + client_->error();
  // A tracker that died is named with its signal; one still running is killed by the client.
  if (!client_->exited()) {
    constexpr int reapMs = 1000;
    // Sets a short timeout before waiting, so that the exit signal can be read below without
    // holding up the evaluation for the full request timeout.
    client_->setTimeout(reapMs);
    client_->waitExit();
  }
  if (client_->exitSignal() != 0) *error += "; it died of " + signalName(client_->exitSignal());
  if (!tail.empty()) *error += "; its standard error ends with: " + tail;
  return false;
}

bool TraxTracker::initialize(Answer* answer, std::string* error, const Sequence& sequence,
                             unsigned int k, const Polygon& region) {
  // The process starts on first use and is kept for later initialisations unless restart is set.
  if ((!client_ || command_.restart) && !start(error)) return false;
  trax::Region request;
  request.type = TRAX_REGION_POLYGON;
  request.values.assign(region.begin(), region.end());
  trax::Region state;
  // The clock starts after any process start, so only the request itself is timed.
  const auto begin = std::chrono::steady_clock::now();
  const int result = client_->initialize(sequence.frames[k], request, &state);
  const auto end = std::chrono::steady_clock::now();
  if (result != TRAX_STATE)
    return failure(error, "failed on initialisation at frame " + std::to_string(k + 1));
  answer->region = polygonFromRegion(state);
  answer->ms = std::chrono::duration<double, std::milli>(end - begin).count();
  return true;
}

// Needs a successful initialize before it, which creates the client used here.
bool TraxTracker::track(Answer* answer, std::string* error, const Sequence& sequence,
                        unsigned int k) {
  trax::Region state;
  const auto begin = std::chrono::steady_clock::now();
  const int result = client_->frame(sequence.frames[k], &state);
  const auto end = std::chrono::steady_clock::now();
  if (result != TRAX_STATE) return failure(error, "failed at frame " + std::to_string(k + 1));
  answer->region = polygonFromRegion(state);
  answer->ms = std::chrono::duration<double, std::milli>(end - begin).count();
  return true;
}

bool TraxTracker::finish(std::string* error) {
  // A sequence with no visible truth never starts a process, and that is not an error.
  if (!client_) return true;
  if (client_->quit() != TRAX_OK) return failure(error, "did not end on quit");
  // A non-zero exit status fails the sequence even when every frame was answered.
  if (client_->exitCode() != 0) {
    return failure(error, "ended with status " + std::to_string(client_->exitCode()));
  }
  return true;
}

}  // namespace korva
