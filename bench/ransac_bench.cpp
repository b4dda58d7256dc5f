#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "ransac.h"
#include "ransacTools.h"

namespace {

using namespace korva;

constexpr double PI = 3.141592653589793;

// Correspondences of edgels at random pixels of the middle of a 640x480 frame, moved by a
// similarity (angle 0.1, scale 1.05, translation (8, -5)); 30 % get a frame-2 line turned by
// 40 degrees. The evidence is 1 / (1 + distance) to the moved edgels, with their moved normals.
struct Scene {
  std::vector<double> lines1;
  std::vector<double> lines2;
  std::vector<unsigned int> corrs;
  Evidence evidence;
  cv::Mat weights;
  BBox box;
  unsigned int n = 0;
};

Scene makeScene(unsigned int count) {
  Scene s;
  const cv::Size size(640, 480);
  s.box.corners[0] = {200, 140};
  s.box.corners[1] = {200, 340};
  s.box.corners[2] = {440, 340};
  s.box.corners[3] = {440, 140};
  const double a0 = 1.05 * std::cos(0.1);
  const double a1 = 1.05 * std::sin(0.1);
  const double tx = 321 - a0 * 321 + a1 * 241 + 8;
  const double ty = 241 - a1 * 321 - a0 * 241 - 5;

  std::mt19937 gen(3);
  std::uniform_int_distribution<int> xs(202, 438);
  std::uniform_int_distribution<int> ys(142, 338);
  std::uniform_real_distribution<double> unit(0, 1);
  cv::Mat marks1(size, CV_8U, cv::Scalar(255));
  cv::Mat marks2(size, CV_8U, cv::Scalar(255));
  cv::Mat normals(size, CV_64F, cv::Scalar(0));
  while (s.n < count) {
    const int x1 = xs(gen);
    const int y1 = ys(gen);
    const double phi = (2 * unit(gen) - 1) * PI;
    const bool outlier = unit(gen) < 0.3;
    const double X = x1 + 1;
    const double Y = y1 + 1;
    const double X2 = a0 * X - a1 * Y + tx;
    const double Y2 = a1 * X + a0 * Y + ty;
    const int x2 = static_cast<int>(std::floor(X2 - 0.5));
    const int y2 = static_cast<int>(std::floor(Y2 - 0.5));
    if (marks1.at<unsigned char>(y1, x1) == 0 || marks2.at<unsigned char>(y2, x2) == 0) continue;
    marks1.at<unsigned char>(y1, x1) = 0;
    marks2.at<unsigned char>(y2, x2) = 0;
    normals.at<double>(y2, x2) = phi + 0.1;
    const double seen = outlier ? phi + 0.1 + 40 * PI / 180 : phi + 0.1;
    s.lines1.insert(s.lines1.end(),
                    {std::cos(phi), std::sin(phi), -(std::cos(phi) * X + std::sin(phi) * Y)});
    s.lines2.insert(s.lines2.end(),
                    {std::cos(seen), std::sin(seen), -(std::cos(seen) * X2 + std::sin(seen) * Y2)});
    s.corrs.insert(s.corrs.end(), {static_cast<unsigned int>(x1), static_cast<unsigned int>(y1),
                                   static_cast<unsigned int>(x2), static_cast<unsigned int>(y2)});
    ++s.n;
  }

  cv::Mat distance;
  cv::Mat labels;
  cv::distanceTransform(marks2, distance, labels, cv::DIST_L2, cv::DIST_MASK_5,
                        cv::DIST_LABEL_PIXEL);
  std::vector<double> normalOfLabel(s.n + 1, 0.0);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      if (marks2.at<unsigned char>(y, x) == 0) {
        normalOfLabel[labels.at<int>(y, x)] = normals.at<double>(y, x);
      }
    }
  }
  distance.convertTo(s.evidence.proximity, CV_64F);
  s.evidence.proximity = 1.0 / (1.0 + s.evidence.proximity);
  s.evidence.nearestOrientation.create(size, CV_64F);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      s.evidence.nearestOrientation.at<double>(y, x) = normalOfLabel[labels.at<int>(y, x)];
    }
  }
  cv::distanceTransform(marks1, distance, cv::DIST_L2, cv::DIST_MASK_5);
  distance.convertTo(s.weights, CV_64F);
  s.weights = 1.0 / (1.0 + s.weights);
  return s;
}

void BM_RansacWrapper(benchmark::State& state) {
  Scene s = makeScene(static_cast<unsigned int>(state.range(0)));
  cv::Mat A = cv::Mat::eye(3, 3, CV_64F);
  std::vector<double> residuals(s.n);
  double score = 0;
  double weightScore = 0;
  unsigned int inliers = 0;
  for (auto _ : state) {
    srand(1);  // every iteration draws the same samples
    inliers =
        ransacWrapper(A, residuals, score, weightScore, s.lines1, s.lines2, s.corrs, s.evidence,
                      s.weights, s.box, s.box, 10, 0.99, 1.05, false, false, cv::Mat());
    benchmark::DoNotOptimize(score);
  }
  state.counters["inliers"] = inliers;
  state.counters["score"] = score;
}
BENCHMARK(BM_RansacWrapper)->Arg(1500)->Unit(benchmark::kMillisecond);

void BM_Triangle2A(benchmark::State& state) {
  const Scene s = makeScene(60);
  std::vector<double> records;
  for (unsigned int k = 0; k < s.n; ++k) {
    records.insert(records.end(), s.lines1.begin() + 3 * k, s.lines1.begin() + 3 * k + 3);
    records.insert(records.end(), s.lines2.begin() + 3 * k, s.lines2.begin() + 3 * k + 3);
    records.insert(records.end(), 7, 1.0);
  }
  const unsigned int triangles = static_cast<unsigned int>(state.range(0));
  std::vector<unsigned int> indices(3 * triangles);
  for (unsigned int i = 0; i < indices.size(); ++i) indices[i] = (7 * i) % s.n;
  double A[9];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        triangle2A(A, records.data(), indices.data(), triangles, recordStride));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Triangle2A)->Arg(1)->Arg(5);

}  // namespace
