#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "corrs.h"
#include "cvutils.h"

namespace korva {

// Side of the square model window sampled from the blurred point quality field.
constexpr unsigned int modelWindowSize = 64;

// One stored target model: a snapshot of a frame on which tracking went well. The constructor
// deep-copies every image it keeps; of the gradient it keeps the orientation only (dx, dy and
// magnitude stay empty), the one image of it read later. Copying a TrackerState afterwards shares
// the pixel buffers.
struct TrackerState {
  TrackerState(unsigned int frameNumber, const cv::Mat& image, const Gradient& gradient,
               const cv::Mat& ptQuality, const cv::Mat& ptWeightsMap, BBox trackedArea,
               const std::vector<cv::Point>& edgels, const std::vector<double>& lines);

  unsigned int frameNumber;
  cv::Mat image;
  Gradient gradient;
  cv::Mat ptQuality;
  cv::Mat ptWeightsMap;
  BBox trackedArea;
  std::vector<cv::Point> edgels;
  std::vector<double> lines;
  double score;  // usage score: fades by 0.995 per re-detection, +1 when chosen
};

// The decisions of the tracking step and of its re-detection, on plain numbers. Every comparison
// with NaN fails (a NaN density rejects, a NaN score ratio does not re-detect).
constexpr unsigned int estimationAttempts = 10;  // motion estimations tried per step
constexpr double attemptMinPrior = 1e-30;        // prior density an accepted estimation needs
constexpr double redetectionScoreRatio = 0.9;    // a score below this times the mean re-detects
constexpr double candidateMinPrior = 1e-15;      // prior density a re-detected candidate needs
constexpr double agreeShift = 0.06;              // relative shift of a confirmed tracking result
constexpr double newModelShift = 0.03;           // relative shift of a result worth storing
constexpr double maxWeightScore = 30;            // cap of the tracking result's weight score

// Whether an estimation attempt is accepted: it has inliers and its pose a prior density of at
// least attemptMinPrior.
bool acceptsAttempt(unsigned int inliers, double priorDensity);
// Whether the step re-detects the target against the stored models: the estimation failed, its
// evidence score fell below redetectionScoreRatio times the running mean, or the frame counter
// is a power of two (1, 2, 4, ...).
bool triggersRedetection(bool estimationFailed, double solutionScore, double meanScore,
                         unsigned int frameCounter);
// Whether a re-detected candidate replaces the best so far: a strictly higher score and a prior
// density of at least candidateMinPrior.
bool isBetterCandidate(double score, double bestScore, double priorDensity);
// The tracking result's counterpart of a candidate's score: sqrt(inliers / n) times the weight
// score capped at maxWeightScore times the evidence score (no model weight).
double trackingResultScore(unsigned int inliers, unsigned int n, double weightScore,
                           double evidenceScore);

// What the re-detection makes of the tracking result against its best candidate.
enum class RedetectionOutcome {
  newModel,    // agrees closely (shift below newModelShift): confirmed and stored as a model
  agreement,   // agrees (shift below agreeShift): confirmed
  correction,  // the candidate scores higher than the result: it replaces the result
  keep,        // neither: the result stands
};
// The outcome for the relative shift between the result and the best candidate, the result's
// score (trackingResultScore) and the candidate's (-1 when no candidate passed the prior).
RedetectionOutcome redetectionOutcome(double shift, double trackingScore, double bestScore);

// The size guard that replaced a step's box, if any: "Object too small" or "Object too big".
enum class SizeGuard { none, tooSmall, tooBig };

// The box the too-small guard puts in place of `box`: 10 pixels added on every side, along the
// box's own first two sides (c0-c1, c1-c2), whichever corner it is listed from; counter-clockwise.
// For an upright box listed from its top-left corner: (x0 - 10, y0 - 10) to (x0 + d12 + 10,
// y0 + d01 + 10) with d01 = |c0 - c1|, d12 = |c1 - c2|. A side of no length is taken as upright.
BBox enlargedBox(const BBox& box);
// The box the too-big guard puts in place of `box`: the central half of each of its sides, along
// the box's own sides as in enlargedBox.
BBox shrunkBox(const BBox& box);

// The edge-based tracker. Built from the first frame and the target box, advanced by track() once
// per frame; a failed frame is reported only through trackedArea.lost. Assignable from a freshly
// constructed tracker (the harness rebuilds by assignment).
class KORVA {
 public:
  KORVA(const cv::Mat& image, BBox box);

  // Advances the tracker by one 8-bit BGR frame and returns trackedArea, with `lost` set when the
  // result is not a valid tracking result.
  BBox& track(const cv::Mat& image);

  unsigned int frameCounter;
  SizeGuard sizeGuard = SizeGuard::none;  // the guard that replaced trackedArea at the last step
  cv::Mat image;
  cv::Mat prevImage;
  BBox trackedArea;
  BBox prevTrackedArea;
  cv::Mat A;
  cv::Mat prevA;
  double scaleChange;
  std::vector<double> corrResiduals;
  double solutionScore = 0;
  double solutionScore2 = 0;
  Gradient gradient;
  Gradient prevGradient;
  std::vector<cv::Point> edgels;
  std::vector<cv::Point> prevEdgels;
  std::vector<double> lines;
  std::vector<double> prevLines;
  Evidence evidence;
  cv::Mat ptQuality;
  cv::Mat ptWeightsMap;
  cv::Mat modelWindow;
  double meanScore;
  Pose4 poseMean;
  double poseCov[16];
  double flipCountSample = 0;
  double flipCountMean;
  double flipCountVar;
  unsigned int flipCountN;
  std::vector<TrackerState> models;
  BBox imageWindow;
  BBox unitSquare;
  double biPrefLenCoarse;
  double biPrefLenFine;
  double ptWeightsSigma;
  unsigned int desiredEdgels;
  double flipCountLimit;

  // Seeds edgels, lines, the point quality field, the model window and the weight map from the
  // frame and trackedArea.
  void initialPointsRand(const cv::Mat& image);
  // Samples modelWindow from the blurred point quality field over trackedArea; returns its mean.
  double extractModelWindow();
  // Up to n fresh edgels drawn in trackedArea and moved onto edges, sorted and unique; none for
  // n > 3000.
  std::vector<cv::Point> addEdgels(unsigned int n);
  // A random convex combination of the corners of trackedArea (four rand() values).
  cv::Point randPointInTA() const;
  // Whether p lies within `margin` (in units of each side's length) of every side of trackedArea.
  bool pointInsideTA(cv::Point p, double margin);
  // Appends the model, or replaces the lowest-scored (then oldest) of models 1 to 4.
  void addModel(const TrackerState& model);
  // Matches model k against the current frame starting from `prediction`, from corrs, the
  // model's correspondences after its coarse guided search from `prediction`; returns its score.
  double doOneCorrection(cv::Mat& A, std::vector<double>& distances,
                         std::vector<unsigned int>& corrs, const cv::Mat& prediction,
                         unsigned int k);
  // The points of `first` within firstMargin of trackedArea followed by those of `second` within
  // secondMargin.
  std::vector<cv::Point> combineNearPoints(const std::vector<cv::Point>& first, double firstMargin,
                                           const std::vector<cv::Point>& second,
                                           double secondMargin);
  // Folds the pose into the Gaussian pose prior as sample number N.
  void updatePoseProbabilityDistribution(Pose4 pose, unsigned int N);

 private:
  // Opens a step: counts the frame, makes the current members the previous ones, refits the
  // previous edgels' lines and copies the frame into image; returns the previous edgel count.
  unsigned int beginStep(const cv::Mat& frame);
  // Up to estimationAttempts estimations from the guided correspondences and lines, each refined
  // by an unguided search into `list` (inl2 its inliers), until one passes acceptsAttempt. Sets A
  // and trackedArea; when none passes, restores the previous ones and returns true.
  bool estimateMotion(std::vector<unsigned int>& list, unsigned int& inl2,
                      const std::vector<unsigned int>& guided,
                      const std::vector<double>& guidedLines, const cv::Mat& frame);
  // The running mean score and the scale-dependent parameters follow the step's estimate.
  void followScale();
  // Blurs ptQuality into ptWeightsMap and divides it by `normaliser` (left unscaled when the
  // normaliser is not positive, so an empty field gives zero weights rather than inf or NaN).
  void updateWeightsMap(double normaliser);
  // Matches every stored model against the frame and confirms, stores or replaces the tracking
  // result; `list` is the step's correspondence list, inl2 and n the last estimation's inlier and
  // correspondence counts.
  void redetect(std::vector<unsigned int>& list, unsigned int inl2, unsigned int n,
                const cv::Mat& frame, ProfileCache& frameProfiles);
  // Size, position and inlier guards (setting trackedArea.lost), then the renewal of the edgels
  // from the inliers of `list` and fresh seeds, and the update of the pose prior.
  void guardAndRenewEdgels(const std::vector<unsigned int>& list, const cv::Mat& frame);
};

// The box the harness rebuilds a lost tracker from, and answers for the frame. Normally `lastBox`,
// the previous frame's answer. When a size guard lost the step and a rebuild on lastBox would fail
// again, because lastBox fails that guard's own test (shorter first side below 15 pixels; area
// above the frame's), cannot seed a tracker (degenerate, or more than twice the frame's width or
// height), or because `tracker` was itself rebuilt on lastBox just before this step
// (`firstStepAfterRebuild`): the guard's box (trackedArea) instead, replaced by the upright box
// of its corners clamped to the frame when it reaches beyond it; lastBox when that is degenerate.
BBox rebuildBox(const KORVA& tracker, const BBox& lastBox, bool firstStepAfterRebuild,
                const cv::Size& frame);

}  // namespace korva
