/*
 * Runs a tracker over an image sequence under one of two protocols and reduces the outcome to
 * scores. The run functions fill one FrameRecord per frame through a SequenceTracker, which is
 * initialised before it tracks and finished after the last frame. scoreRecords() turns the records
 * into the sums and counts of a Score, whose methods divide only when asked, so scores can be
 * added first. TraxTracker does the tracker's part with a trax::Client. In the records, NaN marks
 * a measurement that does not exist, as opposed to a bad one.
 */
#include "eval.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace korva {

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// A polygon is a flat list of x, y pairs, so 8 values make 4 points.
unsigned int pointCount(const Polygon& p) { return static_cast<unsigned int>(p.size() / 2); }

}  // namespace

// The region must be valid and, when the image size is known, keep some area after clipping to the
// image. The run functions and compare() share this test, so they agree on which frames count. k
// must be a valid index into groundTruth.
bool hasVisibleTruth(const Sequence& sequence, unsigned int k) {
  const Polygon& truth = sequence.groundTruth[k];
  if (!isValidRegion(truth.data(), pointCount(truth))) return false;
  // Without a positive size there is nothing to clip to, so a valid region is enough.
  if (sequence.width <= 0 || sequence.height <= 0) return true;
  const Polygon inside =
      clipToImage(truth.data(), pointCount(truth), sequence.width, sequence.height);
  return signedArea(inside.data(), pointCount(inside)) != 0;
}

namespace {

// Compares an answer with frame k's ground truth, with the protocol's overlap (overlapName); a
// frame without visible truth compares as NaN.
void compare(FrameRecord& record, const Sequence& sequence, unsigned int k, Protocol protocol) {
  const Polygon& truth = sequence.groundTruth[k];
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
  // An empty answer has no centre. If its overlap is a number, scoreRecords() still counts the
  // frame for precision, as a miss.
  record.centreError = record.answer.empty()
                           ? notANumber
                           : centreError(record.answer.data(), pointCount(record.answer),
                                         truth.data(), pointCount(truth));
}

// Resets a record to its defaults with NaN measurements, the state a frame keeps if the run never
// hands it to the tracker.
void skip(FrameRecord& record) {
  record = FrameRecord();
  record.overlap = record.centreError = record.trackerMs = notANumber;
}

// Starts the tracker on frame k's ground truth. Overlap and error stay NaN, since comparing the
// answer with the region just supplied would say nothing about tracking. The record changes only
// on success.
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

// Needs a tracker that is already initialised. A zero overlap is still recorded as tracked here;
// runSupervised() changes the status to failed.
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
  return protocol == Protocol::supervised ? "supervised" : "unsupervised";
}

// Must match the choice made in compare(), which calls regionOverlap() for unsupervised and
// rasterOverlap() otherwise.
const char* overlapName(Protocol protocol) {
  return protocol == Protocol::unsupervised ? "geometric" : "raster";
}

const char* experimentName(Protocol protocol) {
  return protocol == Protocol::supervised ? "baseline" : "unsupervised";
}

// A tracked frame has no code of its own and gives -1.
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

// Alternates between initialising on ground truth and tracking until the overlap drops to zero. A
// successful run ticks once per frame, skipped frames included, so progress reaches the frame
// count. A tracker error ends the run at once, without finish().
bool runSupervised(std::vector<FrameRecord>* records, std::string* error, SequenceTracker& tracker,
                   const Sequence& sequence, const SupervisedOptions& options,
                   ProgressFunction progress, void* progressData) {
  const unsigned int n = static_cast<unsigned int>(sequence.frames.size());
  records->assign(n, FrameRecord());
  for (FrameRecord& r : *records) skip(r);
  unsigned int k = 0;
  while (k < n) {
    if (!hasVisibleTruth(sequence, k)) {
      tick(progress, progressData);
      ++k;
      continue;
    }
    if (!initializeAt(*records, error, tracker, sequence, k)) return false;
    tick(progress, progressData);
    for (++k; k < n; ++k) {
      if (!trackAt(*records, error, tracker, sequence, k, Protocol::supervised)) return false;
      FrameRecord& record = (*records)[k];
      tick(progress, progressData);
      // A frame without visible truth has a NaN overlap, which is not equal to 0, so tracking
      // continues through it.
      if (record.overlap == 0) {
        record.status = FrameStatus::failed;
        // With skipAfterFailure 5, a failure at index 10 skips 11 to 14 and the outer loop tries
        // to initialise at 15. Values 0 and 1 both skip nothing.
        const unsigned int next = k + options.skipAfterFailure;
        for (++k; k < next && k < n; ++k) tick(progress, progressData);
        break;
      }
    }
  }
  return tracker.finish(error);
}

// Initialises once, on the first frame, and never again: a zero overlap is simply recorded and
// tracking goes on.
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

// Adds raw sums and counts, so means taken afterwards weigh each frame equally, not each sequence.
void Score::add(const Score& other) {
  frames += other.frames;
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

double Score::meanOverlap() const {
  return accuracyFrames == 0 ? notANumber : overlapSum / accuracyFrames;
}

// The divisor is all frames, including skipped ones: 3 failures in 600 frames give 0.5.
double Score::failuresPer100() const {
  return frames == 0 ? notANumber : 100.0 * failures / frames;
}

// Writes successThresholds values, so the caller's array must hold that many. Without accuracy
// frames the curve is 0, whereas meanOverlap() is NaN.
void Score::successCurve(double* success) const {
  for (unsigned int t = 0; t < successThresholds; ++t) {
    success[t] = accuracyFrames == 0 ? 0 : static_cast<double>(successCounts[t]) / accuracyFrames;
  }
}

double Score::successArea() const {
  double success[successThresholds];
  successCurve(success);
  // The qualification is needed: the bare name would find this member, which hides the free
  // function.
  return korva::successArea(success);
}

double Score::precision() const {
  return centreFrames == 0 ? 0 : static_cast<double>(precisionHits) / centreFrames;
}

double Score::trackerMs() const {
  return timedFrames == 0 ? notANumber : trackerMsSum / timedFrames;
}

// A NaN time, when no frame was timed, carries through to a NaN rate.
double Score::fps() const { return 1000.0 / trackerMs(); }

double Score::readMs() const { return readFrames == 0 ? notANumber : readMsSum / readFrames; }

// Accuracy and precision use only tracked frames outside the burn-in whose overlap is a number.
// Failed frames count as failures and in the timing, but not in the mean overlap.
Score scoreRecords(const FrameRecord* records, unsigned int n, Protocol protocol,
                   const SupervisedOptions& options) {
  Score score;
  score.frames = n;
  std::vector<double> overlaps;
  std::vector<double> errors;
  unsigned int sinceInitialization = options.burnIn;  // no initialisation seen yet
  for (unsigned int k = 0; k < n; ++k) {
    const FrameRecord& r = records[k];
    score.readFrames += 1;
    score.readMsSum += r.readMs;
    if (r.status != FrameStatus::skipped) {
      score.timedFrames += 1;
      score.trackerMsSum += r.trackerMs;
    }
    if (r.status == FrameStatus::initialized) sinceInitialization = 0;
    // With burnIn 10, an initialisation at index 20 excludes 20 to 29, and 30 is the first frame
    // to count. The counter starts at burnIn so that frames before an initialisation are not taken
    // for burn-in.
    const bool inBurnIn = protocol == Protocol::supervised && sinceInitialization < options.burnIn;
    ++sinceInitialization;
    if (r.status == FrameStatus::failed) score.failures += 1;
    if (r.status != FrameStatus::tracked || inBurnIn || std::isnan(r.overlap)) continue;
    overlaps.push_back(r.overlap);
    errors.push_back(r.centreError);
  }
  score.accuracyFrames = static_cast<unsigned int>(overlaps.size());
  for (double o : overlaps) score.overlapSum += o;
  for (unsigned int t = 0; t < successThresholds; ++t) {
    // Thresholds run evenly from 0 to 1 inclusive. The comparison below is strict, so an overlap
    // of 0 passes none and even a perfect 1 misses the last.
    const double threshold = static_cast<double>(t) / (successThresholds - 1);
    for (double o : overlaps) score.successCounts[t] += o > threshold ? 1 : 0;
  }
  score.centreFrames = static_cast<unsigned int>(overlaps.size());
  // A NaN error fails this comparison, which makes an empty answer a miss.
  for (double e : errors) score.precisionHits += e <= precisionPixels ? 1 : 0;
  return score;
}

// A rectangle without exactly four values, or another region type, becomes an empty polygon, which
// compare() treats as an answer without a centre.
Polygon polygonFromRegion(const trax::Region& region) {
  const std::vector<float>& v = region.values;
  if (region.type == TRAX_REGION_RECTANGLE && v.size() == 4) {
    return rectanglePolygon(v[0], v[1], v[2], v[3]);
  }
  if (region.type == TRAX_REGION_POLYGON) return Polygon(v.begin(), v.end());
  return Polygon();
}

// Ends a previous client first and saves its error output, which would be lost when client_ is
// replaced.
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
  if (client_->start(options) != TRAX_OK) return failure(error, "does not start");
  return true;
}

// Call only just before client_ is replaced; otherwise log() would show the same output twice.
void TraxTracker::keepLog() {
  if (client_) log_ += client_->errorOutput();
}

std::string TraxTracker::log() const { return client_ ? log_ + client_->errorOutput() : log_; }

// Always returns false so that callers can return its result directly. It reads client_, which
// must be set.
bool TraxTracker::failure(std::string* error, const std::string& what) {
  // The last lines of the tracker's standard error usually say why it stopped.
  constexpr size_t tailBytes = 400;
  std::string tail = client_->errorOutput();
  if (tail.size() > tailBytes) tail = "..." + tail.substr(tail.size() - tailBytes);
  *error = "tracker " + what + ": " + client_->error();
  if (!tail.empty()) *error += "; its standard error ends with: " + tail;
  return false;
}

bool TraxTracker::initialize(Answer* answer, std::string* error, const Sequence& sequence,
                             unsigned int k, const Polygon& region) {
  // The first call starts the client; with restart set, each later one does too. This happens
  // before the clock starts, so launching is not part of the answer's time.
  if ((!client_ || command_.restart) && !start(error)) return false;
  trax::Region request;
  request.type = TRAX_REGION_POLYGON;
  request.values.assign(region.begin(), region.end());
  trax::Region state;
  const auto begin = std::chrono::steady_clock::now();
  const int result = client_->initialize(sequence.frames[k], request, &state);
  const auto end = std::chrono::steady_clock::now();
  if (result != TRAX_STATE)
    return failure(error, "failed on initialisation at frame " + std::to_string(k + 1));
  answer->region = polygonFromRegion(state);
  answer->ms = std::chrono::duration<double, std::milli>(end - begin).count();
  return true;
}

bool TraxTracker::track(Answer* answer, std::string* error, const Sequence& sequence,
                        unsigned int k) {
  trax::Region state;
  const auto begin = std::chrono::steady_clock::now();
  const int result = client_->frame(sequence.frames[k], &state);
  const auto end = std::chrono::steady_clock::now();
  // Messages number frames from 1, while k counts from 0.
  if (result != TRAX_STATE) return failure(error, "failed at frame " + std::to_string(k + 1));
  answer->region = polygonFromRegion(state);
  answer->ms = std::chrono::duration<double, std::milli>(end - begin).count();
  return true;
}

// With no client started, as when no frame had visible truth, there is nothing to end and the
// result is success. Otherwise both a proper quit and exit status 0 are required.
bool TraxTracker::finish(std::string* error) {
  if (!client_) return true;
  if (client_->quit() != TRAX_OK) return failure(error, "did not end on quit");
  if (client_->exitCode() != 0) {
    return failure(error, "ended with status " + std::to_string(client_->exitCode()));
  }
  return true;
}

}  // namespace korva
