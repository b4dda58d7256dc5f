#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "geometry.h"

namespace {

constexpr unsigned int recordStride = 13;  // 12 geometry values + list position

// The similarity scale 1.01, angle 0.02, translation (3, -2) as an affine array.
void smallMotion(double* A) {
  const double c = 1.01 * std::cos(0.02), s = 1.01 * std::sin(0.02);
  const double values[9] = {c, s, 0, -s, c, 0, 3, -2, 1};
  std::copy(values, values + 9, A);
}

// A normalised line through (x, y) with its normal at `angle`, written to l[0..2].
void lineThrough(double* l, double x, double y, double angle) {
  l[0] = std::cos(angle);
  l[1] = std::sin(angle);
  l[2] = -(l[0] * x + l[1] * y);
}

// 1000 records of edgels with nearby lines in both frames, and their box.
std::vector<double> scoringRecords(unsigned int n) {
  cv::RNG rng(20240601);
  std::vector<double> records(n * recordStride);
  for (unsigned int k = 0; k < n; ++k) {
    double* r = records.data() + k * recordStride;
    const double x = rng.uniform(100.0, 300.0), y = rng.uniform(80.0, 240.0);
    const double angle = rng.uniform(-CV_PI, CV_PI);
    lineThrough(r, x, y, angle);
    lineThrough(r + 3, x + rng.uniform(-3.0, 3.0), y + rng.uniform(-3.0, 3.0),
                angle + rng.uniform(-0.1, 0.1));
    const double points[6] = {x, y, 1, x + 3, y - 2, 1};
    std::copy(points, points + 6, r + 6);
    r[12] = k;
  }
  return records;
}

const double SCORING_BOX[8] = {100, 80, 100, 240, 300, 240, 300, 80};

// The RANSAC scoring kernel: line-transfer errors of 1000 records under one hypothesis, with the
// caller's scratch.
void BM_ALineDistSqU(benchmark::State& state) {
  constexpr unsigned int n = 1000;
  const std::vector<double> records = scoringRecords(n);
  double A[9];
  smallMotion(A);
  std::vector<double> out(n), scratch(13 * n);
  for (auto _ : state) {
    korva::aLineDistSqU(out.data(), A, records.data(), n, SCORING_BOX, recordStride,
                        scratch.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ALineDistSqU);

// The same errors as the estimation computes them, from the terms found once per run.
void BM_ALineDistSqTerms(benchmark::State& state) {
  constexpr unsigned int n = 1000;
  const std::vector<double> records = scoringRecords(n);
  double A[9];
  smallMotion(A);
  std::vector<double> out(n), terms(3 * n);
  korva::lineDistTerms(terms.data(), records.data(), n, SCORING_BOX, recordStride);
  for (auto _ : state) {
    korva::aLineDistSqTerms(out.data(), A, records.data(), terms.data(), n, SCORING_BOX,
                            recordStride);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ALineDistSqTerms);

// Arctangent lookups spread over all three table segments and both signs.
void BM_LutATanS(benchmark::State& state) {
  korva::fillAtanTable();
  cv::RNG rng(7);
  std::vector<double> xs(4096);
  for (double& x : xs) {
    x = (rng.uniform(0, 2) == 0 ? -1 : 1) * std::pow(10.0, rng.uniform(-3.0, 3.2));
  }
  for (auto _ : state) {
    double sum = 0;
    for (double x : xs) {
      sum += korva::lutATanS(x);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * xs.size());
}
BENCHMARK(BM_LutATanS);

// One point quality update of a VGA field with 2000 correspondences, on evidence images filled
// with fixed pseudo-random values.
void BM_UpdatePtQualityWrapper(benchmark::State& state) {
  constexpr int rows = 480, cols = 640;
  constexpr unsigned int n = 2000;
  cv::RNG rng(99);
  korva::Evidence evidence{cv::Mat(rows, cols, CV_64F), cv::Mat(rows, cols, CV_64F)};
  rng.fill(evidence.proximity, cv::RNG::UNIFORM, 0.05, 1.0);
  rng.fill(evidence.nearestOrientation, cv::RNG::UNIFORM, -CV_PI, CV_PI);
  cv::Mat field(rows, cols, CV_64F);
  rng.fill(field, cv::RNG::UNIFORM, 0.0, 5.0);
  std::vector<unsigned int> corrs(4 * n);
  std::vector<double> lines(3 * n);
  for (unsigned int k = 0; k < n; ++k) {
    const unsigned int x = static_cast<unsigned int>(rng.uniform(0, cols));
    const unsigned int y = static_cast<unsigned int>(rng.uniform(0, rows));
    const unsigned int values[4] = {x, y, x, y};
    std::copy(values, values + 4, corrs.begin() + 4 * k);
    lineThrough(lines.data() + 3 * k, x + 1.0, y + 1.0, rng.uniform(-CV_PI, CV_PI));
  }
  double a[9];
  smallMotion(a);
  const cv::Mat A = (cv::Mat_<double>(3, 3) << a[0], a[3], a[6], a[1], a[4], a[7], 0, 0, 1);
  for (auto _ : state) {
    korva::updatePtQualityWrapper(field, corrs, lines, A, 0.9, evidence);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * rows * cols);
}
BENCHMARK(BM_UpdatePtQualityWrapper)->Unit(benchmark::kMillisecond);

}  // namespace
