#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <ostream>
#include <vector>

namespace korva {

// The target quadrilateral in image pixel coordinates (x to the right, y downwards). The corners
// run counter-clockwise as seen in the image (for an upright box e.g. top-left, bottom-left,
// bottom-right, top-right); the starting corner is not fixed. `lost` is the tracker's only failure
// signal. Copies carry `lost` along with the corners.
struct BBox {
  cv::Point2d corners[4];
  bool lost = false;

  // Root-mean-square displacement of corresponding corners divided by the mean of the two boxes'
  // sizes (size = the shorter of the first two sides). A degenerate box gives inf or NaN.
  double getRelativeShift(const BBox& other) const;
  // Whether the corners run counter-clockwise as seen in the image. For a box with every corner at
  // y >= 0: the sum over the edges c3->c0, c0->c1, c1->c2, c2->c3 of
  // (x_to - x_from) / (y_to + y_from) is below 0 (exact for rectangles; a NaN sum counts as not
  // counter-clockwise). For a box reaching above y = 0: its signed area is negative.
  bool is_counter_clockwise() const;
  // Reverses the corner order in place (c0..c3 = old c3..c0) when the box is not
  // counter-clockwise, writing "******* SWITCHING FROM CLOCKWISE TO CCW BBOX" to standard error;
  // `lost` is unchanged.
  void make_counter_clockwise();
  // Intersection over union of the two quadrilaterals, the areas taken as |c0-c1| * |c1-c2|.
  double overlap(const BBox& other) const;
};

// Four-number summary of a box: x = c0.x + (c0.x + c2.x) / 2, y likewise, logScale = ln of the
// shorter of the first two sides minus 0.5, angle = direction from c0 to c3 (atan2 range). Every
// pose in the tracker is made by this rule, so priors and candidates agree.
struct Pose4 {
  double x = 0;
  double y = 0;
  double logScale = 0;
  double angle = 0;
};

Pose4 poseFromBox(const BBox& box);

// Writes [[x0, y0], [x1, y1], [x2, y2], [x3, y3]] in the stream's current number format; `lost`
// is not written, no line end.
std::ostream& operator<<(std::ostream& os, const BBox& box);
// Writes [x, y, logScale, angle], no line end.
std::ostream& operator<<(std::ostream& os, const Pose4& pose);

// A copy of `box` (including `lost`) whose corners are mapped by the first two rows of the 3x3
// CV_64F matrix A (translation in the third column); the third row is not read. Instantiated for
// BBox.
template <typename Box>
Box projectPts(const cv::Mat& A, const Box& box);

// The affine transform (3x3 CV_64F, last row 0 0 1) that maps the corners of `from` onto those of
// `to` in the least-squares sense (SVD pseudo-inverse). type 'a' is the only one implemented: 's'
// throws "Error: Not implemented yet!", any other type throws
// "Error: Unknown transform type ('a' and 's' accepted)!", both as const char*. Instantiated for
// BBox.
template <typename Box>
cv::Mat u2a(const Box& from, const Box& to, char type);

// Point order for sorting and de-duplicating integer point lists: by x, then by y.
bool comparePoints(const cv::Point& a, const cv::Point& b);

// Gradient images of a frame, each one-channel CV_64F of the frame's size, row-major and
// continuous: dx, dy (central differences of the blurred intensity in [0, 1], one-sided on the
// border), magnitude = sqrt(dx^2 + dy^2), orientation = atan2(dy, dx). A plain copy shares the
// pixel buffers.
struct Gradient {
  cv::Mat dx;
  cv::Mat dy;
  cv::Mat magnitude;
  cv::Mat orientation;

  // A deep copy (dx, dy, magnitude, orientation copied in that order); nothing is shared.
  Gradient clone() const;
};

// Edge evidence of a frame, both one-channel CV_64F of the frame's size: proximity = 1 / (1 + d)
// with d the distance to the nearest Canny edge pixel, nearestOrientation = the gradient
// orientation at that edge pixel (0 everywhere when the frame has no edge pixel).
struct Evidence {
  cv::Mat proximity;
  cv::Mat nearestOrientation;
  // evidenceMaximum of proximity, found once for all the estimations on the frame; NaN while not
  // known (an estimation then finds it itself).
  double maximum = std::numeric_limits<double>::quiet_NaN();
};

// The largest of `count` evidence values, or infinity when a value is negative. NaN values are
// passed over (their terms add nothing). The largest of row maxima is the whole's.
double evidenceMaximum(const double* values, std::size_t count);

// Fills all four members of `gradient` from an 8-bit BGR frame (grey, scaled to [0, 1], 7x7
// Gaussian blur with sigma 0.8, finite differences).
void gradientFromBGR8u(const cv::Mat& frame, Gradient& gradient);

// Fills `evidence` from an 8-bit BGR frame and the gradient computed from the same frame (13x13
// Gaussian blur with sigma 2, Canny 15/30, L2 distance transform with 5x5 mask and pixel labels).
// A frame without edge pixels gives nearestOrientation 0 everywhere; no pixel outside
// gradient.orientation is read.
void evidenceFromBGR8u(const cv::Mat& frame, const Gradient& gradient, Evidence& evidence);

// The part of the evidence that needs no gradient: the L2 distance transform (5x5 mask, pixel
// labels) of the Canny edges of the blurred grey frame, and the edge pixels in the labels' order
// (entry 0 the placeholder (-1, -1), entry k the pixel labelled k).
struct EdgeDistances {
  cv::Mat distance;  // CV_32F, the frame's size
  cv::Mat labels;    // CV_32S, the frame's size
  std::vector<cv::Point> pixels;
};

// The first part of evidenceFromBGR8u, from the frame alone; evidenceFromEdgeDistances finishes
// it with the frame's gradient. The two together give evidenceFromBGR8u's images.
void edgeDistancesFromBGR8u(const cv::Mat& frame, EdgeDistances& edges);
void evidenceFromEdgeDistances(const EdgeDistances& edges, const Gradient& gradient,
                               Evidence& evidence);

// True for +0.0 only; -0.0 and NaN are values. Sparse fields are +0.0 wherever nothing was put.
inline bool isPositiveZero(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits == 0;  // +0.0 is the one double whose bits are all zero
}

// cv::GaussianBlur(field, blurred, cv::Size(0, 0), sigma, 0, cv::BORDER_DEFAULT) of a one-channel
// CV_64F field, value for value, computed only around the field's values: the blur is +0.0
// wherever its kernel meets nothing but +0.0, so it runs on the rectangle of the elements that
// are not +0.0 widened by twice the kernel radius (whatever it reads beyond is +0.0 as well), and
// the rest of `blurred` is set to +0.0. Returns that rectangle, empty when the field holds +0.0
// only and the whole image when the call is made on the whole field (an empty field, any other
// type, a sigma that is not positive and finite, or `blurred` sharing the field's data).
cv::Rect blurSparseField(const cv::Mat& field, cv::Mat& blurred, double sigma);

// Bilinear sample of a one-channel CV_64F image at p = (x, y). Indices are clamped into the image
// (the sample is constant beyond the last column or row); between -1 and 0 the first two columns
// or rows are extrapolated linearly.
double interpolateGrayscale(const cv::Mat& image, const cv::Point2d& p);

// The same rules on an 8-bit three-channel image, channel by channel, each weighted sum rounded to
// the nearest integer (halves away from zero).
cv::Vec3b interpolateColour(const cv::Mat& image, const cv::Point2d& p);

// Prior density of `pose` under the Gaussian (mean, covariance: 16 doubles, row-major, order x, y,
// logScale, angle) with the angle treated as circular: the sum of the densities at the angle and
// at the angle shifted by +2pi and -2pi.
double getPoseProbabilityCircRot(Pose4 pose, const Pose4& mean, const double* covariance);

}  // namespace korva
