#include "cvutils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "algebra.h"
#include "geometry.h"
#include "parallel.h"

namespace korva {

namespace {

// Rows below which a strip of a per-pixel pass is not worth another thread (tens of microseconds
// of work per 640 pixel row, see geometry.cpp).
constexpr std::size_t scanRowsPerRange = 32;
constexpr std::size_t blurRowsPerRange = 16;
constexpr std::size_t evidenceRowsPerRange = 16;

// The box size used by the shift and the pose: the shorter of the first two sides.
double boxSize(const BBox& box) {
  return std::min(cv::norm(box.corners[1] - box.corners[2]),
                  cv::norm(box.corners[0] - box.corners[1]));
}

// Neighbours and fractions of a bilinear sample, shared by the grey and the colour sampler.
struct BilinearTaps {
  int x0, x1, y0, y1;
  double fx, fy;
};

// Clamps the truncated coordinate into [0, size - 1] and picks its upper neighbour; at the first
// index the pair is (0, 1), so coordinates in (-1, 0) extrapolate from the first two samples.
void clampTaps(int& lo, int& hi, int truncated, int size) {
  lo = std::min(truncated, size - 1);
  if (lo <= 0) {
    lo = 0;
    hi = std::min(1, size - 1);
  } else {
    hi = std::min(lo + 1, size - 1);
  }
}

BilinearTaps bilinearTaps(const cv::Mat& image, const cv::Point2d& p) {
  BilinearTaps t;
  const int ix = static_cast<int>(p.x);
  const int iy = static_cast<int>(p.y);
  t.fx = p.x - ix;
  t.fy = p.y - iy;
  clampTaps(t.x0, t.x1, ix, image.cols);
  clampTaps(t.y0, t.y1, iy, image.rows);
  return t;
}

}  // namespace

double BBox::getRelativeShift(const BBox& other) const {
  double d = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d diff = corners[i] - other.corners[i];
    d += diff.x * diff.x + diff.y * diff.y;
  }
  return std::sqrt(d * 0.25) / (0.5 * (boxSize(*this) + boxSize(other)));
}

bool BBox::is_counter_clockwise() const {
  // The edge sum decides boxes whose corners all lie at or below the image's top (y >= 0). A corner
  // above it can turn the sum's sign, so there the sign of the area decides, which is right for
  // every simple quadrilateral (negative: counter-clockwise with y downwards).
  if (std::all_of(corners, corners + 4, [](const cv::Point2d& c) { return c.y >= 0; })) {
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
      const cv::Point2d& from = corners[(i + 3) % 4];
      const cv::Point2d& to = corners[i];
      sum += (to.x - from.x) / (to.y + from.y);
    }
    return sum < 0;
  }
  double twiceArea = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d& a = corners[i];
    const cv::Point2d& b = corners[(i + 1) % 4];
    twiceArea += a.x * b.y - b.x * a.y;
  }
  return twiceArea < 0;
}

void BBox::make_counter_clockwise() {
  if (is_counter_clockwise()) return;
  std::cerr << "******* SWITCHING FROM CLOCKWISE TO CCW BBOX\n";
  std::swap(corners[0], corners[3]);
  std::swap(corners[1], corners[2]);
}

Pose4 poseFromBox(const BBox& box) {
  const cv::Point2d* c = box.corners;
  Pose4 pose;
  pose.x = c[0].x + 0.5 * (c[0].x + c[2].x);
  pose.y = c[0].y + 0.5 * (c[0].y + c[2].y);
  pose.logScale = std::log(boxSize(box)) - 0.5;
  pose.angle = std::atan2(c[3].y - c[0].y, c[3].x - c[0].x);
  return pose;
}

std::ostream& operator<<(std::ostream& os, const BBox& box) {
  os << "[";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) os << ", ";
    os << "[" << box.corners[i].x << ", " << box.corners[i].y << "]";
  }
  return os << "]";
}

std::ostream& operator<<(std::ostream& os, const Pose4& pose) {
  return os << "[" << pose.x << ", " << pose.y << ", " << pose.logScale << ", " << pose.angle
            << "]";
}

template <typename Box>
Box projectPts(const cv::Mat& A, const Box& box) {
  Box out = box;
  for (cv::Point2d& c : out.corners) {
    const double x = c.x;
    const double y = c.y;
    c.x = A.at<double>(0, 0) * x + A.at<double>(0, 1) * y + A.at<double>(0, 2);
    c.y = A.at<double>(1, 0) * x + A.at<double>(1, 1) * y + A.at<double>(1, 2);
  }
  return out;
}

template <typename Box>
cv::Mat u2a(const Box& from, const Box& to, char type) {
  if (type == 's') throw "Error: Not implemented yet!";
  if (type != 'a') throw "Error: Unknown transform type ('a' and 's' accepted)!";

  // Two equations per corner: x' = a0 x + a1 y + a2 and y' = a3 x + a4 y + a5.
  cv::Mat M = cv::Mat::zeros(8, 6, CV_64F);
  cv::Mat b = cv::Mat::zeros(8, 1, CV_64F);
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d& p = from.corners[i];
    double* rowX = M.ptr<double>(2 * i);
    double* rowY = M.ptr<double>(2 * i + 1);
    rowX[0] = p.x;
    rowX[1] = p.y;
    rowX[2] = 1;
    rowY[3] = p.x;
    rowY[4] = p.y;
    rowY[5] = 1;
    b.at<double>(2 * i) = to.corners[i].x;
    b.at<double>(2 * i + 1) = to.corners[i].y;
  }
  const cv::Mat a = M.inv(cv::DECOMP_SVD) * b;

  cv::Mat A = cv::Mat::eye(3, 3, CV_64F);
  for (int k = 0; k < 3; ++k) {
    A.at<double>(0, k) = a.at<double>(k);
    A.at<double>(1, k) = a.at<double>(3 + k);
  }
  return A;
}

template BBox projectPts<BBox>(const cv::Mat& A, const BBox& box);
template cv::Mat u2a<BBox>(const BBox& from, const BBox& to, char type);

bool comparePoints(const cv::Point& a, const cv::Point& b) {
  return a.x < b.x || (a.x == b.x && a.y < b.y);
}

Gradient Gradient::clone() const {
  Gradient copy;
  copy.dx = dx.clone();
  copy.dy = dy.clone();
  copy.magnitude = magnitude.clone();
  copy.orientation = orientation.clone();
  return copy;
}

void gradientFromBGR8u(const cv::Mat& frame, Gradient& gradient) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::Mat intensity;
  grey.convertTo(intensity, CV_64F);
  intensity.convertTo(intensity, CV_64F, 0.00392156862745098);  // 1 / 255
  cv::GaussianBlur(intensity, intensity, cv::Size(7, 7), 0.8, 0, cv::BORDER_DEFAULT);

  // The gradient is computed on the row-major images themselves, into the members' buffers (kept
  // when they fit, as OpenCV's outputs are; a region of a larger image is replaced). Every element
  // of a frame of at least 2 x 2 pixels receives a value; the buffers of a smaller one keep the
  // intensity, as getGradient leaves elements that no rule reaches.
  cv::Mat* const members[4] = {&gradient.dx, &gradient.dy, &gradient.orientation,
                               &gradient.magnitude};
  for (cv::Mat* member : members) {
    if (!member->isContinuous()) member->release();
    if (frame.rows < 2 || frame.cols < 2) {
      intensity.copyTo(*member);
    } else {
      member->create(frame.rows, frame.cols, CV_64F);
    }
  }
  const GradientD out{gradient.dx.ptr<double>(), gradient.dy.ptr<double>(),
                      gradient.orientation.ptr<double>(), gradient.magnitude.ptr<double>()};
  getGradientRowMajor(out, intensity.ptr<double>(), static_cast<unsigned int>(frame.rows),
                      static_cast<unsigned int>(frame.cols));
}

void edgeDistancesFromBGR8u(const cv::Mat& frame, EdgeDistances& edges) {
  cv::Mat image;
  cv::cvtColor(frame, image, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(image, image, cv::Size(13, 13), 2, 0, cv::BORDER_DEFAULT);
  cv::Canny(image, image, 15, 30, 3, false);
  // Edge pixels become the zeros the distance transform measures from.
  image = 255 - image;
  cv::distanceTransform(image, edges.distance, edges.labels, cv::DIST_L2, 5, cv::DIST_LABEL_PIXEL);

  // The labels number the zero pixels from 1 in row-major scan order; the same scan fills the
  // table, so entry k is the edge pixel labelled k. Entry 0 stands for "no edge pixel".
  edges.pixels.clear();
  edges.pixels.emplace_back(-1, -1);
  for (int i = 0; i < frame.rows; ++i) {
    const float* d = edges.distance.ptr<float>(i);
    for (int j = 0; j < frame.cols; ++j) {
      if (d[j] == 0) edges.pixels.emplace_back(j, i);
    }
  }
}

void evidenceFromBGR8u(const cv::Mat& frame, const Gradient& gradient, Evidence& evidence) {
  EdgeDistances edges;
  edgeDistancesFromBGR8u(frame, edges);
  evidenceFromEdgeDistances(edges, gradient, evidence);
}

void evidenceFromEdgeDistances(const EdgeDistances& edges, const Gradient& gradient,
                               Evidence& evidence) {
  const cv::Mat& distance = edges.distance;
  const cv::Mat& labels = edges.labels;
  const std::vector<cv::Point>& edgeTable = edges.pixels;
  const int rows = distance.rows;
  const int cols = distance.cols;
  // One pass, in strips of rows, writes both images: the proximity 1 / (d + 1) of the distance
  // widened to double, and the orientation of the nearest edge pixel, 0 for a pixel whose label
  // names no edge pixel (a frame without edges labels nothing).
  const cv::Mat& orientation = gradient.orientation;
  const cv::Rect inside(0, 0, orientation.cols, orientation.rows);
  evidence.proximity.create(rows, cols, CV_64F);
  evidence.nearestOrientation.create(rows, cols, CV_64F);
  std::vector<double> rowMaxima(static_cast<std::size_t>(rows));
  parallelFor(rows, evidenceRowsPerRange, [&](std::size_t begin, std::size_t end) {
    for (int i = static_cast<int>(begin); i < static_cast<int>(end); ++i) {
      const float* d = distance.ptr<float>(i);
      const int* label = labels.ptr<int>(i);
      double* proximity = evidence.proximity.ptr<double>(i);
      double* nearest = evidence.nearestOrientation.ptr<double>(i);
      for (int j = 0; j < cols; ++j) {
        proximity[j] = 1.0 / (static_cast<double>(d[j]) + 1);
        nearest[j] = 0;
        if (label[j] <= 0 || static_cast<size_t>(label[j]) >= edgeTable.size()) continue;
        const cv::Point& e = edgeTable[label[j]];
        if (inside.contains(e)) nearest[j] = orientation.at<double>(e.y, e.x);
      }
      rowMaxima[static_cast<std::size_t>(i)] = evidenceMaximum(proximity, cols);
    }
  });
  evidence.maximum = evidenceMaximum(rowMaxima.data(), rowMaxima.size());
}

double evidenceMaximum(const double* values, std::size_t count) {
  double largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (values[i] < 0) return std::numeric_limits<double>::infinity();
    if (values[i] > largest) largest = values[i];
  }
  return largest;
}

cv::Rect blurSparseField(const cv::Mat& field, cv::Mat& blurred, double sigma) {
  const cv::Rect whole(0, 0, field.cols, field.rows);
  if (field.empty() || field.type() != CV_64F || !(sigma > 0) || !std::isfinite(sigma) ||
      (!blurred.empty() && blurred.data == field.data)) {
    cv::GaussianBlur(field, blurred, cv::Size(0, 0), sigma, 0, cv::BORDER_DEFAULT);
    return whole;
  }
  // Each row's first and last value (left == cols: none), found in strips and combined in order.
  std::vector<int> lefts(field.rows), rights(field.rows);
  parallelFor(field.rows, scanRowsPerRange, [&](std::size_t begin, std::size_t end) {
    for (int r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
      const double* row = field.ptr<double>(r);
      int left = 0;
      while (left < field.cols && isPositiveZero(row[left])) ++left;
      int right = field.cols - 1;
      while (left < field.cols && isPositiveZero(row[right])) --right;
      lefts[r] = left;
      rights[r] = right;
    }
  });
  int r0 = field.rows, r1 = -1, c0 = field.cols, c1 = -1;
  for (int r = 0; r < field.rows; ++r) {
    if (lefts[r] == field.cols) continue;
    r0 = std::min(r0, r);
    r1 = r;
    c0 = std::min(c0, lefts[r]);
    c1 = std::max(c1, rights[r]);
  }
  blurred.create(field.size(), CV_64F);
  if (r1 < 0) {
    blurred.setTo(0);
    return cv::Rect();
  }
  // OpenCV's kernel for a double image spans cvRound(8 sigma + 1) | 1 taps. A region of a matrix
  // is blurred with the matrix's own elements around it (the border rule applies only at the
  // matrix's edges, where a reflected value lies farther away than the value itself), so only the
  // elements within the kernel radius of a value can be other than +0.0.
  const double margin = cvRound(8 * sigma + 1) / 2;
  const cv::Rect2d around(c0 - margin, r0 - margin, c1 - c0 + 1 + 2 * margin,
                          r1 - r0 + 1 + 2 * margin);
  const cv::Rect values(around & cv::Rect2d(whole));
  // The zeros around the rectangle, then strips of it blurred as regions of the whole field, each
  // into its own rows. A strip's blur reads the kernel's height of rows beyond it, so strips are
  // kept at least that high.
  parallelFor(field.rows, scanRowsPerRange, [&](std::size_t begin, std::size_t end) {
    for (int r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
      double* row = blurred.ptr<double>(r);
      if (r < values.y || r >= values.y + values.height) {
        std::fill(row, row + field.cols, 0.0);
      } else {
        std::fill(row, row + values.x, 0.0);
        std::fill(row + values.x + values.width, row + field.cols, 0.0);
      }
    }
  });
  const std::size_t stripRows = std::max<std::size_t>(blurRowsPerRange, cvRound(8 * sigma + 1));
  parallelFor(values.height, stripRows, [&](std::size_t begin, std::size_t end) {
    const cv::Rect strip(values.x, values.y + static_cast<int>(begin), values.width,
                         static_cast<int>(end - begin));
    cv::Mat inside = blurred(strip);
    cv::GaussianBlur(field(strip), inside, cv::Size(0, 0), sigma, 0, cv::BORDER_DEFAULT);
  });
  return values;
}

double interpolateGrayscale(const cv::Mat& image, const cv::Point2d& p) {
  const BilinearTaps t = bilinearTaps(image, p);
  return image.at<double>(t.y0, t.x0) * (1 - t.fx) * (1 - t.fy) +
         image.at<double>(t.y0, t.x1) * t.fx * (1 - t.fy) +
         image.at<double>(t.y1, t.x0) * (1 - t.fx) * t.fy +
         image.at<double>(t.y1, t.x1) * t.fx * t.fy;
}

cv::Vec3b interpolateColour(const cv::Mat& image, const cv::Point2d& p) {
  const BilinearTaps t = bilinearTaps(image, p);
  const cv::Vec3b& v00 = image.at<cv::Vec3b>(t.y0, t.x0);
  const cv::Vec3b& v01 = image.at<cv::Vec3b>(t.y0, t.x1);
  const cv::Vec3b& v10 = image.at<cv::Vec3b>(t.y1, t.x0);
  const cv::Vec3b& v11 = image.at<cv::Vec3b>(t.y1, t.x1);
  cv::Vec3b out;
  for (int ch = 0; ch < 3; ++ch) {
    const double sum = v00[ch] * (1 - t.fx) * (1 - t.fy) + v01[ch] * t.fx * (1 - t.fy) +
                       v10[ch] * (1 - t.fx) * t.fy + v11[ch] * t.fx * t.fy;
    // Extrapolation before the first column or row can leave [0, 255]; such sums saturate.
    out[ch] = static_cast<uchar>(std::min(255.0, std::max(0.0, std::round(sum))));
  }
  return out;
}

double getPoseProbabilityCircRot(Pose4 pose, const Pose4& mean, const double* covariance) {
  double x[4] = {pose.x, pose.y, pose.logScale, pose.angle};
  const double mu[4] = {mean.x, mean.y, mean.logScale, mean.angle};
  const double p1 = normpdfN(x, mu, covariance, 4);
  x[3] += 6.283185307179586;  // 2 pi
  const double p2 = normpdfN(x, mu, covariance, 4);
  x[3] -= 12.566370614359172;  // 4 pi: the angle is now the pose's angle - 2 pi
  const double p3 = normpdfN(x, mu, covariance, 4);
  return p3 + (p1 + p2);
}

}  // namespace korva
