#include "ransacTools.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "algebra.h"
#include "geometry.h"
#include "intersection.h"
#include "smallBuffer.h"

namespace korva {

namespace {

constexpr double PI = 3.141592653589793;

double normalAngle(const double* record) { return std::atan2(record[1], record[0]); }

// Angle of the frame-1 line normal of a record, folded into [0, pi) so that opposite polarities
// of the same edge get the same key.
double foldedNormalAngle(const double* record) {
  const double theta = normalAngle(record);
  return theta - PI * std::floor(theta / PI);
}

int compareKeys(double ta, double tb) {
  if (ta > tb) return 1;
  if (ta < tb) return -1;
  return 0;
}

struct SortKey {
  double angle;
  unsigned int record;
};

int compareSortKeys(const void* a, const void* b) {
  return compareKeys(static_cast<const SortKey*>(a)->angle, static_cast<const SortKey*>(b)->angle);
}

// One step along the angle-sorted list: about a third of it, never below a fifth nor above 45 %.
// Consumes the two rand() values of one randNorm().
unsigned int randomStep(unsigned int n) {
  const double r = randNorm();
  double v = n / 3.0 + r * n / 12.0;
  if (v < 0.2 * n) v = 0.2 * n;
  if (v > 0.45 * n) v = 0.45 * n;
  return static_cast<unsigned int>(std::round(v));
}

// Carries (x, y, 1) by the affine array A, with the perspective division.
void carryPoint(double& outX, double& outY, const double* A, double x, double y) {
  const double w = A[2] * x + A[5] * y + A[8];
  outX = (A[0] * x + A[3] * y + A[6]) / w;
  outY = (A[1] * x + A[4] * y + A[7]) / w;
}

// Zero-based pixel index along one axis of a one-based position clamped to [.., extent]. NaN is
// clamped to the far border, -inf and everything up to 1 give 0. Above 1, position - 0.5 is
// positive and its truncation is its floor.
unsigned int evidenceAxisIndex(double position, unsigned int extent) {
  if (!(position <= extent)) position = extent;
  return position > 1 ? static_cast<unsigned int>(position - 0.5) : 0;
}

// The evidence score with the frame-1 normal angle of record k given by angleOf(k, record), over
// images whose pixel (column, row) lies at column * columnStep + row * rowStep. Given scratch it
// may stop once the records left cannot lift the score above `threshold`, returning a value that
// is at most threshold (see evidenceScoreAbove).
template <typename AngleOf>
double scoreEvidence(const double* A, const double* records, const double* evidence,
                     const double* orientation, double refScale, const double* box2,
                     const double* box1, unsigned int H, unsigned int W, unsigned int columnStep,
                     unsigned int rowStep, unsigned int n, unsigned int stride, bool absCos,
                     AngleOf angleOf, double threshold, const EvidenceScratch* scratch) {
  constexpr unsigned int boundEvery = 16;  // records between two tests of the bound
  // Margin, relative to the magnitudes summed, for the rounding of up to 10^6 additions (each
  // off by at most 2^-53 of its result).
  constexpr double roundingMargin = 1e-9;
  const double scale = getScaleChange(A);
  const double rotation = getRotation(A);
  const double scaleTerm = std::min(refScale / scale, scale / refScale);

  point P[4];
  point Q[4];
  for (unsigned int k = 0; k < 4; ++k) {
    P[k] = {box2[2 * k], box2[2 * k + 1]};
    carryPoint(Q[k].x, Q[k].y, A, box1[2 * k], box1[2 * k + 1]);
  }
  const double I = intersectionArea(4, P, 4, Q);
  const double iou = I / (rectangleArea(P) + rectangleArea(Q) - I);
  const double overlap = 1.5 * iou + 0.25;
  // Written so that a NaN overlap counts as full overlap.
  const double overlapTerm = overlap < 1 ? overlap : 1;
  const double factor = scaleTerm * overlapTerm;

  const auto pixelOf = [&](const double* record) {
    double x;
    double y;
    carryPoint(x, y, A, record[6], record[7]);
    return static_cast<size_t>(evidenceAxisIndex(x, W)) * columnStep +
           static_cast<size_t>(evidenceAxisIndex(y, H)) * rowStep;
  };
  // A record whose frame-1 line is undefined (an edgel on a flat patch) adds nothing: otherwise
  // one such record would make every hypothesis score NaN and none could ever be taken.
  double sum = 0;
  const auto add = [&](unsigned int k, const double* record, size_t pixel) {
    const double g = std::cos(angleOf(k, record) + rotation - orientation[pixel]);
    const double agreement = absCos ? std::fabs(g) : 0.5 * g + 0.5;
    const double term = agreement * evidence[pixel];
    if (!std::isnan(term)) sum += term;
  };

  // The score grows with the sum when the factor in front is not negative, and each term, an
  // agreement in [0, 1] times the evidence at its pixel, is at most that evidence (or 0).
  if (scratch == nullptr || !(factor >= 0) || n > 1000000) {
    for (unsigned int k = 0; k < n; ++k) {
      const double* record = records + static_cast<size_t>(k) * stride;
      add(k, record, pixelOf(record));
    }
    return factor * (sum / n);
  }
  // So the mean of the terms is at most the largest evidence value...
  const double atMostAll = factor * (scratch->evidenceMax * (1 + roundingMargin));
  if (atMostAll <= threshold) return atMostAll;
  // ... and what the records left can add is at most the evidence they see.
  double left = 0;
  for (unsigned int k = n; k-- > 0;) {
    const size_t pixel = pixelOf(records + static_cast<size_t>(k) * stride);
    const double e = evidence[pixel];
    scratch->pixel[k] = pixel;
    scratch->evidenceLeft[k] = left = left + (e > 0 ? e : 0);
  }
  for (unsigned int k = 0; k < n; ++k) {
    if (k % boundEvery == 0) {
      const double rest = scratch->evidenceLeft[k];
      const double reachable = sum + rest + roundingMargin * (std::fabs(sum) + rest);
      const double atMost = factor * (reachable / n);
      if (atMost <= threshold) return atMost;
    }
    add(k, records + static_cast<size_t>(k) * stride, scratch->pixel[k]);
  }
  return factor * (sum / n);
}

}  // namespace

int compareAngle(const void* a, const void* b) {
  return compareKeys(foldedNormalAngle(static_cast<const double*>(a)),
                     foldedNormalAngle(static_cast<const double*>(b)));
}

void sortByAngle(double* records, unsigned int n) {
  if (n == 0) return;  // qsort must not get the null data of an empty vector
  std::vector<SortKey> keys(n);
  for (unsigned int k = 0; k < n; ++k) {
    keys[k] = {foldedNormalAngle(records + static_cast<size_t>(k) * recordStride), k};
  }
  std::qsort(keys.data(), n, sizeof(SortKey), compareSortKeys);
  const std::vector<double> unsorted(records, records + static_cast<size_t>(n) * recordStride);
  for (unsigned int k = 0; k < n; ++k) {
    const double* from = unsorted.data() + static_cast<size_t>(keys[k].record) * recordStride;
    std::copy(from, from + recordStride, records + static_cast<size_t>(k) * recordStride);
  }
}

unsigned int nSamples(unsigned int N, unsigned int K, unsigned int s, double p) {
  constexpr unsigned int maxSamples = 4000000000u;
  if (s == 0) return 0;
  double q = 1;
  for (unsigned int i = 0; i < s; ++i) {
    q *= (static_cast<double>(K) - i) / (static_cast<double>(N) - i);
  }
  if (q < 1e-15) return maxSamples;
  if (q > 0.999999999999999) return 0;
  const double samples = std::ceil(std::log(1 - p) / std::log(1 - q));
  // A confidence above 1 (NaN here) can never be met; one of 0 or below needs no sample.
  if (!(samples <= maxSamples)) return maxSamples;
  return samples > 0 ? static_cast<unsigned int>(samples) : 0;
}

void getRandTriangle(unsigned int* out, unsigned int n, unsigned int count) {
  for (unsigned int t = 0; t < count; ++t) {
    const unsigned int i0 = static_cast<unsigned int>(std::rand()) % n;
    const unsigned int i1 = (i0 + randomStep(n)) % n;
    const unsigned int i2 = (i1 + randomStep(n)) % n;
    out[3 * t] = i0;
    out[3 * t + 1] = i1;
    out[3 * t + 2] = i2;
  }
}

unsigned int getInliers(bool* flags, const double* errors, double threshold, unsigned int n) {
  unsigned int count = 0;
  for (unsigned int i = 0; i < n; ++i) {
    flags[i] = errors[i] <= threshold;
    if (flags[i]) ++count;
  }
  return count;
}

unsigned int getInlierList(unsigned int* list, const double* errors, double threshold,
                           unsigned int n) {
  unsigned int count = 0;
  for (unsigned int i = 0; i < n; ++i) {
    if (errors[i] <= threshold) list[count++] = i;
  }
  return count;
}

unsigned int triangle2A(double* A, const double* records, const unsigned int* indices,
                        unsigned int count, unsigned int stride) {
  constexpr unsigned int unknowns = 4;
  constexpr unsigned int equationsPerTriangle = 6;  // three corners, x' and y' each
  // Local optimisation fits at most this many triangles at once; larger counts go to the heap.
  constexpr unsigned int stackTriangles = 5;
  constexpr double translationScale = 100;  // brings the translation columns to the others' size

  const unsigned int m = equationsPerTriangle * count;
  SmallBuffer<double, (unknowns + 1) * equationsPerTriangle * stackTriangles> equations(
      (unknowns + 1) * static_cast<size_t>(m));
  double* Q = equations.data();
  double* b = Q + unknowns * m;

  for (unsigned int t = 0; t < count; ++t) {
    const unsigned int* tri = indices + 3 * t;
    for (unsigned int c = 0; c < 3; ++c) {
      const unsigned int i = tri[c];
      const unsigned int j = tri[(c + 1) % 3];
      double p1[3];
      double p2[3];
      crossU(p1, records, i, j, 0, stride);
      crossU(p2, records, i, j, 1, stride);
      const double x = p1[0] / p1[2];
      const double y = p1[1] / p1[2];
      const unsigned int e = equationsPerTriangle * t + 2 * c;
      Q[e] = x;
      Q[e + 1] = y;
      Q[m + e] = -y;
      Q[m + e + 1] = x;
      Q[2 * m + e] = translationScale;
      Q[2 * m + e + 1] = 0;
      Q[3 * m + e] = 0;
      Q[3 * m + e + 1] = translationScale;
      b[e] = p2[0] / p2[2];
      b[e + 1] = p2[1] / p2[2];
    }
  }

  double p[unknowns];
  const unsigned int status = lsqPInv(p, Q, b, m, unknowns);
  A[0] = p[0];
  A[1] = p[1];
  A[2] = 0;
  A[3] = -p[1];
  A[4] = p[0];
  A[5] = 0;
  A[6] = translationScale * p[2];
  A[7] = translationScale * p[3];
  A[8] = 1;
  return status;
}

double evidenceScore(const double* A, const double* records, const double* evidence,
                     const double* orientation, double refScale, const double* box2,
                     const double* box1, unsigned int H, unsigned int W, unsigned int n,
                     unsigned int stride, bool absCos) {
  return scoreEvidence(
      A, records, evidence, orientation, refScale, box2, box1, H, W, H, 1, n, stride, absCos,
      [](unsigned int, const double* record) { return normalAngle(record); }, 0, nullptr);
}

void normalAnglesOf(double* angles, const double* records, unsigned int n, unsigned int stride) {
  for (unsigned int k = 0; k < n; ++k)
    angles[k] = normalAngle(records + static_cast<size_t>(k) * stride);
}

double evidenceScore(const double* A, const EvidenceScoring& s) {
  const double* angles = s.normalAngles;
  return scoreEvidence(
      A, s.records, s.evidence, s.orientation, s.refScale, s.box2, s.box1, s.H, s.W, s.columnStep,
      s.rowStep, s.n, s.stride, s.absCos,
      [angles](unsigned int k, const double*) { return angles[k]; }, 0, nullptr);
}

double evidenceScoreAbove(const double* A, const EvidenceScoring& s, double threshold,
                          const EvidenceScratch& scratch) {
  const double* angles = s.normalAngles;
  return scoreEvidence(
      A, s.records, s.evidence, s.orientation, s.refScale, s.box2, s.box1, s.H, s.W, s.columnStep,
      s.rowStep, s.n, s.stride, s.absCos,
      [angles](unsigned int k, const double*) { return angles[k]; }, threshold, &scratch);
}

}  // namespace korva
