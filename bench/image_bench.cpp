#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "cvutils.h"
#include "intersection.h"
#include "texture.h"

namespace {

// A 640 x 480 frame with textured background and a few filled shapes, drawn from a fixed seed so
// every run measures the same edge content.
cv::Mat syntheticFrame() {
  cv::RNG rng(20240521);
  cv::Mat frame(480, 640, CV_8UC3);
  korva_bench::drawTexturedShapes(frame, rng, 40);
  return frame;
}

// The tracker's per-frame image measurements: gradient, then evidence from it.
void BM_GradientAndEvidence640x480(benchmark::State& state) {
  const cv::Mat frame = syntheticFrame();
  korva::Gradient gradient;
  korva::Evidence evidence;
  for (auto _ : state) {
    korva::gradientFromBGR8u(frame, gradient);
    korva::evidenceFromBGR8u(frame, gradient, evidence);
    benchmark::DoNotOptimize(evidence.nearestOrientation.data);
  }
}
BENCHMARK(BM_GradientAndEvidence640x480)->Unit(benchmark::kMillisecond);

// Two overlapping rotated quadrilaterals, as in the overlap term of the evidence score.
void BM_IntersectionAreaQuadrilaterals(benchmark::State& state) {
  const korva::point a[4] = {{100, 100}, {95, 220}, {260, 230}, {250, 105}};
  const korva::point b[4] = {{150, 80}, {120, 190}, {290, 210}, {300, 90}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(korva::intersectionArea(4, a, 4, b));
  }
}
BENCHMARK(BM_IntersectionAreaQuadrilaterals);

}  // namespace
