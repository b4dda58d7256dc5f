#include <benchmark/benchmark.h>

#include <vector>

#include "algebra.h"

namespace {

// The least-squares system of a similarity fitted to line-triangle corners: 4 unknowns and two
// equations per corner, three corners per triangle. Rows (x, y), (-y, x), (100, 0), (0, 100).
void BM_LsqPInvTriangles(benchmark::State& state) {
  const unsigned int triangles = static_cast<unsigned int>(state.range(0));
  const unsigned int m = 6 * triangles;
  constexpr unsigned int k = 4;
  std::vector<double> Q(k * m), b(m);
  for (unsigned int c = 0; c < 3 * triangles; ++c) {
    const double x = 20.0 + 7.0 * c, y = 90.0 - 5.0 * c + (c % 3) * 11.0;
    const double rows[k][2] = {{x, y}, {-y, x}, {100, 0}, {0, 100}};
    for (unsigned int r = 0; r < k; ++r) {
      Q[r * m + 2 * c] = rows[r][0];
      Q[r * m + 2 * c + 1] = rows[r][1];
    }
    b[2 * c] = 1.01 * x - 0.02 * y + 3.0;
    b[2 * c + 1] = 0.02 * x + 1.01 * y - 2.0;
  }
  double solution[k];
  for (auto _ : state) {
    benchmark::DoNotOptimize(korva::lsqPInv(solution, Q.data(), b.data(), m, k));
    benchmark::DoNotOptimize(solution);
  }
}
BENCHMARK(BM_LsqPInvTriangles)->Arg(1)->Arg(5);

}  // namespace
