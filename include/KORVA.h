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
  // Matches model k against the current frame starting from `prediction`; returns its score.
  // frameProfiles, when given, holds the current frame's profiles for the coarse search (a
  // ProfileCache of `image` with biPrefLenCoarse), shared with the other searches on the frame.
  double doOneCorrection(cv::Mat& A, std::vector<double>& distances,
                         std::vector<unsigned int>& corrs, const cv::Mat& prediction,
                         unsigned int k, ProfileCache* frameProfiles = nullptr);
  // The points of `first` within firstMargin of trackedArea followed by those of `second` within
  // secondMargin.
  std::vector<cv::Point> combineNearPoints(const std::vector<cv::Point>& first, double firstMargin,
                                           const std::vector<cv::Point>& second,
                                           double secondMargin);
  // Folds the pose into the Gaussian pose prior as sample number N.
  void updatePoseProbabilityDistribution(Pose4 pose, unsigned int N);

 private:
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

}  // namespace korva
