#pragma once

#include <cstddef>

namespace korva {

// Doubles per correspondence record in the estimation: 12 geometry values + list position.
constexpr unsigned int recordStride = 13;

// qsort comparator of two records by the angle of the frame-1 line normal modulo pi: 1, -1 or 0.
int compareAngle(const void* a, const void* b);

// Samples of size s needed to draw one all-inlier sample with confidence p when K of N items are
// inliers: 0 for s = 0 or a near-certain sample, 4000000000 for a hopeless one.
unsigned int nSamples(unsigned int N, unsigned int K, unsigned int s, double p);

// Draws `count` triples of indices into n >= 1 angle-sorted items (3 count values into out): i0
// uniform, then two steps of about n/3 (clamped to [0.2 n, 0.45 n]) with wrap-around. Consumes
// exactly five rand() values per triple.
void getRandTriangle(unsigned int* out, unsigned int n, unsigned int count);

// flags[i] = errors[i] <= threshold (NaN never counts); returns the number of true flags.
unsigned int getInliers(bool* flags, const double* errors, double threshold, unsigned int n);

// Writes the indices i with errors[i] <= threshold, in increasing order, to the front of list
// (room for n); returns their number.
unsigned int getInlierList(unsigned int* list, const double* errors, double threshold,
                           unsigned int n);

// The least-squares similarity (affine array) carrying the corners of `count` line triangles
// (3 record indices each; corners from the line pairs (i0, i1), (i1, i2), (i2, i0)) from frame 1
// onto frame 2. Returns the status of the solve (0 or all bits set).
unsigned int triangle2A(double* A, const double* records, const unsigned int* indices,
                        unsigned int count, unsigned int stride);

// Sorts n records of recordStride doubles in place into exactly the order that qsort with
// compareAngle gives, each record's key computed once instead of at every comparison: qsort's
// moves depend only on the comparator's outcomes, and those are the same on the same keys.
void sortByAngle(double* records, unsigned int n);

// Evidence score of the affine array A over n records: the mean agreement of the frame-1 lines,
// turned by A's rotation, with the frame-2 orientation at the carried frame-1 points (clamped into
// the image), weighted by the evidence there, times a scale term (against refScale) and an overlap
// term of box2 against the carried box1 (boxes of 8 doubles). evidence and orientation hold W
// columns of H values (one-based point (x, y) at (x - 1) H + (y - 1)). n = 0 gives NaN.
double evidenceScore(const double* A, const double* records, const double* evidence,
                     const double* orientation, double refScale, const double* box2,
                     const double* box1, unsigned int H, unsigned int W, unsigned int n,
                     unsigned int stride, bool absCos);

// What the hypotheses of one estimation run are scored against, fixed for the run. The images
// may be stored either way: the value of the zero-based pixel (column, row) lies at
// column * columnStep + row * rowStep (H and 1 for the column-stored layout above, 1 and W for a
// row-major image). normalAngles holds atan2(b, a) of every record's frame-1 line, in record
// order, so that the score need not compute it for every hypothesis. Members of one type stand
// side by side (H and W, box2 and box1), so set them by name.
struct EvidenceScoring {
  const double* records;
  const double* normalAngles;
  unsigned int n;
  unsigned int stride;
  const double* evidence;
  const double* orientation;
  unsigned int H;
  unsigned int W;
  unsigned int columnStep;
  unsigned int rowStep;
  double refScale;
  const double* box2;
  const double* box1;
  bool absCos;
};

// Writes atan2(b, a) of the frame-1 line of each of n records of `stride` doubles to angles.
void normalAnglesOf(double* angles, const double* records, unsigned int n, unsigned int stride);

// The same score as evidenceScore, value for value, from the run's fixed data.
double evidenceScore(const double* A, const EvidenceScoring& scoring);

// Working storage of evidenceScoreAbove for n records: n pixel indices and n partial sums, and
// the largest value of the evidence image when it is known and no value is negative (infinity
// otherwise; see evidenceMaximum).
struct EvidenceScratch {
  std::size_t* pixel;
  double* evidenceLeft;
  double evidenceMax;
};

// evidenceScore(A, scoring) whenever that exceeds `threshold`. Otherwise it may return early a
// smaller value that is still at most threshold: a record's term is its agreement (at most 1)
// times the evidence at its pixel, so the evidence the records not yet visited see bounds what
// they can add (with a margin for rounding), and a hypothesis that cannot beat threshold is not
// scored to the end. With a finite scratch.evidenceMax a hypothesis whose scale and overlap terms
// alone keep it below threshold is not scored record by record at all.
double evidenceScoreAbove(const double* A, const EvidenceScoring& scoring, double threshold,
                          const EvidenceScratch& scratch);

}  // namespace korva
