#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include "KORVA.h"
#include "parallel.h"
#include "synthetic.h"

namespace {

constexpr unsigned int trackedFrames = 30;

// Frames 0 .. trackedFrames of a generated 640 x 480 sequence, rendered in memory so that no
// decoding is timed, and the box of frame 0 as the harness makes it from the region.
struct Sequence {
  std::vector<cv::Mat> frames;
  korva::BBox box;
};

Sequence renderSequence(const char* preset, unsigned int seed) {
  korva::SequenceOptions options;
  options.seed = seed;
  options.frames = trackedFrames + 1;
  korva::applyPreset(options, preset);
  Sequence s;
  s.frames.resize(options.frames);
  double polygon[korva::polygonLength];
  for (unsigned int k = 0; k < options.frames; ++k) {
    korva::renderFrame(s.frames[k], polygon, options, k);
    if (k == 0) {
      // The region's points in reverse order, as region2bbox takes them.
      for (int i = 0; i < 4; ++i) s.box.corners[i] = {polygon[6 - 2 * i], polygon[7 - 2 * i]};
      s.box.make_counter_clockwise();
    }
  }
  return s;
}

// Whole tracking steps: a tracker built on frame 0 follows the target over the next 30 frames
// (items are frames), on the benchmark's argument of threads. The tracker's diagnostics are
// discarded while it runs.
void trackFrames(benchmark::State& state, const char* preset, unsigned int seed) {
  const Sequence s = renderSequence(preset, seed);
  const unsigned int threadsBefore = korva::threadCount();
  korva::setThreadCount(static_cast<unsigned int>(state.range(0)));
  std::ostringstream discarded;
  std::streambuf* errors = std::cerr.rdbuf(discarded.rdbuf());
  for (auto _ : state) {
    srand(1);
    korva::KORVA tracker(s.frames[0], s.box);
    for (unsigned int k = 1; k <= trackedFrames; ++k) {
      benchmark::DoNotOptimize(tracker.track(s.frames[k]));
    }
    discarded.str("");
  }
  std::cerr.rdbuf(errors);
  korva::setThreadCount(threadsBefore);
  state.SetItemsProcessed(state.iterations() * trackedFrames);
}

void BM_TrackTranslation640x480(benchmark::State& state) { trackFrames(state, "translation", 11); }
void BM_TrackRotationScale640x480(benchmark::State& state) {
  trackFrames(state, "rotation-scale", 12);
}

// Both whole-step benchmarks run at the thread counts of the speed-up curve.
void atThreadCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->Arg(8)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
}

BENCHMARK(BM_TrackTranslation640x480)->Apply(atThreadCounts);
BENCHMARK(BM_TrackRotationScale640x480)->Apply(atThreadCounts);

}  // namespace
