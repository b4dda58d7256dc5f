/*
 * Times ransacWrapper on a synthetic scene of known motion, and triangle2A alone on records cut
 * from a smaller scene of the same kind. Both benchmarks build their input before the timed loop,
 * so the loop measures little beyond the calls. The fixed scene seed, and the reseeding of rand in
 * each RANSAC iteration, keep the work the same from run to run.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "planted_scene.h"
#include "ransac.h"
#include "ransacTools.h"

namespace {

using namespace korva;

// The planted scene of the estimation tests on a 640x480 frame: `count` edgels in the middle of
// the frame moved by a similarity (angle 0.1, scale 1.05, translation (8, -5)), 30 % of them
// outliers.
PlantedScene makeScene(unsigned int count) {
  PlantedSceneOptions options;
  options.count = count;
  options.angle = 0.1;
  options.scale = 1.05;
  options.tx = 8;
  options.ty = -5;
  options.width = 640;
  options.height = 480;
  options.seed = 3;
  return makePlantedScene(options);
}

void BM_RansacWrapper(benchmark::State& state) {
  PlantedScene s = makeScene(static_cast<unsigned int>(state.range(0)));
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
  // The counters report the last iteration's result, so a change in speed can be read next to a
  // change in outcome.
  state.counters["inliers"] = inliers;
  state.counters["score"] = score;
}
BENCHMARK(BM_RansacWrapper)->Arg(1500)->Unit(benchmark::kMillisecond);

void BM_Triangle2A(benchmark::State& state) {
  const PlantedScene s = makeScene(60);
  std::vector<double> records;
  for (unsigned int k = 0; k < s.n; ++k) {
    records.insert(records.end(), s.lines1.begin() + 3 * k, s.lines1.begin() + 3 * k + 3);
    records.insert(records.end(), s.lines2.begin() + 3 * k, s.lines2.begin() + 3 * k + 3);
    // Each record has 3 + 3 + 7 = 13 values, which has to match recordStride; the ones only fill
    // the places after the two lines.
    records.insert(records.end(), 7, 1.0);
  }
  const unsigned int triangles = static_cast<unsigned int>(state.range(0));
  std::vector<unsigned int> indices(3 * triangles);
  // With 60 records the step 7 shares no factor with 60, so the 15 indices of five triangles are
  // all different: 0, 7, ..., 56, 3, 10 and so on.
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
