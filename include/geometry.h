#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/optim.hpp>
#include <vector>

#include "cvutils.h"
#include "intersection.h"

namespace korva {

// Shared array layouts of the estimation code. All arrays belong to the caller; outputs must not
// overlap inputs.
//
// Affine array: 9 doubles, a 3x3 matrix stored column by column (element (r, c) at r + 3c). A maps
// a homogeneous frame-1 point (x, y, w) to (a0 x + a3 y + a6 w, a1 x + a4 y + a7 w,
// a2 x + a5 y + a8 w) in frame 2. Its matrix form is the row-major 3x3 CV_64F cv::Mat (the
// transpose of the array).
// Line array: 3 doubles (a, b, c) per line, a x + b y + c = 0; normalised when a^2 + b^2 = 1.
// Point array: 3 doubles (x, y, w) per point; normalised when w = 1.
// Correspondence list: 4 unsigned int (x1, y1, x2, y2) per correspondence: the edgel's pixel in
// frame 1 and its predicted or matched pixel in frame 2.
// Correspondence record: `stride` doubles per correspondence, back to back: frame-1 line (0-2),
// frame-2 line (3-5), frame-1 edgel (6-8) and frame-2 edgel (9-11) as normalised points, and with
// a stride of 13 the position in the correspondence list (12).
// Box: 8 doubles (x0, y0, ..., x3, y3), the corners in BBox order.
// Lines and points handed to the estimation are in pixel coordinates plus one.
constexpr unsigned int affineValues = 9;  // doubles of an affine array
constexpr unsigned int corrStride = 4;    // unsigned ints per correspondence: x1, y1, x2, y2
constexpr unsigned int boxValues = 8;     // doubles of a box: four corners (x, y)

// out_i = A in_i for n points (3n doubles each).
void aMultiply(double* out, const double* A, const double* in, unsigned int n);
// out_i = A^T in_i for n lines (carries frame-2 lines back into frame 1).
void aTMultiply(double* out, const double* A, const double* in, unsigned int n);
// out_i = A^-1 in_i (closed-form inverse; a singular A gives inf or NaN).
void aInvMultiply(double* out, const double* A, const double* in, unsigned int n);
// out_i = A^-T in_i (carries frame-1 lines into frame 2).
void aTInvMultiply(double* out, const double* A, const double* in, unsigned int n);
// outX[i] = a0 xs[i] + a3 ys[i] + a6, outY[i] = a1 xs[i] + a4 ys[i] + a7 (no perspective
// division, no rounding).
void projectA(double* outX, double* outY, const double* A, const unsigned int* xs,
              const unsigned int* ys, unsigned int n);
// The same with A^-1.
void projectInvA(double* outX, double* outY, const double* A, const unsigned int* xs,
                 const unsigned int* ys, unsigned int n);
// Divides each of n lines by sqrt(a^2 + b^2), in place.
void normLines(double* lines, unsigned int n);
// Divides x and y of each of n points by w and sets w to w / w, in place.
void normPoints(double* points, unsigned int n);
// The correspondence list (x, y, x', y') of the points moved by the first two rows of the matrix
// form A, each predicted coordinate rounded (halves away from zero), limited to at most width - 1
// (height - 1), then set to 0 when below 1. A non-finite prediction gives 0.
std::vector<unsigned int> projectCorrespondences(const cv::Mat& A,
                                                 const std::vector<cv::Point>& points,
                                                 cv::Size size);

// out[i] = squared distance between the lines L_i and M_i of the same frame around the centre of
// `box`: (difference of the centre's signed distances)^2 + (100 tan(angle / 2))^2, the angle taken
// from the tables below. Fills both tables first, even for n = 0.
void lineDistSq(double* out, const double* L, const double* M, unsigned int n, const double* box);
// out[i] = symmetric squared distance of correspondence i under A: the comparison in frame 1
// around the frame-1 box centre plus the comparison in frame 2 around the carried box centre.
// scratch: 7n doubles (normalised A^T L2 in the first 3n, normalised A^-T L1 in the next 3n, the
// frame-2 distances in the last n), or null to allocate them for the call. n = 0 writes nothing
// but still fills the tables.
void aLineDistSq(double* out, const double* A, const double* L1, const double* L2, unsigned int n,
                 const double* box, double* scratch);
// As aLineDistSq, with L1 and L2 taken from indices 0-2 and 3-5 of the first n records of
// `stride` doubles. scratch: 13n doubles (copies of L1, then of L2, then aLineDistSq's 7n), or
// null to allocate them for the call.
void aLineDistSqU(double* out, const double* A, const double* records, unsigned int n,
                  const double* box, unsigned int stride, double* scratch);
// The parts of aLineDistSqU over n records of `stride` doubles that no transform changes, for the
// many hypotheses of an estimation run: per record (3 doubles) the table arctangents of the
// frame-1 and the frame-2 line's slopes and the frame-1 line's signed distance from the centre of
// box. Fills both tables.
void lineDistTerms(double* terms, const double* records, unsigned int n, const double* box,
                   unsigned int stride);
// aLineDistSqU of the same records and box, value for value, from their terms: each distance is
// computed by the same operations, without copies or scratch.
void aLineDistSqTerms(double* out, const double* A, const double* records, const double* terms,
                      unsigned int n, const double* box, unsigned int stride);
// |p0 - p1| * |p2 - p1|: the area of the rectangle whose two sides meet at p[1].
double rectangleArea(const point* p);

// Four signed point-to-line residuals per correspondence into out[4k .. 4k + 3]: (norm. A^T L2).X1,
// (norm. A^-T L1).X2, L1.(norm. A^-1 X2), L2.(norm. A X1); X1 and X2 are the normalised edgel
// points (point arrays). scratch: 12n doubles, or null to allocate them for the call.
void aError(double* out, const double* A, const double* L1, const double* L2, const double* X1,
            const double* X2, unsigned int n, double* scratch);
// As aError with L1, L2, X1, X2 from indices 0-11 of record indices[k] (record k when indices is
// null). scratch: 24n doubles (copies of L1, L2, X1, X2, then aError's 12n), or null.
void aErrorU(double* out, const double* A, const double* records, const unsigned int* indices,
             unsigned int n, unsigned int stride, double* scratch);
// out[k] = the sum of the squares of the four residuals of aErrorU for correspondence k.
// scratch: 28n doubles (the 4n residuals, then aErrorU's 24n), or null to allocate them.
void aErrorSqU(double* out, const double* A, const double* records, const unsigned int* indices,
               unsigned int n, unsigned int stride, double* scratch);
// Data record of geomErrorSimple4D: n correspondences' lines and normalised edgel points (3n
// doubles each) and a work buffer of 16n doubles (4n residuals, then aError's 12n scratch).
struct GeomErrorSimple4DData {
  const double* L1;
  const double* L2;
  const double* X1;
  const double* X2;
  int n;
  double* buffer;
};

// Data record of geomError and geomErrorSimple: n line correspondences, the frame-1 box
// (8 doubles), aLineDistSq's scratch (7n doubles) and a residual buffer (n doubles).
struct GeomErrorData {
  const double* L1;
  const double* L2;
  const double* box;
  int n;
  double* scratch;
  double* residuals;
};

// Data record of refineFitError: an image of rows x cols values stored column after column, and
// n points as (x, y) pairs (2n doubles).
struct RefineFitErrorData {
  const double* image;
  const double* points;
  int rows;
  int cols;
  unsigned int n;
};

// Objective functions of four similarity parameters p for a minimiser; `data` points to the
// record named above. A negative n in a record counts as 0.
// Sum of the squares of aError's 4n residuals under A = (p0, p1, 0, -p1, p0, 0, p2, p3, 1).
double geomErrorSimple4D(const double* p, void* data);
// Sum of aLineDistSq's n distances under A = (p0/100, p1/100, 0, -p1/100, p0/100, 0, p2, p3, 1),
// also stored in *f. The two int arguments are not used.
double geomError(const double* p, double* f, int unused1, int unused2, void* data);
// The same sum as geomError, without the output argument.
double geomErrorSimple(const double* p, void* data);
// Minus the mean image value at the points carried back by A = (p0, p1, 0, -p1, p0, 0, p2, p3, 1)
// (nearest pixel, 1-based index limited to the image as an unsigned value, 0 read as 1); -0.0
// for no points.
double refineFitError(const double* p, void* data);
// Like lineDistSq with the two terms kept apart and interpolated lookups: out[4i] = |angular
// term|, out[4i + 2] = |offset term|, both truncated; out[4i + 1] and out[4i + 3] are untouched.
void lineDistSeparated(double* out, const double* L, const double* M, unsigned int n,
                       const double* box);

// Lookup tables, filled lazily once per process: TAN_TABLE[k] = tan(k * 0.001) for k = 0 .. 1571;
// ATAN_TABLE holds atan in steps of 0.001 up to 9.999 (indices 0 .. 9999), 0.1 from 10 to 99.9
// (10000 .. 10899) and 10 from 100 to 1000 (10900 .. 10990). A flag is set when its table starts
// to be filled and never cleared. The fill is not thread-safe.
constexpr unsigned int tanTableSize = 1572;
constexpr unsigned int atanTableSize = 10991;
extern double TAN_TABLE[tanTableSize];
extern double ATAN_TABLE[atanTableSize];
extern bool tanTableSet;
extern bool atanTableSet;

// Fill their table when its flag is false; otherwise do nothing.
void fillTanTable();
void fillAtanTable();
// atan(x) by lookup, the argument quantised down to the table step (0.001, 0.1 or 10); pi/2 from
// 1000 on, odd in x, NaN for NaN. ATAN_TABLE must be filled.
double lutATanS(double x);
// atan(x) by linear interpolation in ATAN_TABLE (continuous across the segments); pi/2 from 1000
// on, odd in x, NaN for NaN. The table must be filled.
double lutInterpATanS(double x);
// As lutATanS and lutInterpATanS, filling ATAN_TABLE first when needed.
double lutATan(double x);
double lutInterpATan(double x);
// TAN_TABLE[floor(1000 x)] with no range reduction; the table must be filled. NaN for an x
// outside [0, 1.572) (beyond the table) and for NaN.
double lutTanSimple(double x);
// tan(x) by lookup and by interpolation, after reducing x into [-pi/2, pi/2] by subtracting pi
// and using tan(-x) = -tan(x); fill TAN_TABLE when needed. NaN for a non-finite x or one too
// large for the reduction to make progress.
double lutTan(double x);
double lutInterpTan(double x);
// Polynomial tan (accurate on [0, pi/4]) and atan (accurate on [-1, 1]), no range reduction.
double fastTan1(double x);
double fastInvTan1(double x);

// Carries the point quality field (one-channel CV_64F) by the motion A (3x3 CV_64F matrix form)
// with the fade `decay`, then raises it where the correspondences' frame-1 pixels land, by the
// evidence of frame 2 (both images of the field's size) and the agreement of the frame-1 lines'
// normals (one line per correspondence) with the nearest edge orientation. The result is written
// into the field's own buffer, so headers sharing it see the update. Throws
// "Can't get the data from a non-continuous matrix!" (const char*) when the field, A or an
// evidence image is not stored continuously.
void updatePtQualityWrapper(cv::Mat& field, std::vector<unsigned int> corrs,
                            std::vector<double> lines, const cv::Mat& A, double decay,
                            Evidence evidence);
// The array-level worker on column-stored, one-based arrays of rows * cols doubles (element
// (r, c) at (r - 1) + rows (c - 1)). out and old must not overlap; A is an affine array; n
// correspondences and lines. Pixels the inverse motion carries outside old get 0; a landing
// position outside the field is skipped; the old value at a frame-1 position (row y1, column x1)
// outside the field reads as 0.
void updatePtQuality(double* out, const double* old, const unsigned int* corrs, const double* lines,
                     const double* A, double decay, const double* proximity,
                     const double* orientation, unsigned int rows, unsigned int cols,
                     unsigned int n);

// Fits the normalised line through each of n positions (2n values x, y) shifted by `offset`, with
// the gradient summed over the 3x3 neighbourhood (clipped to the image) as its normal, and reverses
// it where it points more than 90 degrees away from the orientation at the position. Writes 3n
// doubles; returns the number of reversed lines. A flat neighbourhood (zero sum) and a position
// outside the image give a line of NaNs, not counted.
unsigned int getLines(double* lines, const unsigned int* positions, Gradient gradient,
                      unsigned int n, double offset);

// Four output buffers of getGradient, one double per element of its input matrix.
struct GradientD {
  double* dx;
  double* dy;
  double* orientation;
  double* magnitude;
};

// Finite-difference gradient of the column-stored matrix F (ld rows, cols columns, ld and cols at
// least 2) over region = (first column, first row, last column, last row), 1-based inclusive and
// clipped to the matrix: central differences inside, one-sided on the outermost rows and columns
// (those rules run along the whole border when the region touches it). Elements no rule reaches
// keep what the buffers held; with ld or cols below 2 nothing is written.
void getGradient(GradientD out, const double* F, unsigned int ld, unsigned int cols,
                 unsigned int* region);
// getGradient over the whole of the rows x cols matrix F stored row by row (element (r, c) at
// r cols + c), into buffers of that layout: every element receives the value getGradient gives it
// on the column-stored copy, by the same operations, with no copy made.
void getGradientRowMajor(GradientD out, const double* F, unsigned int rows, unsigned int cols);

// Cost of a similarity parameter vector (x0, x1, x2, x3) = (s cos, s sin, tx, ty) for the downhill
// simplex: minus the mean of `weights` at the points carried back into frame 1 (nearest pixel,
// indices limited as unsigned values). Both matrices belong to the caller and must outlive it.
class WeightsF : public cv::MinProblemSolver::Function {
 public:
  WeightsF(const cv::Mat& weights, const cv::Mat& points) : weights(weights), points(points) {}
  int getDims() const override;
  double calc(const double* x) const override;

  const cv::Mat& weights;
  const cv::Mat& points;
};

}  // namespace korva
