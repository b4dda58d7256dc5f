/*
 * Checks small dense linear algebra routines against hand-worked values, planted spectra and
 * identities that must hold. Matrices are flat row-major arrays, and sizes are passed separately.
 * Two helpers support the spectral tests: one builds a symmetric matrix from chosen eigenvalues,
 * the other takes the determinant of a tridiagonal result. minv and qreval write their results
 * over their arguments, so tests that still need the input keep a copy, while house and eigval are
 * expected to hand the matrix back unchanged. Computed spectra are sorted before comparison
 * wherever the order is not part of the check.
 */
#include "ccmath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Symmetric n x n matrix R diag(lambda) R^T, R a product of plane rotations, so its eigenvalues
// are lambda by construction.
std::vector<double> withEigenvalues(const std::vector<double>& lambda) {
  const int n = static_cast<int>(lambda.size());
  std::vector<double> R(n * n, 0.0);
  // Starting from the identity, each rotation mixes only columns p and q, so the columns of R stay
  // orthonormal up to rounding. That is what makes R diag(lambda) R^T have lambda as its spectrum.
  for (int i = 0; i < n; ++i) R[i * n + i] = 1.0;
  for (int p = 0; p + 1 < n; ++p) {
    for (int q = p + 1; q < n; ++q) {
      const double angle = 0.3 + 0.7 * p + 0.45 * q;
      const double c = std::cos(angle), s = std::sin(angle);
      for (int r = 0; r < n; ++r) {
        // Both old values are read first because the second assignment still needs the a that the
        // first one overwrites.
        const double a = R[r * n + p], b = R[r * n + q];
        R[r * n + p] = c * a - s * b;
        R[r * n + q] = s * a + c * b;
      }
    }
  }
  std::vector<double> A(n * n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int l = 0; l < n; ++l) A[i * n + j] += R[i * n + l] * lambda[l] * R[j * n + l];
    }
  }
  // Entries (i, j) and (j, i) multiply the same factors in a different order and can differ in the
  // last bit. Copying the upper triangle down makes the symmetry exact.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) A[i * n + j] = A[j * n + i];
  }
  return A;
}

// Determinant of the tridiagonal matrix (d, dp) by its three-term recurrence.
double tridiagonalDeterminant(const std::vector<double>& d, const std::vector<double>& dp) {
  // Needs at least one diagonal entry; 1 is the determinant of the empty leading block. For d =
  // {2, 3}, dp = {1} the loop gives 3 * 2 - 1 * 1 * 1 = 5.
  double previous = 1.0, current = d[0];
  for (size_t i = 1; i < d.size(); ++i) {
    const double next = d[i] * current - dp[i - 1] * dp[i - 1] * previous;
    previous = current;
    current = next;
  }
  return current;
}

}  // namespace

TEST(Ccmath, ProductsAndTransposeMatchHandValues) {
  const double A[6] = {1, 2, 3, 4, 5, 6};     // 2 x 3
  const double B[6] = {7, 8, 9, 10, 11, 12};  // 3 x 2
  double R[4];
  rmmult(R, A, B, 2, 3, 2);
  // [1 2 3; 4 5 6] [7 8; 9 10; 11 12] = [58 64; 139 154].
  EXPECT_EQ(std::vector<double>(R, R + 4), (std::vector<double>{58, 64, 139, 154}));

  double At[6];
  mattr(At, A, 2, 3);
  EXPECT_EQ(std::vector<double>(At, At + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  double untouched[2] = {-1, -1};
  // With zero columns there is nothing to transpose, so the output must keep its -1.
  mattr(untouched, A, 2, 0);
  EXPECT_EQ(untouched[0], -1);

  const double M[4] = {1, 2, 3, 4};
  const double v[2] = {5, -1};
  double r[2];
  vmul(r, M, v, 2);
  EXPECT_EQ(r[0], 3);   // 1 * 5 + 2 * -1
  EXPECT_EQ(r[1], 11);  // 3 * 5 + 4 * -1
  // The result is a dot product over the first n entries, not a length: 1 * 5 + 2 * -1 = 3. For n
  // = 0 the empty sum is 0.
  EXPECT_EQ(vnrm(M, v, 2), 3);
  EXPECT_EQ(vnrm(M, v, 0), 0);
}

struct InverseCase {
  const char* name;
  int n;
  std::vector<double> matrix;
  std::vector<double> inverse;
};

TEST(Ccmath, MinvInvertsWithPivoting) {
  const InverseCase cases[] = {
      {"2x2 no swap", 2, {4, 7, 2, 6}, {0.6, -0.7, -0.2, 0.4}},  // [6 -7; -2 4] / 10
      // Zero leading pivot: needs row interchanges; inverse checked by hand multiplication.
      {"3x3 zero first pivot",
       3,
       {0, 1, 2, 1, 0, 3, 4, -3, 8},
       {-4.5, 7, -1.5, -2, 4, -1, 1.5, -2, 0.5}},
      // A cyclic permutation: every column swaps; the inverse is the transpose.
      {"permutation", 3, {0, 0, 1, 1, 0, 0, 0, 1, 0}, {0, 1, 0, 0, 0, 1, 1, 0, 0}},
      {"1x1", 1, {-4}, {-0.25}},
  };
  for (const InverseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // minv replaces its argument with the inverse, and the case table is const, so each case works
    // on a copy.
    std::vector<double> A = c.matrix;
    ASSERT_EQ(minv(A.data(), c.n), 0);
    for (int i = 0; i < c.n * c.n; ++i) EXPECT_NEAR(A[i], c.inverse[i], 1e-14) << i;
  }
}

TEST(Ccmath, MinvInvertsDenseMatrix) {
  const int n = 5;
  std::vector<double> A(n * n);
  for (int i = 0; i < n; ++i) {
    // The entries 1 / (i + j + 1) alone form a positive definite but badly conditioned matrix.
    // Adding the identity lifts each eigenvalue above 1, which keeps the inverse accurate enough
    // for the 1e-13 bound below.
    for (int j = 0; j < n; ++j) A[i * n + j] = 1.0 / (i + j + 1) + (i == j ? 1.0 : 0.0);
  }
  std::vector<double> inverse = A;
  ASSERT_EQ(minv(inverse.data(), n), 0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0;
      for (int l = 0; l < n; ++l) sum += A[i * n + l] * inverse[l * n + j];
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-13) << i << "," << j;
    }
  }
}

TEST(Ccmath, MinvReportsSingularMatrices) {
  struct Case {
    const char* name;
    std::vector<double> matrix;
  };
  const Case cases[] = {
      {"second pivot exactly 0", {1, 2, 2, 4}},
      {"zero first column", {0, 1, 0, 1}},
      {"zero matrix", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> A = c.matrix;
    // Small integer entries make the elimination exact: in the first case 2 - 0.5 * 4 is exactly
    // 0, so the result does not hinge on a rounding threshold.
    EXPECT_EQ(minv(A.data(), 2), -1);
  }
}

TEST(Ccmath, MinvTakesFirstOfEqualPivots) {
  // Column 0 offers 2 and -2. Keeping row 0 factors to [1/2 4; -1 0] before the zero second pivot
  // stops it; swapping would leave -1/2 in the corner.
  double A[4] = {2, 4, -2, -4};
  // A failed call does not restore the matrix, which lets the partial factors reveal the pivot
  // choice.
  EXPECT_EQ(minv(A, 2), -1);
  EXPECT_EQ(A[0], 0.5);
  EXPECT_EQ(A[1], 4);
  EXPECT_EQ(A[2], -1);
}

TEST(Ccmath, HouseKeepsSpectrumAndRestoresInput) {
  const std::vector<std::vector<double>> matrices = {
      withEigenvalues({3, -1, 0.5, 7, 2}),
      // Row 0 is already reduced (sigma^2 = 0 at the first step).
      {5, 0, 0, 0, 0, 1, 2, 3, 0, 2, 4, 5, 0, 3, 5, 6},
      {2, 1, 1, 3},
  };
  for (const std::vector<double>& input : matrices) {
    // The dimension is recovered from the element count, 25, 16 and 4 giving 5, 4 and 2.
    const int n = static_cast<int>(std::lround(std::sqrt(input.size())));
    SCOPED_TRACE(n);
    std::vector<double> A = input;
    std::vector<double> d(n), dp(n - 1);
    house(A.data(), d.data(), dp.data(), n);
    // Exact equality is intended: the input must come back bit for bit, not merely to rounding.
    EXPECT_EQ(A, input);
    // Similarity transforms keep the trace, the Frobenius norm and the determinant.
    double trace = 0, frobenius = 0, tridiagonalFrobenius = 0, traceD = 0;
    for (int i = 0; i < n; ++i) {
      trace += input[i * n + i];
      traceD += d[i];
      // Each off-diagonal entry occurs twice in the full symmetric matrix, hence the factor 2; the
      // last row has none to its right.
      tridiagonalFrobenius += d[i] * d[i] + (i + 1 < n ? 2 * dp[i] * dp[i] : 0.0);
      for (int j = 0; j < n; ++j) frobenius += input[i * n + j] * input[i * n + j];
    }
    EXPECT_NEAR(traceD, trace, 1e-12);
    EXPECT_NEAR(tridiagonalFrobenius, frobenius, 1e-11);
    std::vector<double> inverse = input;
    // Every input here must be nonsingular. For [2 1; 1 3] the two determinants compared below are
    // 5 and 0.2.
    ASSERT_EQ(minv(inverse.data(), n), 0);
    std::vector<double> inverseD(n), inverseDp(n - 1);
    house(inverse.data(), inverseD.data(), inverseDp.data(), n);
    // det(A) det(A^-1) = 1 checks the determinant without a second determinant routine.
    EXPECT_NEAR(tridiagonalDeterminant(d, dp) * tridiagonalDeterminant(inverseD, inverseDp), 1.0,
                1e-12);
  }
}

TEST(Ccmath, HouseOfOneByOneIsTheEntry) {
  double A[1] = {3.5};
  double d[1] = {0};
  // A 1 x 1 matrix has no off-diagonal entries, so dp would have length 0 and null is passed.
  house(A, d, nullptr, 1);
  EXPECT_EQ(d[0], 3.5);
}

TEST(Ccmath, QrevalSolvesTwoByTwoDirectly) {
  // [2 1; 1 2] has eigenvalues 3 and 1; the larger goes to d[0].
  double d[2] = {2, 2};
  double dp[1] = {1};
  EXPECT_EQ(qreval(d, dp, 2), 0);
  EXPECT_EQ(d[0], 3);
  EXPECT_EQ(d[1], 1);

  // An already diagonal matrix keeps its order, 1 before 3, so callers cannot rely on d being
  // sorted.
  double diagonal[2] = {1, 3};
  double zero[1] = {0};
  EXPECT_EQ(qreval(diagonal, zero, 2), 0);
  EXPECT_EQ(diagonal[0], 1);
  EXPECT_EQ(diagonal[1], 3);
}

TEST(Ccmath, QrevalFindsKnownSpectrum) {
  // The n x n matrix with 2 on the diagonal and -1 beside it: eigenvalues 2 - 2 cos(k pi / (n +
  // 1)).
  for (int n : {3, 6, 12}) {
    SCOPED_TRACE(n);
    std::vector<double> d(n, 2.0), dp(n - 1, -1.0);
    EXPECT_EQ(qreval(d.data(), dp.data(), n), 0);
    std::vector<double> expected(n);
    for (int k = 1; k <= n; ++k)
      expected[k - 1] = 2.0 - 2.0 * std::cos(k * 3.141592653589793 / (n + 1));
    // For n = 3 both lists become 2 - sqrt(2), 2, 2 + sqrt(2).
    std::sort(d.begin(), d.end());
    std::sort(expected.begin(), expected.end());
    for (int k = 0; k < n; ++k) EXPECT_NEAR(d[k], expected[k], 1e-13) << k;
  }
}

TEST(Ccmath, QrevalGivesUpOnNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double d[3] = {1, 2, 3};
  double dp[2] = {1, nan};
  // Comparisons with NaN are false, so an off-diagonal NaN cannot pass as negligible; the call
  // must still end and report -1.
  EXPECT_EQ(qreval(d, dp, 3), -1);
}

TEST(Ccmath, EigvalFindsPlantedEigenvalues) {
  const std::vector<std::vector<double>> spectra = {
      {4, 1}, {3, -1, 0.5}, {256, 256, 0.0332, 0.1218}, {9, 1e-3, 5, 5, -2, 0.25}};
  for (const std::vector<double>& lambda : spectra) {
    const int n = static_cast<int>(lambda.size());
    SCOPED_TRACE(n);
    const std::vector<double> input = withEigenvalues(lambda);
    std::vector<double> A = input;
    std::vector<double> ev(n);
    eigval(A.data(), ev.data(), n);
    EXPECT_EQ(A, input);
    std::vector<double> expected = lambda;
    std::sort(ev.begin(), ev.end());
    std::sort(expected.begin(), expected.end());
    // Rounding error grows with the size of the matrix, so the bound is scaled by 256, the largest
    // planted eigenvalue. Sorting also pairs up the repeated values 256 and 5.
    for (int k = 0; k < n; ++k) EXPECT_NEAR(ev[k], expected[k], 1e-12 * 256) << k;
  }
}

TEST(Ccmath, QrevalConvergesBelowADecoupledBlock) {
  // dp[0] = 0 splits off row 0; the block of rows 1-3 ([2 1 0; 1 3 1; 0 1 4]) still needs sweeps.
  // Its eigenvalues are 3 and 3 -+ sqrt(3) (characteristic polynomial (3 - t)((3 - t)^2 - 3)).
  double d[4] = {1, 2, 3, 4};
  double dp[3] = {0, 1, 1};
  EXPECT_EQ(qreval(d, dp, 4), 0);
  std::vector<double> found(d, d + 4);
  std::sort(found.begin(), found.end());
  // Listed in ascending order to match the sorted result: 1 from the split-off row, then about
  // 1.268, 3 and 4.732 from the block.
  const double expected[4] = {1, 3 - std::sqrt(3.0), 3, 3 + std::sqrt(3.0)};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(found[k], expected[k], 1e-14) << k;
}
