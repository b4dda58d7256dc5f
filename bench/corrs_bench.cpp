#include <benchmark/benchmark.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "corrs.h"
#include "cvutils.h"
#include "texture.h"

namespace {

constexpr int width = 640;
constexpr int height = 480;
constexpr int shiftX = 3;  // motion of the content from frame 1 to frame 2, pixels
constexpr int shiftY = 2;
constexpr unsigned int edgels = 2000;
constexpr double searchScale = 3;
constexpr double edgeMagnitude = 0.05;  // edgels are picked where the gradient exceeds this

// Two 640 x 480 frames cut from one canvas of textured background and filled shapes (fixed
// seed), the second showing the content moved by (shiftX, shiftY); their gradients; and edgels
// of frame 1 with their predictions left where they were in frame 1 (no motion predicted).
struct Scene {
  cv::Mat frame1;
  cv::Mat frame2;
  korva::Gradient gradient1;
  korva::Gradient gradient2;
  std::vector<unsigned int> corrs;
};

Scene makeScene() {
  cv::RNG rng(424242);
  cv::Mat canvas(height + shiftY, width + shiftX, CV_8UC3);
  korva_bench::drawTexturedShapes(canvas, rng, 60);

  Scene scene;
  scene.frame1 = canvas(cv::Rect(shiftX, shiftY, width, height)).clone();
  scene.frame2 = canvas(cv::Rect(0, 0, width, height)).clone();
  korva::gradientFromBGR8u(scene.frame1, scene.gradient1);
  korva::gradientFromBGR8u(scene.frame2, scene.gradient2);

  scene.corrs.reserve(4 * edgels);
  while (scene.corrs.size() < 4 * edgels) {
    const int x = rng.uniform(0, width);
    const int y = rng.uniform(0, height);
    if (scene.gradient1.magnitude.at<double>(y, x) > edgeMagnitude) {
      const unsigned int ux = static_cast<unsigned int>(x);
      const unsigned int uy = static_cast<unsigned int>(y);
      scene.corrs.insert(scene.corrs.end(), {ux, uy, ux, uy});
    }
  }
  return scene;
}

const Scene& scene() {
  static const Scene s = makeScene();
  return s;
}

// Both searches work in place, so each iteration restarts from the predictions; the copy of
// 8000 values is negligible next to the search.
void BM_GuidedEdgeSearch2000(benchmark::State& state) {
  const Scene& s = scene();
  std::vector<unsigned int> corrs(s.corrs.size());
  for (auto _ : state) {
    std::copy(s.corrs.begin(), s.corrs.end(), corrs.begin());
    korva::guidedEdgeSearchIteration(corrs.data(), s.gradient1, s.gradient2, s.frame1, s.frame2,
                                     0.0, searchScale, false, edgels);
    benchmark::DoNotOptimize(corrs.data());
  }
  state.SetItemsProcessed(state.iterations() * edgels);
}
BENCHMARK(BM_GuidedEdgeSearch2000)->Unit(benchmark::kMillisecond);

void BM_UnguidedEdgeSearch2000(benchmark::State& state) {
  const Scene& s = scene();
  std::vector<unsigned int> corrs(s.corrs.size());
  for (auto _ : state) {
    std::copy(s.corrs.begin(), s.corrs.end(), corrs.begin());
    korva::unguidedEdgeSearch(corrs.data(), s.gradient2, searchScale, edgels);
    benchmark::DoNotOptimize(corrs.data());
  }
  state.SetItemsProcessed(state.iterations() * edgels);
}
BENCHMARK(BM_UnguidedEdgeSearch2000)->Unit(benchmark::kMillisecond);

}  // namespace
