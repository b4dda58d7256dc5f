#pragma once

// The planted RANSAC scene shared by the estimation tests (ransac_test.cpp) and the benchmark of
// the estimation driver (bench/ransac_bench.cpp).

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "cvutils.h"

namespace korva {

// A planted scene: edgels at random pixels of the frame-1 box with random normals, moved by a
// known similarity; a share of the correspondences get a frame-2 line turned by 30 to 50 degrees
// about the moved edgel and a frame-2 pixel displaced by 5 to 15 pixels. The frame-2 evidence is
// drawn from every moved edgel (proximity 1 / (1 + distance), orientation of the nearest moved
// normal); the weights the same way from where the true transform carries the inliers' frame-2
// pixels back (the refinement applies the one-based transform to zero-based pixels).
struct PlantedSceneOptions {
  unsigned int count = 300;
  double outlierShare = 0.3;
  double angle = 0.15;
  double scale = 1.1;
  double tx = 6;
  double ty = -4;
  int width = 200;
  int height = 150;
  unsigned int seed = 7;
};

struct PlantedScene {
  unsigned int n = 0;
  std::vector<double> lines1;
  std::vector<double> lines2;
  std::vector<unsigned int> corrs;
  std::vector<bool> outlier;
  Evidence evidence;
  cv::Mat weights;
  BBox box;          // frame-1 box, also the frame-2 box as in tracking
  double truth[9];   // affine array between one-based positions
  cv::Mat truthMat;  // its matrix form
};

// Proximity 1 / (1 + d) to the marked pixels and the value of the nearest marked pixel.
inline void proximityImages(cv::Mat& proximity, cv::Mat& nearest,
                            const std::vector<cv::Point>& marks, const std::vector<double>& values,
                            cv::Size size) {
  cv::Mat src(size, CV_8U, cv::Scalar(255));
  for (const cv::Point& p : marks) src.at<unsigned char>(p) = 0;
  cv::Mat distance;
  cv::Mat labels;
  cv::distanceTransform(src, distance, labels, cv::DIST_L2, cv::DIST_MASK_5, cv::DIST_LABEL_PIXEL);
  std::vector<double> valueOfLabel(marks.size() + 1, 0.0);
  for (size_t k = 0; k < marks.size(); ++k) valueOfLabel[labels.at<int>(marks[k])] = values[k];
  distance.convertTo(proximity, CV_64F);
  proximity = 1.0 / (1.0 + proximity);
  nearest.create(size, CV_64F);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      nearest.at<double>(y, x) = valueOfLabel[labels.at<int>(y, x)];
    }
  }
}

inline PlantedScene makePlantedScene(const PlantedSceneOptions& o) {
  constexpr double pi = 3.141592653589793;
  PlantedScene s;
  const cv::Size size(o.width, o.height);
  const double left = 0.3 * o.width;
  const double right = 0.7 * o.width;
  const double top = 0.25 * o.height;
  const double bottom = 0.75 * o.height;
  s.box.corners[0] = {left, top};
  s.box.corners[1] = {left, bottom};
  s.box.corners[2] = {right, bottom};
  s.box.corners[3] = {right, top};

  // p' = scale R (p - c) + c + t about the one-based box centre c.
  const double cx = 0.5 * (left + right) + 1;
  const double cy = 0.5 * (top + bottom) + 1;
  const double a0 = o.scale * std::cos(o.angle);
  const double a1 = o.scale * std::sin(o.angle);
  const double truth[9] = {
      a0, a1, 0, -a1, a0, 0, cx - a0 * cx + a1 * cy + o.tx, cy - a1 * cx - a0 * cy + o.ty, 1};
  std::memcpy(s.truth, truth, sizeof(truth));
  s.truthMat = cv::Mat(3, 3, CV_64F, s.truth).t();

  std::mt19937 gen(o.seed);
  std::uniform_int_distribution<int> xs(static_cast<int>(left) + 2, static_cast<int>(right) - 2);
  std::uniform_int_distribution<int> ys(static_cast<int>(top) + 2, static_cast<int>(bottom) - 2);
  std::uniform_real_distribution<double> angles(-pi, pi);
  std::uniform_real_distribution<double> unit(0, 1);
  std::set<std::pair<int, int>> taken1;
  std::set<std::pair<int, int>> taken2;
  std::vector<cv::Point> marks1;
  std::vector<cv::Point> marks2;
  std::vector<double> normals2;
  while (s.n < o.count) {
    const int x1 = xs(gen);
    const int y1 = ys(gen);
    const double phi = angles(gen);
    const bool out = unit(gen) < o.outlierShare;
    const double turn = (unit(gen) < 0.5 ? -1 : 1) * (30 + 20 * unit(gen)) * pi / 180;
    const int dx = (unit(gen) < 0.5 ? -1 : 1) * static_cast<int>(5 + 10 * unit(gen));
    const int dy = (unit(gen) < 0.5 ? -1 : 1) * static_cast<int>(5 + 10 * unit(gen));
    const double X = x1 + 1;
    const double Y = y1 + 1;
    const double X2 = truth[0] * X + truth[3] * Y + truth[6];
    const double Y2 = truth[1] * X + truth[4] * Y + truth[7];
    // The pixel the evidence lookup uses for the moved edgel (one-based X2 - 1 rounded half up).
    const int x2 = static_cast<int>(std::floor(X2 - 0.5));
    const int y2 = static_cast<int>(std::floor(Y2 - 0.5));
    if (x2 < 15 || y2 < 15 || x2 >= o.width - 15 || y2 >= o.height - 15) continue;
    if (!taken1.insert({x1, y1}).second) continue;
    if (!taken2.insert({x2, y2}).second) continue;

    const double n1x = std::cos(phi);
    const double n1y = std::sin(phi);
    const double phi2 = phi + o.angle;
    const double phiSeen = out ? phi2 + turn : phi2;
    s.lines1.insert(s.lines1.end(), {n1x, n1y, -(n1x * X + n1y * Y)});
    s.lines2.insert(s.lines2.end(), {std::cos(phiSeen), std::sin(phiSeen),
                                     -(std::cos(phiSeen) * X2 + std::sin(phiSeen) * Y2)});
    const int seenX = out ? x2 + dx : x2;
    const int seenY = out ? y2 + dy : y2;
    s.corrs.insert(s.corrs.end(),
                   {static_cast<unsigned int>(x1), static_cast<unsigned int>(y1),
                    static_cast<unsigned int>(seenX), static_cast<unsigned int>(seenY)});
    s.outlier.push_back(out);
    if (!out) {
      const double det = truth[0] * truth[4] - truth[1] * truth[3];
      const double u = x2 - truth[6];
      const double v = y2 - truth[7];
      marks1.emplace_back(static_cast<int>((truth[4] * u - truth[3] * v) / det + 0.5),
                          static_cast<int>((truth[0] * v - truth[1] * u) / det + 0.5));
    }
    marks2.emplace_back(x2, y2);
    normals2.push_back(std::atan2(std::sin(phi2), std::cos(phi2)));
    ++s.n;
  }
  proximityImages(s.evidence.proximity, s.evidence.nearestOrientation, marks2, normals2, size);
  cv::Mat unused;
  proximityImages(s.weights, unused, marks1, std::vector<double>(marks1.size()), size);
  return s;
}

}  // namespace korva
