#include "KORVA.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "algebra.h"
#include "corrs.h"
#include "geometry.h"
#include "intersection.h"
#include "parallel.h"
#include "ransac.h"

namespace korva {

namespace {

constexpr unsigned int seedCount = 3000;     // random seeds of the first seeding
constexpr unsigned int maxNewEdgels = 3000;  // larger top-up requests yield none
constexpr unsigned int maxStoredModels = 5;
constexpr double inlierResidual = 10.0;   // residual bound of an inlying correspondence
constexpr double fieldDecay = 0.9;        // fade of the point quality field per update
constexpr double noAlarm = 1e16;          // flipCountLimit that never raises the alarm
constexpr double modelScoreFade = 0.995;  // fade of every model's usage score per re-detection
constexpr double logScaleVariance = 0.03324115007177121;  // (ln 1.2)^2
constexpr double angleVariance = 0.12184696791468343;     // (pi / 9)^2

double pointDistance(const cv::Point2d& a, const cv::Point2d& b) { return cv::norm(a - b); }

// The shorter of the first two sides: the size the search scales and the pose follow.
double shorterFirstSide(const BBox& box) {
  return std::min(pointDistance(box.corners[1], box.corners[2]),
                  pointDistance(box.corners[0], box.corners[1]));
}

BBox boxFromCorners(double x0, double y0, double x1, double y1, double x2, double y2, double x3,
                    double y3) {
  BBox box;
  box.corners[0] = {x0, y0};
  box.corners[1] = {x1, y1};
  box.corners[2] = {x2, y2};
  box.corners[3] = {x3, y3};
  box.make_counter_clockwise();
  return box;
}

// Axis-aligned box listed from its top-left corner.
BBox uprightBox(double left, double top, double right, double bottom) {
  return boxFromCorners(left, top, left, bottom, right, bottom, right, top);
}

constexpr double enlargeMargin = 10.0;   // pixels the too-small guard adds on every side
constexpr double fineScaleDivisor = 15;  // a new tracker's biPrefLenFine: shorter first side / 15
constexpr double minFineScale = 1.0;     // a smaller biPrefLenFine is an object too small

// A box's first two sides as unit directions and lengths. A side of no length (or not finite) takes
// the direction it has in an upright box listed from the top-left corner: down for c0-c1, right for
// c1-c2.
struct BoxSides {
  cv::Point2d first, second;
  double firstLength, secondLength;
};

BoxSides boxSides(const BBox& box) {
  const cv::Point2d* c = box.corners;
  BoxSides s{{0, 1}, {1, 0}, pointDistance(c[0], c[1]), pointDistance(c[1], c[2])};
  if (s.firstLength > 0 && std::isfinite(s.firstLength)) s.first = (c[1] - c[0]) / s.firstLength;
  if (s.secondLength > 0 && std::isfinite(s.secondLength)) {
    s.second = (c[2] - c[1]) / s.secondLength;
  }
  return s;
}

// Whether the box's first two sides span more than the frame's area (the int product as a double).
bool isTooBig(const BBox& box, const cv::Size& frame) {
  return static_cast<double>(frame.height * frame.width) <
         pointDistance(box.corners[0], box.corners[1]) *
             pointDistance(box.corners[1], box.corners[2]);
}

void sortUnique(std::vector<cv::Point>& points) {
  std::sort(points.begin(), points.end(), comparePoints);
  points.erase(std::unique(points.begin(), points.end()), points.end());
}

// A seed position clamped into a width x height image (NaN goes to 0).
unsigned int clampToImage(double v, int extent) {
  if (!(v >= 0)) return 0;
  const double last = extent - 1;
  return static_cast<unsigned int>(v > last ? last : v);
}

// s * count truncated toward zero, kept within the range of unsigned int (NaN gives 0).
unsigned int scaledCount(double s, unsigned int count) {
  const double v = s * count;
  if (!(v >= 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<unsigned int>::max())) {
    return std::numeric_limits<unsigned int>::max();
  }
  return static_cast<unsigned int>(v);
}

// A box the tracker can be seeded from: finite corners, first two sides of positive length and a
// positive area.
bool isSeedableBox(const BBox& box) {
  double twiceArea = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d& a = box.corners[i];
    const cv::Point2d& b = box.corners[(i + 1) % 4];
    if (!std::isfinite(a.x) || !std::isfinite(a.y)) return false;
    twiceArea += a.x * b.y - b.x * a.y;
  }
  return shorterFirstSide(box) > 0 && twiceArea != 0 && std::isfinite(twiceArea);
}

bool isSeedableFrame(const cv::Mat& frame) {
  return !frame.empty() && frame.type() == CV_8UC3 && frame.rows >= 2 && frame.cols >= 2;
}

// Whether the box spans at most twice the frame's width and height. The blurs of seeding and
// tracking grow with the box, so a box far larger than the frame would ask for kernels beyond any
// memory (and one larger than the frame is reported too big at the first step anyway).
bool fitsFrame(const BBox& box, const cv::Size& frame) {
  double minX = box.corners[0].x, maxX = minX, minY = box.corners[0].y, maxY = minY;
  for (const cv::Point2d& c : box.corners) {
    minX = std::min(minX, c.x);
    maxX = std::max(maxX, c.x);
    minY = std::min(minY, c.y);
    maxY = std::max(maxY, c.y);
  }
  return maxX - minX <= 2.0 * frame.width && maxY - minY <= 2.0 * frame.height;
}

}  // namespace

bool acceptsAttempt(unsigned int inliers, double priorDensity) {
  return inliers > 0 && priorDensity >= attemptMinPrior;
}

bool isPowerOfTwo(unsigned int counter) {
  const double l = std::log2(counter);
  return std::fabs(l - std::round(l)) < 1e-16;
}

bool triggersRedetection(bool estimationFailed, double solutionScore, double meanScore,
                         unsigned int frameCounter) {
  return estimationFailed || solutionScore / meanScore < redetectionScoreRatio ||
         isPowerOfTwo(frameCounter);
}

bool isBetterCandidate(double score, double bestScore, double priorDensity) {
  return score > bestScore && priorDensity >= candidateMinPrior;
}

double trackingResultScore(unsigned int inliers, unsigned int n, double weightScore,
                           double evidenceScore) {
  return std::sqrt(static_cast<double>(inliers) / n) * std::min(weightScore, maxWeightScore) *
         evidenceScore;
}

RedetectionOutcome redetectionOutcome(double shift, double trackingScore, double bestScore) {
  if (shift < newModelShift) return RedetectionOutcome::newModel;
  if (shift < agreeShift) return RedetectionOutcome::agreement;
  return trackingScore < bestScore ? RedetectionOutcome::correction : RedetectionOutcome::keep;
}

BBox enlargedBox(const BBox& box) {
  const BoxSides s = boxSides(box);
  const double m = enlargeMargin;
  // Sums in this order give exactly x0 - 10, y0 - 10 + d01 + 20, ... for an upright box listed
  // from its top-left corner, whose directions are (0, 1) and (1, 0).
  const cv::Point2d c0 = box.corners[0] - m * s.first - m * s.second;
  const cv::Point2d c1 = c0 + s.firstLength * s.first + 2 * m * s.first;
  const cv::Point2d c2 = c1 + s.secondLength * s.second + 2 * m * s.second;
  const cv::Point2d c3 = c0 + s.secondLength * s.second + 2 * m * s.second;
  return boxFromCorners(c0.x, c0.y, c1.x, c1.y, c2.x, c2.y, c3.x, c3.y);
}

BBox shrunkBox(const BBox& box) {
  const BoxSides s = boxSides(box);
  const cv::Point2d c0 =
      box.corners[0] + s.firstLength / 4 * s.first + s.secondLength / 4 * s.second;
  const cv::Point2d c1 = c0 + s.firstLength / 2 * s.first;
  const cv::Point2d c2 = c1 + s.secondLength / 2 * s.second;
  const cv::Point2d c3 = c0 + s.secondLength / 2 * s.second;
  return boxFromCorners(c0.x, c0.y, c1.x, c1.y, c2.x, c2.y, c3.x, c3.y);
}

BBox rebuildBox(const KORVA& tracker, const BBox& lastBox, bool firstStepAfterRebuild,
                const cv::Size& frame) {
  // A tracker rebuilt on a box it cannot seed from is lost at every step, whatever the guard.
  const bool lastBoxFails =
      !isSeedableBox(lastBox) || !fitsFrame(lastBox, frame) ||
      (tracker.sizeGuard == SizeGuard::tooSmall
           ? shorterFirstSide(lastBox) / fineScaleDivisor < minFineScale
           : tracker.sizeGuard == SizeGuard::tooBig && isTooBig(lastBox, frame));
  if (tracker.sizeGuard == SizeGuard::none || !(lastBoxFails || firstStepAfterRebuild)) {
    return lastBox;
  }
  BBox box = tracker.trackedArea;
  box.lost = false;
  const bool inside = std::all_of(box.corners, box.corners + 4, [&](const cv::Point2d& c) {
    return c.x >= 0 && c.x <= frame.width && c.y >= 0 && c.y <= frame.height;
  });
  if (!inside) {
    double left = frame.width, right = 0, top = frame.height, bottom = 0;
    for (const cv::Point2d& c : box.corners) {
      const double x = std::min(std::max(c.x, 0.0), static_cast<double>(frame.width));
      const double y = std::min(std::max(c.y, 0.0), static_cast<double>(frame.height));
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
    if (!(right > left && bottom > top)) return lastBox;
    box = uprightBox(left, top, right, bottom);
  }
  return isSeedableBox(box) ? box : lastBox;
}

TrackerState::TrackerState(unsigned int frameNumber, const cv::Mat& image, const Gradient& gradient,
                           const cv::Mat& ptQuality, const cv::Mat& ptWeightsMap, BBox trackedArea,
                           const std::vector<cv::Point>& edgels, const std::vector<double>& lines)
    : frameNumber(frameNumber), trackedArea(trackedArea), edgels(edgels), lines(lines), score(0) {
  image.copyTo(this->image);
  // The re-detection reads a model's gradient only through the guided search's frame-1
  // orientations; the other three images of a large frame would be most of the model's memory.
  gradient.orientation.copyTo(this->gradient.orientation);
  ptQuality.copyTo(this->ptQuality);
  ptWeightsMap.copyTo(this->ptWeightsMap);
}

KORVA::KORVA(const cv::Mat& frame, BBox box) {
  frameCounter = 0;
  frame.copyTo(image);
  trackedArea = box;
  prevTrackedArea = BBox();
  poseMean = poseFromBox(box);
  models.clear();
  meanScore = 0.5;
  imageWindow = boxFromCorners(0, 0, 0, frame.rows, frame.cols, frame.rows, frame.cols, 0);
  unitSquare = boxFromCorners(0, 0, 0, 1, 1, 1, 1, 0);
  biPrefLenFine = shorterFirstSide(box) / fineScaleDivisor;
  biPrefLenCoarse = 2 * biPrefLenFine;
  ptWeightsSigma = 0.5 * biPrefLenFine;
  std::fill(poseCov, poseCov + 16, 0.0);
  poseCov[0] = poseCov[5] = (3 * biPrefLenCoarse) * (3 * biPrefLenCoarse);
  poseCov[10] = logScaleVariance;
  poseCov[15] = angleVariance;
  std::cerr << "*** poseMean=" << poseMean << " trackedArea=" << box
            << " imageWindow=" << imageWindow << " biPrefLenFine=" << biPrefLenFine
            << " biPrefLenCoarse=" << biPrefLenCoarse << " ptWeightsSigma=" << ptWeightsSigma
            << " pose=" << poseFromBox(box) << "\n";

  bool seeded = false;
  if (isSeedableFrame(frame) && isSeedableBox(box) && fitsFrame(box, frame.size())) {
    try {
      initialPointsRand(frame);
      seeded = true;
    } catch (const std::exception& e) {
      // Memory ran out (or OpenCV refused an allocation) while seeding: the partial images are
      // dropped and the tracker starts without edgels, as on a frame it cannot seed from.
      gradient = Gradient();
      std::cerr << "korva: cannot seed the tracker: " << e.what()
                << "; the target is reported lost\n";
    }
  }
  if (!seeded) {
    // Nothing to seed from: a tracker without edgels reports the target lost at its first step.
    if (!isSeedableFrame(frame)) {
      std::cerr << "korva: cannot seed the tracker: the frame is empty or smaller than 2 x 2 "
                   "pixels; the target is reported lost\n";
    } else if (!isSeedableBox(box)) {
      std::cerr << "korva: cannot seed the tracker: the target box " << box
                << " is degenerate (a side of zero length, no area or a non-finite corner); the "
                   "target is reported lost\n";
    } else if (!fitsFrame(box, frame.size())) {
      std::cerr << "korva: cannot seed the tracker: the target box " << box
                << " is larger than the frame (more than twice its width or height of "
                << frame.cols << " x " << frame.rows << " pixels); the target is reported lost\n";
    }
    edgels.clear();
    lines.clear();
    ptQuality = cv::Mat::zeros(frame.rows, frame.cols, CV_64F);
    ptQuality.copyTo(ptWeightsMap);
    modelWindow = cv::Mat::zeros(modelWindowSize, modelWindowSize, CV_64F);
    desiredEdgels = 0;
  }

  flipCountN = 1;
  flipCountLimit = noAlarm;
  flipCountMean = flipCountVar = edgels.size() / 100.0 * 0.5;
  A = cv::Mat::eye(3, 3, CV_64F);
  scaleChange = 1.0;
  models.reserve(maxStoredModels);
  models.push_back(
      TrackerState(frameCounter, frame, gradient, ptQuality, ptWeightsMap, box, edgels, lines));
}

BBox& KORVA::track(const cv::Mat& frame) {
  const unsigned int n = beginStep(frame);
  // The evidence is read first by the estimation. Its sequential OpenCV passes need the frame
  // alone: they run beside the gradient and the guided search, which share nothing with them.
  EdgeDistances edges;
  BesideTask edgesFound = runBeside([&edges, &frame] { edgeDistancesFromBGR8u(frame, edges); });
  gradientFromBGR8u(frame, gradient);
  if (edgels.empty()) {
    edgesFound.get();
    evidenceFromEdgeDistances(edges, gradient, evidence);
    trackedArea = prevTrackedArea;
    trackedArea.lost = true;
    return trackedArea;
  }

  // Motion estimation: a coarse guided pass, then a fine unguided one from its result. The guided
  // pass starts from the previous motion in every attempt, so its correspondences and lines are
  // the same each time and are found once.
  const cv::Size size(frame.cols, frame.rows);
  // The coarse searches of this step and of its re-detection all read the current frame's
  // profiles at biPrefLenCoarse; they share one cache (image holds the frame's pixels).
  ProfileCache frameProfiles(image, biPrefLenCoarse, cv::Rect(0, 0, image.cols, image.rows));
  std::vector<unsigned int> guided = projectCorrespondences(prevA, prevEdgels, size);
  guidedEdgeSearchIteration(guided.data(), prevGradient, gradient, prevImage, frame, a2rot(prevA),
                            biPrefLenCoarse, false, n, &frameProfiles);
  std::vector<double> guidedLines;
  extractLines(guidedLines, guided, gradient, 1.0);
  edgesFound.get();
  evidenceFromEdgeDistances(edges, gradient, evidence);
  std::vector<unsigned int> list;
  unsigned int inl2 = 0;
  const bool estimationFailed = estimateMotion(list, inl2, guided, guidedLines, frame);

  updatePtQualityWrapper(ptQuality, list, prevLines, A, fieldDecay, evidence);
  updateWeightsMap(extractModelWindow());

  if (triggersRedetection(estimationFailed, solutionScore, meanScore, frameCounter)) {
    redetect(list, inl2, n, frame, frameProfiles);
  }

  if (flipCountSample >= flipCountLimit) std::cerr << "Tracking failure!\n";
  followScale();
  guardAndRenewEdgels(list, frame);
  return trackedArea;
}

unsigned int KORVA::beginStep(const cv::Mat& frame) {
  frameCounter += 1;
  sizeGuard = SizeGuard::none;
  std::cerr << "_frame_" << frameCounter << "\n";
  // The current images become the previous ones, and the new frame's images are written into the
  // buffers the previous ones leave: nothing else holds them (stored models keep deep copies).
  std::swap(prevImage, image);
  prevTrackedArea = trackedArea;
  prevA = A.clone();
  std::swap(prevGradient, gradient);
  prevEdgels = edgels;
  extractLines(prevLines, prevEdgels, prevGradient, 1.0);
  const unsigned int n = static_cast<unsigned int>(prevEdgels.size());
  corrResiduals.resize(n);
  frame.copyTo(image);
  return n;
}

bool KORVA::estimateMotion(std::vector<unsigned int>& list, unsigned int& inl2,
                           const std::vector<unsigned int>& guided,
                           const std::vector<double>& guidedLines, const cv::Mat& frame) {
  const unsigned int n = static_cast<unsigned int>(prevEdgels.size());
  const cv::Size size(frame.cols, frame.rows);
  for (unsigned int attempt = 0; attempt < estimationAttempts; ++attempt) {
    const unsigned int inl1 =
        ransacWrapper(A, corrResiduals, solutionScore, solutionScore2, prevLines, guidedLines,
                      guided, evidence, ptWeightsMap, prevTrackedArea, prevTrackedArea, 10.0, 0.99,
                      scaleChange, false, false, frame);
    std::cerr << "R1:" << inl1 << "(" << std::round(inl1 * 100.0 / n) << "%)|";

    list = projectCorrespondences(A, prevEdgels, size);
    unguidedEdgeSearch(list.data(), gradient, biPrefLenFine, n);
    extractLines(lines, list, gradient, 1.0);
    inl2 = ransacWrapper(A, corrResiduals, solutionScore, solutionScore2, prevLines, lines, list,
                         evidence, ptWeightsMap, prevTrackedArea, prevTrackedArea, 7.0, 0.99,
                         getScaleChange(A), false, false, frame);
    std::cerr << "R2:" << inl2 << "(" << std::round(inl2 * 100.0 / n) << "%,"
              << std::round(solutionScore * 100) * 0.01 << "," << std::round(solutionScore2)
              << ")|";
    std::cerr << "SAr:" << std::round(solutionScore / meanScore * 100) * 0.01 << "|";

    trackedArea = projectPts(A, prevTrackedArea);
    const double p = getPoseProbabilityCircRot(poseFromBox(trackedArea), poseMean, poseCov);
    if (acceptsAttempt(inl2, p)) return false;
  }
  std::cerr << "Warning: No good solution found by RANSAC(s)!\n";
  A = prevA;
  trackedArea = prevTrackedArea;
  return true;
}

void KORVA::followScale() {
  meanScore = 0.09999999999999998 * solutionScore + 0.9 * meanScore;
  const double s = getScaleChange(A);
  scaleChange = s;
  biPrefLenCoarse *= s;
  biPrefLenFine *= s;
  ptWeightsSigma *= s;
  desiredEdgels = scaledCount(s, desiredEdgels);
}

void KORVA::updateWeightsMap(double normaliser) {
  const cv::Rect values = blurSparseField(ptQuality, ptWeightsMap, ptWeightsSigma);
  if (!(normaliser > 0)) return;
  // The +0.0 outside the blurred rectangle stays +0.0 under a finite positive scale.
  const double scale = 1.0 / normaliser;
  if (std::isfinite(scale) && values.empty()) return;
  cv::Mat scaled = std::isfinite(scale) ? ptWeightsMap(values) : ptWeightsMap;
  scaled.convertTo(scaled, scaled.type(), scale, 0);
}

void KORVA::redetect(std::vector<unsigned int>& list, unsigned int inl2, unsigned int n,
                     const cv::Mat& frame, ProfileCache& frameProfiles) {
  flipCountSample = 0;
  double bestScore = -1.0;
  unsigned int bestIndex = 0;
  cv::Mat bestA;
  cv::Mat bestU;
  std::vector<double> bestDist;
  std::vector<unsigned int> bestList;
  BBox bestBox;
  // The models' coarse searches draw no random number and print nothing, and what the models'
  // estimations change is not read by them: they run first, as one loop over the threads, and the
  // estimations, which draw from rand() and print, follow in model order.
  std::vector<cv::Mat> predictions(models.size());
  std::vector<std::vector<unsigned int>> coarse(models.size());
  std::vector<GuidedSearch> searches;
  searches.reserve(models.size());
  for (unsigned int i = 0; i < models.size(); ++i) {
    predictions[i] = u2a(models[i].trackedArea, prevTrackedArea, 'a');
    coarse[i] = projectCorrespondences(predictions[i], models[i].edgels, image.size());
    searches.push_back(GuidedSearch{coarse[i].data(), models[i].gradient, &models[i].image,
                                    a2rot(predictions[i]),
                                    static_cast<unsigned int>(models[i].edgels.size())});
  }
  guidedEdgeSearches(searches, gradient, image, biPrefLenCoarse, true, frameProfiles);
  for (unsigned int i = 0; i < models.size(); ++i) {
    std::cerr << "\nREP #" << i << "(f" << models[i].frameNumber << ","
              << std::round(models[i].score * 10) * 0.1 << "):";
    const cv::Mat& U = predictions[i];
    cv::Mat Ai = cv::Mat::eye(3, 3, CV_64F);
    std::vector<double> dist;
    std::vector<unsigned int>& candidateList = coarse[i];
    const double score = doOneCorrection(Ai, dist, candidateList, U, i);
    Ai = Ai * U.inv(cv::DECOMP_LU);  // now maps the previous frame to the current one, like A
    const BBox box = projectPts(Ai, prevTrackedArea);
    const double p = getPoseProbabilityCircRot(poseFromBox(box), poseMean, poseCov);
    if (isBetterCandidate(score, bestScore, p)) {
      bestA = Ai;
      bestU = U;
      bestDist = dist;
      bestList = candidateList;
      bestBox = box;
      bestIndex = i;
      bestScore = score;
    }
    models[i].score *= modelScoreFade;
  }

  flipCountN += 1;
  flipCountLimit = flipCountMean + 2.58 * std::sqrt(flipCountVar);
  updateMVNPD(&flipCountMean, &flipCountVar, &flipCountSample, flipCountN, 1);

  models[bestIndex].score += 1.0;
  std::cerr << "Corr.m.:" << models[bestIndex].frameNumber << "|";
  const RedetectionOutcome outcome =
      redetectionOutcome(trackedArea.getRelativeShift(bestBox),
                         trackingResultScore(inl2, n, solutionScore2, solutionScore), bestScore);
  if (outcome == RedetectionOutcome::newModel || outcome == RedetectionOutcome::agreement) {
    std::cerr << "Tracking :)|";
    if (outcome == RedetectionOutcome::newModel) {
      std::cerr << "We have new model!|";
      addModel(TrackerState(frameCounter, frame, gradient, ptQuality, ptWeightsMap, trackedArea,
                            edgels, lines));
    }
    flipCountLimit = noAlarm;
    return;
  }
  if (outcome == RedetectionOutcome::correction) {
    std::cerr << "Correction|";
    A = bestA;
    corrResiduals = bestDist;
    list = bestList;
    trackedArea = bestBox;
    // Shared on purpose: the adopted model's field follows the tracker's updates from now on.
    ptQuality = models[bestIndex].ptQuality;
    updatePtQualityWrapper(ptQuality, list, models[bestIndex].lines, A * bestU, fieldDecay,
                           evidence);
    updateWeightsMap(extractModelWindow());
    flipCountLimit = noAlarm;
  } else {
    std::cerr << "Tracking :(|";
    if (bestScore == -1.0) std::cerr << "Prior prob. too low!|";
  }
}

void KORVA::guardAndRenewEdgels(const std::vector<unsigned int>& list, const cv::Mat& frame) {
  auto firstSide = [this] { return pointDistance(trackedArea.corners[0], trackedArea.corners[1]); };
  auto secondSide = [this] {
    return pointDistance(trackedArea.corners[1], trackedArea.corners[2]);
  };

  if (biPrefLenFine < minFineScale) {
    std::cerr << "Object too small(" << trackedArea << ")! enlarging to ";
    trackedArea = enlargedBox(trackedArea);
    trackedArea.lost = true;
    sizeGuard = SizeGuard::tooSmall;
    std::cerr << trackedArea << "\n";
  }
  if (isTooBig(trackedArea, frame.size())) {
    std::cerr << "Object too big(" << trackedArea << ")! shrinking to ";
    trackedArea = shrunkBox(trackedArea);
    trackedArea.lost = true;
    sizeGuard = SizeGuard::tooBig;
    std::cerr << trackedArea << "\n";
  }
  if (intersectionArea(trackedArea, imageWindow) / (firstSide() * secondSide()) < 0.25) {
    std::cerr << "Object outside image (" << trackedArea << "). setting to middle\n";
    trackedArea.lost = true;
    return;
  }

  std::vector<cv::Point> kept;
  for (size_t i = 0; i < corrResiduals.size(); ++i) {
    if (corrResiduals[i] <= inlierResidual) {
      kept.emplace_back(static_cast<int>(list[corrStride * i + 2]),
                        static_cast<int>(list[corrStride * i + 3]));
    }
  }
  if (kept.empty()) {
    std::cerr << "Out of inliers!\n";
    trackedArea.lost = true;
    return;
  }
  sortUnique(kept);
  std::cerr << kept.size() << " inls|";

  std::vector<cv::Point> fresh;
  if (desiredEdgels > kept.size()) {
    fresh = addEdgels(desiredEdgels - static_cast<unsigned int>(kept.size()));
  }
  edgels = combineNearPoints(kept, biPrefLenFine, fresh, 0.5 * biPrefLenFine);
  std::cerr << edgels.size() << " edgels remaining\n";
  updatePoseProbabilityDistribution(poseFromBox(trackedArea), frameCounter + 1);
}

void KORVA::initialPointsRand(const cv::Mat& frame) {
  gradientFromBGR8u(frame, gradient);
  const cv::Point2d* c = trackedArea.corners;
  std::cerr << "Gradient image size=[" << gradient.magnitude.cols << " x "
            << gradient.magnitude.rows << "]\n";
  std::cerr << "Tracked area: L=" << c[0].x << " R=" << c[2].x << " T=" << c[0].y << " B=" << c[2].y
            << "\n";
  std::cerr << "Generating random points from =" << c[0].x << "," << c[0].y << " to "
            << (c[0].x + pointDistance(c[1], c[2])) << "," << (c[0].y + pointDistance(c[0], c[1]))
            << "\n";

  // Seeds of a box that reaches outside the frame are clamped into it, since the search reads the
  // orientation at its starting point.
  std::vector<unsigned int> seeds(corrStride * seedCount);
  for (unsigned int k = 0; k < seedCount; ++k) {
    const cv::Point p = randPointInTA();
    const unsigned int x = clampToImage(p.x, gradient.magnitude.cols);
    const unsigned int y = clampToImage(p.y, gradient.magnitude.rows);
    seeds[corrStride * k] = seeds[corrStride * k + 2] = x;
    seeds[corrStride * k + 1] = seeds[corrStride * k + 3] = y;
  }
  unguidedEdgeSearch(seeds.data(), gradient, biPrefLenCoarse, seedCount);

  edgels.clear();
  edgels.reserve(seedCount);
  std::cerr << "Creating edge quality field of size=[" << frame.cols << " x " << frame.rows
            << "]\n";
  ptQuality = cv::Mat::zeros(frame.rows, frame.cols, CV_64F);
  for (unsigned int k = 0; k < seedCount; ++k) {
    const cv::Point q(static_cast<int>(seeds[corrStride * k + 2]),
                      static_cast<int>(seeds[corrStride * k + 3]));
    if (pointInsideTA(q, 0)) {
      edgels.push_back(q);
      ptQuality.at<double>(q.y, q.x) = 3.0;
    }
  }
  std::sort(edgels.begin(), edgels.end(), comparePoints);
  std::cerr << "sorted " << edgels.size() << "edge points\n";
  edgels.erase(std::unique(edgels.begin(), edgels.end()), edgels.end());
  std::cerr << "kept " << edgels.size() << "unique edge points\n";

  std::cerr << "Extracting model window\n";
  const double mean = extractModelWindow();
  std::cerr << "Meanmodel=" << mean << "\n";
  updateWeightsMap(mean);
  std::cerr << "Blurred\n";
  extractLines(lines, edgels, gradient, 1.0);
  std::cerr << "lines extracted\n";
  const unsigned int n = static_cast<unsigned int>(edgels.size());
  desiredEdgels = (3 * n) / 2;
  std::cerr << "Starting with " << n << " edgels.\n";
}

double KORVA::extractModelWindow() {
  const cv::Mat M = u2a(trackedArea, unitSquare, 'a');
  const double diagonal = pointDistance(trackedArea.corners[0], trackedArea.corners[2]);
  const double sigma = diagonal * (1.0 / modelWindowSize) / 3;
  std::cerr << "Blurring with a gaussian of sigma=" << sigma << " (target diagonal=" << diagonal
            << " and modelWindowSize=" << static_cast<double>(modelWindowSize) << ")\n";
  cv::Mat blurred;
  blurSparseField(ptQuality, blurred, sigma);
  modelWindow = cv::Mat::zeros(modelWindowSize, modelWindowSize, CV_64F);
  const cv::Mat N = M.inv(cv::DECOMP_LU);  // unit square back onto the box
  const double* n0 = N.ptr<double>(0);
  const double* n1 = N.ptr<double>(1);
  const double step = 1.0 / (modelWindowSize - 1);
  double sum = 0;
  for (unsigned int i = 0; i < modelWindowSize; ++i) {
    for (unsigned int j = 0; j < modelWindowSize; ++j) {
      const double u = j * step;
      const double v = i * step;
      const cv::Point2d p(n0[0] * u + n0[1] * v + n0[2], n1[0] * u + n1[1] * v + n1[2]);
      double value = interpolateGrayscale(blurred, p);
      if (std::isnan(value)) value = 0;
      modelWindow.at<double>(i, j) = value;
      sum += value;
    }
  }
  return sum * (1.0 / modelWindowSize) * (1.0 / modelWindowSize);
}

std::vector<cv::Point> KORVA::addEdgels(unsigned int n) {
  if (n > maxNewEdgels) return {};
  const cv::Mat M = u2a(unitSquare, trackedArea, 'a');
  const double* m0 = M.ptr<double>(0);
  const double* m1 = M.ptr<double>(1);
  const int cols = gradient.magnitude.cols;
  const int rows = gradient.magnitude.rows;
  std::vector<unsigned int> records(corrStride * static_cast<size_t>(n));
  for (unsigned int k = 0; k < n; ++k) {
    const double r1 = drand();
    const double r2 = drand();
    const double u = r2;
    const double v = r1;
    const unsigned int x = clampToImage(std::round(m0[0] * u + m0[1] * v + m0[2]), cols);
    const unsigned int y = clampToImage(std::round(m1[0] * u + m1[1] * v + m1[2]), rows);
    records[corrStride * k] = records[corrStride * k + 2] = x;
    records[corrStride * k + 1] = records[corrStride * k + 3] = y;
  }
  unguidedEdgeSearch(records.data(), gradient, biPrefLenCoarse, n);
  std::vector<cv::Point> found;
  found.reserve(n);
  for (unsigned int k = 0; k < n; ++k) {
    const unsigned int x = records[corrStride * k + 2];
    const unsigned int y = records[corrStride * k + 3];
    if (x < static_cast<unsigned int>(image.cols) && y < static_cast<unsigned int>(image.rows)) {
      found.emplace_back(static_cast<int>(x), static_cast<int>(y));
    }
  }
  sortUnique(found);
  return found;
}

cv::Point KORVA::randPointInTA() const {
  // Four separate draws: their order is part of the random sequence.
  const double r0 = rand();
  const double r1 = rand();
  const double r2 = rand();
  const double r3 = rand();
  const double t = r0 + r1 + r2 + r3;
  const double w0 = r0 / t;
  const double w1 = r1 / t;
  const double w2 = r2 / t;
  const double w3 = r3 / t;
  const cv::Point2d* c = trackedArea.corners;
  const double x = w0 * c[0].x + w1 * c[1].x + w2 * c[2].x + w3 * c[3].x;
  const double y = w0 * c[0].y + w1 * c[1].y + w2 * c[2].y + w3 * c[3].y;
  return cv::Point(cvRound(x), cvRound(y));
}

bool KORVA::pointInsideTA(cv::Point p, double margin) {
  for (int side = 0; side < 4; ++side) {
    const cv::Point2d& a = trackedArea.corners[side];
    const cv::Point2d& b = trackedArea.corners[(side + 1) % 4];
    // Cross product (b - a) x (p - a) over the squared side length: negative inside a
    // counter-clockwise box, in units of the side's length. NaN (a zero side) never fails.
    const double v = ((a.y - b.y) * p.x + (b.x - a.x) * p.y + (b.y * a.x - b.x * a.y)) /
                     ((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    if (v > margin) return false;
  }
  return true;
}

void KORVA::addModel(const TrackerState& model) {
  if (models.size() < maxStoredModels) {
    models.push_back(model);
    return;
  }
  // Model 0, the first frame's snapshot, is never replaced.
  unsigned int victim = 1;
  for (unsigned int k = 2; k < maxStoredModels; ++k) {
    const TrackerState& candidate = models[victim];
    if (models[k].score < candidate.score ||
        (models[k].score == candidate.score && models[k].frameNumber < candidate.frameNumber)) {
      victim = k;
    }
  }
  models[victim] = model;
}

double KORVA::doOneCorrection(cv::Mat& A, std::vector<double>& distances,
                              std::vector<unsigned int>& corrs, const cv::Mat& prediction,
                              unsigned int k) {
  TrackerState& model = models[k];
  const unsigned int n = static_cast<unsigned int>(model.edgels.size());
  distances.resize(n);
  std::vector<double> work(3 * static_cast<size_t>(n), 0.0);
  const unsigned int reversed = extractLines(work, corrs, gradient, 1.0);
  flipCountSample += static_cast<double>(reversed) / models.size();
  std::cerr << "_" << static_cast<double>(reversed) << "_:";

  double evidenceScore = 0;
  double weightScore = 0;
  const unsigned int h1 =
      ransacWrapper(A, distances, evidenceScore, weightScore, model.lines, work, corrs, evidence,
                    model.ptWeightsMap, prevTrackedArea, model.trackedArea, 10.0, 0.99,
                    getScaleChange(prediction), true, false, image);
  std::cerr << "R1:" << std::round(100.0 * h1 / n) << "%|";

  corrs = projectCorrespondences(A, model.edgels, image.size());
  unguidedEdgeSearch(corrs.data(), gradient, biPrefLenFine, n);
  extractLines(work, corrs, gradient, 1.0);
  const unsigned int h2 =
      ransacWrapper(A, distances, evidenceScore, weightScore, model.lines, work, corrs, evidence,
                    model.ptWeightsMap, prevTrackedArea, model.trackedArea, 7.0, 0.99,
                    getScaleChange(A), true, false, image);
  std::cerr << "R2:" << h2 << "(" << std::round(100.0 * h2 / n) << "%,"
            << 0.01 * std::round(100 * evidenceScore) << "," << std::round(weightScore) << ")|";
  const double modelWeight = k == 0 ? 4 : 3;  // the first frame's model is trusted most
  return std::sqrt(static_cast<double>(h2) / n) * (weightScore * evidenceScore) * modelWeight;
}

std::vector<cv::Point> KORVA::combineNearPoints(const std::vector<cv::Point>& first,
                                                double firstMargin,
                                                const std::vector<cv::Point>& second,
                                                double secondMargin) {
  std::vector<cv::Point> combined;
  combined.reserve(first.size() + second.size());
  for (const cv::Point& p : first) {
    if (pointInsideTA(p, firstMargin)) combined.push_back(p);
  }
  for (const cv::Point& p : second) {
    if (pointInsideTA(p, secondMargin)) combined.push_back(p);
  }
  return combined;
}

void KORVA::updatePoseProbabilityDistribution(Pose4 pose, unsigned int N) {
  double mean[4] = {poseMean.x, poseMean.y, poseMean.logScale, poseMean.angle};
  const double sample[4] = {pose.x, pose.y, pose.logScale, pose.angle};
  updateMVNPD(mean, poseCov, sample, N, 4);
  poseMean.x = mean[0];
  poseMean.y = mean[1];
  poseMean.logScale = mean[2];
  poseMean.angle = mean[3];
}

}  // namespace korva
