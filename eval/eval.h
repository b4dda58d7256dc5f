#pragma once

// The evaluation protocols of korva-eval as plain functions over an abstract tracker, so that they
// can be tested without processes, and the tracker that drives a TraX server as a child process.
//
// Supervised (the VOT toolkit's baseline experiment): the tracker is initialised on the first
// frame; a frame whose answer has no overlap with the ground truth (the toolkit's raster overlap
// bounded to the image) is a failure, and the tracker is initialised again `skipAfterFailure`
// frames later, the frames in between skipped. Accuracy is the mean overlap over the frames that
// were answered by tracking, not failed, and not within `burnIn` frames of an initialisation (the
// initialisation frame counts as the first of them); robustness is the number of failures.
// Unsupervised: initialised once on the first frame, then run to the end.
// Frames without visible truth (hasVisibleTruth) are answered but not scored, and never fail; the
// supervised protocol initialises on the next frame that has it.

#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "measures.h"
#include "sequence.h"

namespace korva {

enum class Protocol { supervised, realtime, unsupervised };
// In the order of the tables.
constexpr Protocol ALL_PROTOCOLS[] = {Protocol::supervised, Protocol::realtime,
                                      Protocol::unsupervised};

// Whether frame k's ground truth is a valid region with some area inside the image: frames that
// mark the target absent (NaN, an empty rectangle) or place it wholly outside the image have none.
bool hasVisibleTruth(const Sequence& sequence, unsigned int k);

// "supervised", "realtime" or "unsupervised"; the VOT results layout names the experiments
// "baseline", "realtime" and "unsupervised" (experimentName).
const char* protocolName(Protocol protocol);
const char* experimentName(Protocol protocol);

// Which overlap a protocol scores with: "raster" (rasterOverlap, the VOT toolkit's, for the
// supervised protocol, so that failures and accuracy are the toolkit's) or "geometric"
// (regionOverlap, for the unsupervised success curve, which the toolkit does not compute).
const char* overlapName(Protocol protocol);

struct SupervisedOptions {
  unsigned int skipAfterFailure = 5;  // frames from a failure to the re-initialisation
  unsigned int burnIn = 10;           // frames from an initialisation not counted in accuracy
};

// The realtime protocol (the VOT toolkit's realtime experiment): supervised, but frames arrive at
// `fps`. An answer that takes longer than a frame's budget (1000 / fps ms) stands for the frames
// that arrive meanwhile: they are not sent, the late answer is scored on each of them (so it can
// fail), and the next frame is sent once less than a budget of the delay is left. The first
// `grace` late answers after each initialisation (the initialisation's own included) are forgiven.
struct RealtimeOptions {
  double fps = 20;
  unsigned int grace = 3;  // as the VOT realtime stacks
};

// One answer of a tracker: its region and the time from request to answer, in milliseconds.
struct Answer {
  Polygon region;  // x, y pairs; empty when the tracker gave no region
  double ms = 0;
};

// A tracker under evaluation. Each call answers one frame of `sequence` (k counts from 0); the
// implementation measures its own time from request to answer (for a child process: request sent
// to state received; in-process: the frame's reading included, as a child reads it too).
class SequenceTracker {
 public:
  virtual ~SequenceTracker() = default;
  // (Re)starts tracking on frame k from `region`. False with the reason in `error` when the
  // tracker cannot go on (it crashed, broke the protocol, timed out).
  virtual bool initialize(Answer* answer, std::string* error, const Sequence& sequence,
                          unsigned int k, const Polygon& region) = 0;
  virtual bool track(Answer* answer, std::string* error, const Sequence& sequence,
                     unsigned int k) = 0;
  // Ends the session after the last frame; false with the reason when it did not end cleanly.
  virtual bool finish(std::string* error) = 0;
  // What the tracker wrote as diagnostics during the session (empty for in-process trackers).
  virtual std::string log() const { return std::string(); }
};

// What happened on one frame.
enum class FrameStatus {
  initialized,  // the tracker was (re)initialised on this frame
  tracked,      // answered by tracking
  failed,       // answered with no overlap (supervised only)
  skipped,      // no request between a failure and the re-initialisation
};

// The per-frame result of a run; the codes of the VOT results layout are frameCode's.
struct FrameRecord {
  FrameStatus status = FrameStatus::skipped;
  Polygon answer;          // the tracker's region (empty when skipped)
  double overlap = 0;      // with the ground truth, clipped to the image; NaN when not compared
  double centreError = 0;  // pixels; NaN when not compared
  double trackerMs = 0;    // request to answer; NaN without a request (skipped, or realtime held)
  double readMs = 0;       // reading the frame from disk alone (filled by the caller)
};

// 1 for an initialisation, 2 for a failure, 0 for a skipped frame, -1 for a tracked frame (whose
// line in the results layout is the polygon).
int frameCode(FrameStatus status);

// Runs `tracker` over the sequence under each protocol and writes one record per frame to
// *records. Returns false with the reason in `error` when the tracker fails or the first frame
// has no valid region for the unsupervised protocol; *records then holds the frames done so far.
// `progress`, when set, is called once for every frame slot dealt with (skipped ones included).
using ProgressFunction = void (*)(void* data);
bool runSupervised(std::vector<FrameRecord>* records, std::string* error, SequenceTracker& tracker,
                   const Sequence& sequence, const SupervisedOptions& options = {},
                   ProgressFunction progress = nullptr, void* progressData = nullptr);
bool runRealtime(std::vector<FrameRecord>* records, std::string* error, SequenceTracker& tracker,
                 const Sequence& sequence, const SupervisedOptions& options,
                 const RealtimeOptions& realtime, ProgressFunction progress = nullptr,
                 void* progressData = nullptr);
bool runUnsupervised(std::vector<FrameRecord>* records, std::string* error,
                     SequenceTracker& tracker, const Sequence& sequence,
                     ProgressFunction progress = nullptr, void* progressData = nullptr);

// The runs (repetitions) of one tracker on one sequence, each a record per frame.
using Runs = std::vector<std::vector<FrameRecord>>;

// Sums from which every score follows. A sequence's score holds its runs, so that some sums pool
// every frame of every run and others hold run means weighted by the sequence's length, as the VOT
// toolkit averages; sums of several sequences add both.
struct Score {
  unsigned int frames = 0;     // frames of the sequence(s), each counted once
  unsigned int sequences = 0;  // sequences summed
  unsigned int runs = 0;       // runs summed
  // Pooled over every frame of every run.
  unsigned int accuracyFrames = 0;  // frames counted in the mean overlap
  double overlapSum = 0;
  unsigned int failures = 0;                           // failures of every run
  unsigned int successCounts[successThresholds] = {};  // frames with overlap above threshold t
  unsigned int precisionHits = 0;                      // centre error at most precisionPixels
  unsigned int centreFrames = 0;
  unsigned int timedFrames = 0;  // requests answered (initialisations included)
  double trackerMsSum = 0;
  unsigned int readFrames = 0;
  double readMsSum = 0;
  // Per sequence s with N_s frames: the run means A_s (of each run's accuracy, 0 for a run without
  // a counted frame) and F_s (of each run's failures), summed over sequences as they are and
  // weighted by N_s.
  double weightedAccuracy = 0;  // sum of N_s * A_s
  double meanFailures = 0;      // sum of F_s
  double weightedFailures = 0;  // sum of N_s * F_s

  void add(const Score& other);
  // Mean overlap pooled over every counted frame: the unsupervised average overlap, and the
  // supervised accuracy pooled over frames. NaN when no frame counts.
  double meanOverlap() const;
  // The toolkit's supervised accuracy: A_s for a sequence, sum N_s A_s / sum N_s over several.
  double accuracy() const;
  double failuresPer100() const;  // 100 * meanFailures / frames
  // The toolkit's robustness figure exp(-30 * R / mean N), R = weightedFailures / frames: the x
  // of the AR plot, 1 without failures.
  double robustness() const;
  void successCurve(double* success) const;  // successThresholds values
  double successArea() const;
  double precision() const;
  double trackerMs() const;  // per request; NaN without requests
  double fps() const;        // 1000 / trackerMs
  double readMs() const;     // per frame read; NaN without frames
};

// The toolkit's AR sensitivity: failures per this many frames give a robustness of exp(-1).
constexpr double robustnessSensitivity = 30;

// The score of the records of one run under `protocol`. Supervised and realtime: the accuracy
// mask as above (burnIn from `options`), failures counted. Unsupervised: every frame after the
// first with a compared overlap counts, for the mean overlap, the success curve and the
// precision.
Score scoreRecords(const FrameRecord* records, unsigned int n, Protocol protocol,
                   const SupervisedOptions& options = {});
// The score of the runs of one sequence (all of the same length): their pooled sums, and the run
// means for the toolkit's figures. No runs give an empty score.
Score scoreRuns(const Runs& runs, Protocol protocol, const SupervisedOptions& options = {});

// Whether two runs are the same for the VOT toolkit's early stop: same length and, frame by
// frame, both without a tracked answer (initialised, failed, skipped), or both tracked with equal
// answers or an unclipped overlap of at least sameRunOverlap.
constexpr double sameRunOverlap = 0.99999;
bool sameRun(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b);
// Whether a deterministic tracker needs no more repetitions, as the toolkit decides before each:
// at least 3 runs, and every run after the first the same as the first.
bool canStopRepeating(const Runs& runs);

// Expected average overlap (EAO), as the VOT toolkit computes it from supervised runs.
// A run is cut into fragments at its failures: from each initialisation to the frame before the
// failure that ends it ("failed"), and from the last initialisation to the end when it is not
// followed by a failure, or the whole run when there is none ("completed"). Each frame's overlap
// is the record's, 0 for frames without one (initialisations, failures, skipped frames, frames
// without visible truth).
struct EaoFragment {
  std::vector<double> overlaps;
  bool failed = false;
};
// Appends the fragments of one run to *fragments.
void eaoFragments(std::vector<EaoFragment>* fragments, const std::vector<FrameRecord>& run);
// The expected-overlap curve phi[0..L-1] of the pooled fragments (L the longest): phi[j] is the
// mean over fragments of the average overlap of frames 1..j after the initialisation (phi[0] the
// initialisation frame's own, 0), a failed fragment counting 0 beyond its end, a completed one
// only up to its length. Empty for no fragments.
std::vector<double> expectedOverlapCurve(const std::vector<EaoFragment>& fragments);
// The EAO: the mean of the curve over sequence lengths low..high frames (phi[low-1..high-1], the
// lengths that the curve reaches). NaN when it reaches none.
double expectedAverageOverlap(const std::vector<double>& curve, unsigned int low,
                              unsigned int high);
// The length interval of the EAO from the lengths of the evaluated sequences, as the VOT toolkit's
// Matlab version estimates it: the narrowest interval around the peak of a Gaussian kernel
// density of the lengths (bandwidth by the AMISE plug-in rule) that holds half of it. Lengths
// that are all equal give that length twice; no lengths give 0, 0.
void eaoInterval(unsigned int* low, unsigned int* high, const std::vector<unsigned int>& lengths);

// How korva-eval reaches a TraX tracker.
struct TraxCommand {
  std::vector<std::string> command;  // argv of the tracker, run without a shell
  trax::Transport transport = trax::Transport::pipes;
  int timeoutMs = 30000;  // per wait: start-up, each answer, the exit
  bool restart = false;   // a new process for every initialisation instead of a new initialize
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of korva-eval's
};

// A TraX server run as a child process: the first initialisation starts it, later ones send
// initialize again on the same session (or restart it), finish() sends quit and expects status 0.
class TraxTracker : public SequenceTracker {
 public:
  explicit TraxTracker(TraxCommand command) : command_(std::move(command)) {}
  bool initialize(Answer* answer, std::string* error, const Sequence& sequence, unsigned int k,
                  const Polygon& region) override;
  bool track(Answer* answer, std::string* error, const Sequence& sequence, unsigned int k) override;
  bool finish(std::string* error) override;
  // The standard error of every process of the session, in order.
  std::string log() const override;

 private:
  bool start(std::string* error);
  bool failure(std::string* error, const std::string& what);
  void keepLog();

  TraxCommand command_;
  std::unique_ptr<trax::Client> client_;
  std::string log_;
};

// "signal 11 (Segmentation fault)".
std::string signalName(int signal);

// The answer's region in our polygon form: a rectangle x, y, w, h as rectanglePolygon, a polygon
// as it is, a special region (the tracker's own failure code) as no region.
Polygon polygonFromRegion(const trax::Region& region);

}  // namespace korva
