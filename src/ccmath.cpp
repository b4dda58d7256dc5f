#include "ccmath.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "smallBuffer.h"

namespace {

// Relative thresholds: a pivot below this fraction of the largest pivot seen counts as zero, and
// an off-diagonal below this fraction of its diagonal neighbour counts as converged.
constexpr double pivotTolerance = 1e-15;
constexpr double deflationTolerance = 1e-15;

// Matrices up to this order (and vectors up to this length) need no heap storage.
constexpr std::size_t smallOrder = 32;

using Scratch = korva::SmallBuffer<double, smallOrder>;

}  // namespace

void rmmult(double* R, const double* A, const double* B, int m, int k, int n) {
  Scratch column(k > 0 ? static_cast<std::size_t>(k) : 0);
  for (int c = 0; c < n; ++c) {
    for (int l = 0; l < k; ++l) column[l] = B[l * n + c];
    for (int r = 0; r < m; ++r) {
      const double* row = A + r * k;
      double sum = 0.0;
      for (int l = 0; l < k; ++l) sum += row[l] * column[l];
      R[r * n + c] = sum;
    }
  }
}

int minv(double* A, int n) {
  if (n < 1) return 0;
  korva::SmallBuffer<int, smallOrder> pivotRow(static_cast<std::size_t>(n));
  Scratch work(static_cast<std::size_t>(n));
  double largestPivot = 0.0;

  // Left-looking Doolittle factorisation PA = LU, one column at a time. L (unit diagonal) ends up
  // below the diagonal, U above it, and 1 / U(j, j) on the diagonal.
  for (int j = 0; j < n; ++j) {
    for (int i = 1; i < n; ++i) {
      const int depth = i < j ? i : j;
      double sum = 0.0;
      for (int l = 0; l < depth; ++l) sum += A[i * n + l] * A[l * n + j];
      A[i * n + j] -= sum;
    }

    int pivot = j;
    double pivotMagnitude = std::fabs(A[j * n + j]);
    for (int r = j + 1; r < n; ++r) {
      const double magnitude = std::fabs(A[r * n + j]);
      if (magnitude > pivotMagnitude) {
        pivot = r;
        pivotMagnitude = magnitude;
      }
    }
    if (pivotMagnitude > largestPivot) largestPivot = pivotMagnitude;
    // The explicit zero test catches a zero first column, where the relative test compares 0 < 0.
    if (pivotMagnitude < pivotTolerance * largestPivot || pivotMagnitude == 0.0) return -1;

    pivotRow[j] = pivot;
    if (pivot != j) {
      for (int c = 0; c < n; ++c) std::swap(A[j * n + c], A[pivot * n + c]);
    }
    const double reciprocal = 1.0 / A[j * n + j];
    for (int r = j + 1; r < n; ++r) A[r * n + j] *= reciprocal;
    A[j * n + j] = reciprocal;
  }

  // U = D U1 with U1 unit upper triangular: scale each row of U by its stored reciprocal.
  for (int i = 0; i < n; ++i) {
    for (int c = i + 1; c < n; ++c) A[i * n + c] *= A[i * n + i];
  }

  // Invert the unit lower factor in place, column by column (columns to the right are still L).
  for (int j = 0; j < n; ++j) {
    for (int i = j + 1; i < n; ++i) {
      double sum = A[i * n + j];
      for (int l = j + 1; l < i; ++l) sum += A[i * n + l] * A[l * n + j];
      A[i * n + j] = -sum;
    }
  }

  // Invert U1 in place from the last column back (columns to the left are still U1), then apply
  // D^-1 from the right: U^-1 = U1^-1 D^-1, and D^-1 is already on the diagonal.
  for (int j = n - 1; j > 0; --j) {
    for (int i = j - 1; i >= 0; --i) {
      double sum = A[i * n + j];
      for (int l = i + 1; l < j; ++l) sum += A[i * n + l] * A[l * n + j];
      A[i * n + j] = -sum;
    }
  }
  for (int i = 0; i < n; ++i) {
    for (int c = i + 1; c < n; ++c) A[i * n + c] *= A[c * n + c];
  }

  // U^-1 L^-1, row by row in place: row i needs only its own old values and the rows below it.
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < n; ++c) work[c] = A[i * n + c];
    for (int c = 0; c < n; ++c) {
      double sum;
      int l;
      if (c < i) {
        sum = work[i] * work[c];
        l = i + 1;
      } else {
        sum = work[c];
        l = c + 1;
      }
      for (; l < n; ++l) sum += work[l] * A[l * n + c];
      A[i * n + c] = sum;
    }
  }

  // A^-1 = U^-1 L^-1 P: undo the row interchanges as column interchanges, last first.
  for (int j = n - 1; j >= 0; --j) {
    const int pivot = pivotRow[j];
    if (pivot == j) continue;
    for (int r = 0; r < n; ++r) std::swap(A[r * n + j], A[r * n + pivot]);
  }
  return 0;
}

void mattr(double* At, const double* A, int m, int n) {
  if (n < 1) return;
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c < n; ++c) At[c * m + r] = A[r * n + c];
  }
}

void vmul(double* r, const double* A, const double* v, int n) {
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += A[i * n + j] * v[j];
    r[i] = sum;
  }
}

double vnrm(const double* u, const double* v, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += u[i] * v[i];
  return sum;
}

void house(double* A, double* d, double* dp, int n) {
  if (n < 1) return;
  if (n == 1) {
    d[0] = A[0];
    return;
  }
  // diagonal copy (n), reflection vector w (n), and p = B w turned into q = p - (w.p) w (n).
  korva::SmallBuffer<double, 3 * smallOrder> scratch(3 * static_cast<std::size_t>(n));
  double* diagonal = scratch.data();
  double* w = diagonal + n;
  double* q = w + n;
  for (int i = 0; i < n; ++i) diagonal[i] = A[i * n + i];

  // Only the upper triangle (diagonal included) is read and updated; B(i, j) with i <= j is
  // A[i][j] of the trailing block.
  for (int r = 0; r + 2 < n; ++r) {
    d[r] = A[r * n + r];
    const double* h = A + r * n + r + 1;
    const int size = n - r - 1;
    double sigmaSq = 0.0;
    for (int i = 0; i < size; ++i) sigmaSq += h[i] * h[i];
    // A NaN entry takes the reflection branch so that it reaches the eigenvalues.
    if (sigmaSq == 0.0) {
      dp[r] = 0.0;
      continue;
    }
    const double sigma = std::sqrt(sigmaSq);
    // The sign is chosen so that |h0 -+ sigma| = |h0| + sigma: no cancellation.
    double head;
    if (h[0] < 0.0) {
      head = h[0] - sigma;
      dp[r] = sigma;
    } else {
      head = h[0] + sigma;
      dp[r] = -sigma;
    }
    const double scale = 1.0 / std::sqrt(2.0 * sigma * std::fabs(head));
    w[0] = head * scale;
    for (int i = 1; i < size; ++i) w[i] = h[i] * scale;

    // B <- H B H with H = I - 2 w w^T (|w| = 1) is B - 2 (w q^T + q w^T), q = B w - (w.B w) w.
    const int base = r + 1;
    double wBw = 0.0;
    for (int i = 0; i < size; ++i) {
      double sum = 0.0;
      for (int j = 0; j < size; ++j) {
        const int a = i < j ? i : j;
        const int b = i < j ? j : i;
        sum += A[(base + a) * n + base + b] * w[j];
      }
      q[i] = sum;
      wBw += w[i] * sum;
    }
    for (int i = 0; i < size; ++i) q[i] -= wBw * w[i];
    for (int i = 0; i < size; ++i) {
      double* row = A + (base + i) * n + base;
      for (int j = i; j < size; ++j) row[j] -= 2.0 * (w[i] * q[j] + q[i] * w[j]);
    }
  }
  d[n - 2] = A[(n - 2) * n + n - 2];
  d[n - 1] = A[(n - 1) * n + n - 1];
  dp[n - 2] = A[(n - 2) * n + n - 1];

  for (int i = 0; i < n; ++i) {
    A[i * n + i] = diagonal[i];
    for (int j = i + 1; j < n; ++j) A[i * n + j] = A[j * n + i];
  }
}

int qreval(double* d, double* dp, int n) {
  int m = n - 1;
  int sweeps = 0;
  while (m > 0) {
    while (std::fabs(dp[m - 1]) <= deflationTolerance * std::fabs(d[m])) {
      if (--m == 0) return 0;
    }
    const double f = (d[m - 1] - d[m]) / 2.0;
    const double x = std::sqrt(dp[m - 1] * dp[m - 1] + f * f);
    if (m == 1 || std::fabs(dp[m - 2]) <= deflationTolerance * std::fabs(d[m - 1])) {
      const double base = d[m];
      d[m - 1] = base + f + x;
      d[m] = base + f - x;
      m -= 2;
      continue;
    }
    if (sweeps > 8 * n) return -1;

    // Wilkinson shift: the eigenvalue of the bottom 2x2 block nearer d[m].
    const double mu = f > 0.0 ? d[m] + f - x : d[m] + f + x;
    // The sweep covers the unreduced block ending at row m. A negligible coupling above it would
    // stop the chase (the rotations there become identities) and leave the block unconverged.
    int top = m - 2;
    while (top > 0 && !(std::fabs(dp[top - 1]) <= deflationTolerance * std::fabs(d[top]))) --top;
    // Implicit QR step: a plane rotation in rows k, k + 1 chases the bulge (k - 1, k + 1) down.
    double y = d[top] - mu;
    double z = dp[top];
    for (int k = top; k < m; ++k) {
      const double radius = std::hypot(y, z);
      double c = 1.0;
      double s = 0.0;
      if (radius > 0.0) {
        c = y / radius;
        s = z / radius;
      }
      if (k > top) dp[k - 1] = radius;
      const double a = d[k];
      const double b = dp[k];
      const double e = d[k + 1];
      const double cs2b = 2.0 * c * s * b;
      d[k] = c * c * a + cs2b + s * s * e;
      d[k + 1] = s * s * a - cs2b + c * c * e;
      dp[k] = c * s * (e - a) + (c * c - s * s) * b;
      if (k + 1 < m) {
        z = s * dp[k + 1];
        dp[k + 1] *= c;
        y = dp[k];
      }
    }
    ++sweeps;
  }
  return 0;
}

void eigval(double* A, double* ev, int n) {
  Scratch off(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::fill(off.data(), off.data() + (n > 0 ? n : 0), 0.0);
  house(A, ev, off.data(), n);
  qreval(ev, off.data(), n);
}
