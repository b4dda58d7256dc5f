#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algebra.h"
#include "parallel.h"

namespace korva {

namespace {

constexpr double PI = 3.141592653589793;
constexpr double HALF_PI = 1.5707963267948966;
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// Rows of a frame below which a strip of a per-pixel pass is not worth another thread: a 640
// pixel row of the gradient or the carry takes 10 to 20 us, so a strip is well above what handing
// a range to a waiting thread costs.
constexpr std::size_t gradientRowsPerRange = 16;
constexpr std::size_t carryRowsPerRange = 16;
// Rows of a copy of a field: a 1280-pixel row of doubles copies in about a microsecond.
constexpr std::size_t copyRowsPerRange = 64;

// The closed-form inverse of a 3x3 matrix: adjugate over det3. Applied to the column-major storage
// it yields the inverse in the same storage, since inv(A^T) = inv(A)^T. No test for det = 0.
void invert3(double* inv, const double* m) {
  const double d = det3(m);
  inv[0] = (m[4] * m[8] - m[5] * m[7]) / d;
  inv[1] = (m[2] * m[7] - m[1] * m[8]) / d;
  inv[2] = (m[1] * m[5] - m[2] * m[4]) / d;
  inv[3] = (m[5] * m[6] - m[3] * m[8]) / d;
  inv[4] = (m[0] * m[8] - m[2] * m[6]) / d;
  inv[5] = (m[2] * m[3] - m[0] * m[5]) / d;
  inv[6] = (m[3] * m[7] - m[4] * m[6]) / d;
  inv[7] = (m[1] * m[6] - m[0] * m[7]) / d;
  inv[8] = (m[0] * m[4] - m[1] * m[3]) / d;
}

// Truncates v toward zero and reads the result as an unsigned 32-bit value, so that a negative
// index becomes huge and falls to the caller's upper limit. NaN and values outside the 32-bit
// range, for which a plain conversion is undefined, give the largest value.
unsigned int truncateAsUnsigned(double v) {
  if (!(v > -2147483649.0 && v < 4294967296.0)) {
    return std::numeric_limits<unsigned int>::max();
  }
  if (v < 0) {
    return static_cast<unsigned int>(static_cast<int>(v));
  }
  return static_cast<unsigned int>(v);
}

// min(truncateAsUnsigned(v), last), with a short way for the values that already lie in
// [0, last + 1), where the truncation of v is its integer part.
unsigned int truncatedIndex(double v, unsigned int last) {
  if (v >= 0 && v < last + 1.0) return static_cast<unsigned int>(v);
  return std::min(truncateAsUnsigned(v), last);
}

double dot3(const double* p, const double* q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; }

// Angle between two undirected lines, folded into 0 .. pi/2, from the arctangents of their
// slopes b / a.
double foldedAngle(double atanL, double atanM) {
  double delta = atanL - atanM;
  if (delta < 0) {
    delta += PI;
  }
  if (delta > HALF_PI) {
    delta = PI - delta;
  }
  return delta;
}

// Angle between two lines given by their normals, folded into 0 .. pi/2, from the arctangent
// function `atanOf` of their slopes b / a.
template <typename AtanFunction>
double lineAngle(const double* l, const double* m, AtanFunction atanOf) {
  return foldedAngle(atanOf(l[1] / l[0]), atanOf(m[1] / m[0]));
}

// Signed distance of (cx, cy) from the normalised line l.
double signedDistance(const double* l, double cx, double cy) {
  return cx * l[0] + cy * l[1] + l[2];
}

// Difference of the signed distances of (cx, cy) from the two lines.
double centreOffset(const double* l, const double* m, double cx, double cy) {
  return signedDistance(l, cx, cy) - signedDistance(m, cx, cy);
}

// The squared line distance from its offset term t and the folded angle delta: t^2 plus the
// square of 100 tan(delta / 2) from the table. delta lies in [0, pi/2], so the index is at most
// 785; a degenerate line's NaN angle must not index the table and leaves the distance NaN.
double distanceFromTerms(double t, double delta) {
  const double g =
      std::isnan(delta) ? delta : 100.0 * TAN_TABLE[static_cast<unsigned int>(500.0 * delta)];
  return t * t + g * g;
}

// out = M^T in for one line or point (3 doubles).
void transposedProduct(double* out, const double* M, const double* in) {
  for (unsigned int k = 0; k < 3; ++k) {
    out[k] = M[3 * k] * in[0] + M[3 * k + 1] * in[1] + M[3 * k + 2] * in[2];
  }
}

void normLine(double* l) {
  const double norm = std::sqrt(l[0] * l[0] + l[1] * l[1]);
  l[0] /= norm;
  l[1] /= norm;
  l[2] /= norm;
}

// The corners of a box (8 doubles) carried by the affine array A, with the perspective division.
void carryBox(double* out, const double* A, const double* box) {
  for (unsigned int k = 0; k < 4; ++k) {
    const double corner[3] = {box[2 * k], box[2 * k + 1], 1.0};
    double moved[3];
    aMultiply(moved, A, corner, 1);
    out[2 * k] = moved[0] / moved[2];
    out[2 * k + 1] = moved[1] / moved[2];
  }
}

void boxCentre(double& cx, double& cy, const double* box) {
  cx = (box[0] + box[2] + box[4] + box[6]) * 0.25;
  cy = (box[1] + box[3] + box[5] + box[7]) * 0.25;
}

}  // namespace

double TAN_TABLE[tanTableSize];
double ATAN_TABLE[atanTableSize];
bool tanTableSet = false;
bool atanTableSet = false;

// ---------------------------------------------------------------------------------------------
// Affine transform primitives

void aMultiply(double* out, const double* A, const double* in, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) {
    const double* p = in + 3 * i;
    double* o = out + 3 * i;
    for (unsigned int k = 0; k < 3; ++k) {
      o[k] = A[k] * p[0] + A[k + 3] * p[1] + A[k + 6] * p[2];
    }
  }
}

void aTMultiply(double* out, const double* A, const double* in, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) {
    transposedProduct(out + 3 * i, A, in + 3 * i);
  }
}

void aInvMultiply(double* out, const double* A, const double* in, unsigned int n) {
  double inv[affineValues];
  invert3(inv, A);
  aMultiply(out, inv, in, n);
}

void aTInvMultiply(double* out, const double* A, const double* in, unsigned int n) {
  double inv[affineValues];
  invert3(inv, A);
  aTMultiply(out, inv, in, n);
}

void projectA(double* outX, double* outY, const double* A, const unsigned int* xs,
              const unsigned int* ys, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) {
    const double x = xs[i];
    const double y = ys[i];
    outX[i] = A[0] * x + A[3] * y + A[6];
    outY[i] = A[1] * x + A[4] * y + A[7];
  }
}

void projectInvA(double* outX, double* outY, const double* A, const unsigned int* xs,
                 const unsigned int* ys, unsigned int n) {
  double inv[affineValues];
  invert3(inv, A);
  projectA(outX, outY, inv, xs, ys, n);
}

void normLines(double* lines, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) {
    normLine(lines + 3 * i);
  }
}

void normPoints(double* points, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) {
    double* p = points + 3 * i;
    p[0] /= p[2];
    p[1] /= p[2];
    p[2] /= p[2];
  }
}

namespace {

// A predicted coordinate rounded (halves away from zero), limited to at most limit, and set to 0
// when below 1. The limiting happens on the double so that far-off and NaN predictions never
// reach an undefined integer conversion; NaN ends as 0.
unsigned int clampPrediction(double v, int limit) {
  double r = std::round(v);
  if (r > limit) {
    r = limit;
  }
  if (!(r >= 1)) {
    return 0;
  }
  return static_cast<unsigned int>(r);
}

// The caller's scratch of `doubles` values, or, when it gave none, `own` sized to serve instead.
double* scratchOrOwn(double* scratch, std::vector<double>& own, size_t doubles) {
  if (scratch != nullptr) return scratch;
  own.resize(doubles);
  return own.data();
}

}  // namespace

std::vector<unsigned int> projectCorrespondences(const cv::Mat& A,
                                                 const std::vector<cv::Point>& points,
                                                 cv::Size size) {
  std::vector<unsigned int> corrs;
  corrs.reserve(corrStride * points.size());
  const double m00 = A.at<double>(0, 0), m01 = A.at<double>(0, 1), m02 = A.at<double>(0, 2);
  const double m10 = A.at<double>(1, 0), m11 = A.at<double>(1, 1), m12 = A.at<double>(1, 2);
  for (const cv::Point& p : points) {
    const double x = p.x;
    const double y = p.y;
    corrs.push_back(static_cast<unsigned int>(p.x));
    corrs.push_back(static_cast<unsigned int>(p.y));
    corrs.push_back(clampPrediction(m00 * x + m01 * y + m02, size.width - 1));
    corrs.push_back(clampPrediction(m10 * x + m11 * y + m12, size.height - 1));
  }
  return corrs;
}

// ---------------------------------------------------------------------------------------------
// Fit error measures

void lineDistSq(double* out, const double* L, const double* M, unsigned int n, const double* box) {
  fillTanTable();
  fillAtanTable();
  double cx, cy;
  boxCentre(cx, cy, box);
  for (unsigned int i = 0; i < n; ++i) {
    const double* l = L + 3 * i;
    const double* m = M + 3 * i;
    out[i] = distanceFromTerms(centreOffset(l, m, cx, cy), lineAngle(l, m, lutATanS));
  }
}

void aLineDistSq(double* out, const double* A, const double* L1, const double* L2, unsigned int n,
                 const double* box, double* scratch) {
  std::vector<double> own;
  scratch = scratchOrOwn(scratch, own, 7 * static_cast<size_t>(n));
  double* L2inFrame1 = scratch;
  double* L1inFrame2 = scratch + 3 * static_cast<size_t>(n);
  double* d2 = scratch + 6 * static_cast<size_t>(n);

  aTInvMultiply(L1inFrame2, A, L1, n);
  normLines(L1inFrame2, n);
  aTMultiply(L2inFrame1, A, L2, n);
  normLines(L2inFrame1, n);

  lineDistSq(out, L1, L2inFrame1, n, box);

  double box2[boxValues];
  carryBox(box2, A, box);
  lineDistSq(d2, L2, L1inFrame2, n, box2);

  for (unsigned int i = 0; i < n; ++i) {
    out[i] = out[i] + d2[i];
  }
}

void aLineDistSqU(double* out, const double* A, const double* records, unsigned int n,
                  const double* box, unsigned int stride, double* scratch) {
  std::vector<double> own;
  scratch = scratchOrOwn(scratch, own, 13 * static_cast<size_t>(n));
  double* L1 = scratch;
  double* L2 = scratch + 3 * static_cast<size_t>(n);
  for (unsigned int k = 0; k < n; ++k) {
    const double* r = records + static_cast<size_t>(k) * stride;
    std::copy(r, r + 3, L1 + 3 * static_cast<size_t>(k));
    std::copy(r + 3, r + 6, L2 + 3 * static_cast<size_t>(k));
  }
  aLineDistSq(out, A, L1, L2, n, box, scratch + 6 * static_cast<size_t>(n));
}

void lineDistTerms(double* terms, const double* records, unsigned int n, const double* box,
                   unsigned int stride) {
  fillTanTable();
  fillAtanTable();
  double cx, cy;
  boxCentre(cx, cy, box);
  for (unsigned int k = 0; k < n; ++k) {
    const double* L1 = records + static_cast<size_t>(k) * stride;
    const double* L2 = L1 + 3;
    double* t = terms + 3 * static_cast<size_t>(k);
    t[0] = lutATanS(L1[1] / L1[0]);
    t[1] = lutATanS(L2[1] / L2[0]);
    t[2] = signedDistance(L1, cx, cy);
  }
}

void aLineDistSqTerms(double* out, const double* A, const double* records, const double* terms,
                      unsigned int n, const double* box, unsigned int stride) {
  double inverse[affineValues];
  invert3(inverse, A);
  double cx1, cy1, cx2, cy2;
  boxCentre(cx1, cy1, box);
  double box2[boxValues];
  carryBox(box2, A, box);
  boxCentre(cx2, cy2, box2);
  for (unsigned int k = 0; k < n; ++k) {
    const double* L1 = records + static_cast<size_t>(k) * stride;
    const double* L2 = L1 + 3;
    const double* t = terms + 3 * static_cast<size_t>(k);
    double L1inFrame2[3];
    transposedProduct(L1inFrame2, inverse, L1);
    normLine(L1inFrame2);
    double L2inFrame1[3];
    transposedProduct(L2inFrame1, A, L2);
    normLine(L2inFrame1);
    const double d1 = distanceFromTerms(t[2] - signedDistance(L2inFrame1, cx1, cy1),
                                        foldedAngle(t[0], lutATanS(L2inFrame1[1] / L2inFrame1[0])));
    const double d2 =
        distanceFromTerms(signedDistance(L2, cx2, cy2) - signedDistance(L1inFrame2, cx2, cy2),
                          foldedAngle(t[1], lutATanS(L1inFrame2[1] / L1inFrame2[0])));
    out[k] = d1 + d2;
  }
}

double rectangleArea(const point* p) {
  const double ax = p[0].x - p[1].x, ay = p[0].y - p[1].y;
  const double bx = p[2].x - p[1].x, by = p[2].y - p[1].y;
  return std::sqrt(ax * ax + ay * ay) * std::sqrt(bx * bx + by * by);
}

void aError(double* out, const double* A, const double* L1, const double* L2, const double* X1,
            const double* X2, unsigned int n, double* scratch) {
  std::vector<double> own;
  scratch = scratchOrOwn(scratch, own, 12 * static_cast<size_t>(n));
  const size_t n3 = 3 * static_cast<size_t>(n);
  double* L2inFrame1 = scratch;
  double* L1inFrame2 = scratch + n3;
  double* X2inFrame1 = scratch + 2 * n3;
  double* X1inFrame2 = scratch + 3 * n3;

  aTMultiply(L2inFrame1, A, L2, n);
  normLines(L2inFrame1, n);
  aTInvMultiply(L1inFrame2, A, L1, n);
  normLines(L1inFrame2, n);
  aInvMultiply(X2inFrame1, A, X2, n);
  normPoints(X2inFrame1, n);
  aMultiply(X1inFrame2, A, X1, n);
  normPoints(X1inFrame2, n);

  for (size_t k = 0; k < n; ++k) {
    out[4 * k] = dot3(L2inFrame1 + 3 * k, X1 + 3 * k);
    out[4 * k + 1] = dot3(L1inFrame2 + 3 * k, X2 + 3 * k);
    out[4 * k + 2] = dot3(L1 + 3 * k, X2inFrame1 + 3 * k);
    out[4 * k + 3] = dot3(L2 + 3 * k, X1inFrame2 + 3 * k);
  }
}

void aErrorU(double* out, const double* A, const double* records, const unsigned int* indices,
             unsigned int n, unsigned int stride, double* scratch) {
  std::vector<double> own;
  scratch = scratchOrOwn(scratch, own, 24 * static_cast<size_t>(n));
  const size_t n3 = 3 * static_cast<size_t>(n);
  double* L1 = scratch;
  double* L2 = scratch + n3;
  double* X1 = scratch + 2 * n3;
  double* X2 = scratch + 3 * n3;
  for (size_t k = 0; k < n; ++k) {
    const size_t record = indices == nullptr ? k : indices[k];
    const double* r = records + record * stride;
    std::copy(r, r + 3, L1 + 3 * k);
    std::copy(r + 3, r + 6, L2 + 3 * k);
    std::copy(r + 6, r + 9, X1 + 3 * k);
    std::copy(r + 9, r + 12, X2 + 3 * k);
  }
  aError(out, A, L1, L2, X1, X2, n, scratch + 4 * n3);
}

void aErrorSqU(double* out, const double* A, const double* records, const unsigned int* indices,
               unsigned int n, unsigned int stride, double* scratch) {
  std::vector<double> own;
  scratch = scratchOrOwn(scratch, own, 28 * static_cast<size_t>(n));
  double* residuals = scratch;
  aErrorU(residuals, A, records, indices, n, stride, scratch + 4 * static_cast<size_t>(n));
  for (size_t k = 0; k < n; ++k) {
    const double* r = residuals + 4 * k;
    out[k] = r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3];
  }
}

namespace {

unsigned int recordCount(int n) { return n > 0 ? static_cast<unsigned int>(n) : 0; }

// Sum of the line distances of a GeomErrorData record under the scaled similarity of p.
double lineFitSum(const double* p, const GeomErrorData& d) {
  const double A[affineValues] = {p[0] / 100, p[1] / 100, 0, -p[1] / 100, p[0] / 100, 0,
                                  p[2],       p[3],       1};
  const unsigned int n = recordCount(d.n);
  aLineDistSq(d.residuals, A, d.L1, d.L2, n, d.box, d.scratch);
  double sum = 0;
  for (unsigned int i = 0; i < n; ++i) {
    sum += d.residuals[i];
  }
  return sum;
}

}  // namespace

double geomErrorSimple4D(const double* p, void* data) {
  const GeomErrorSimple4DData& d = *static_cast<const GeomErrorSimple4DData*>(data);
  const double A[affineValues] = {p[0], p[1], 0, -p[1], p[0], 0, p[2], p[3], 1};
  const unsigned int n = recordCount(d.n);
  aError(d.buffer, A, d.L1, d.L2, d.X1, d.X2, n, d.buffer + 4 * static_cast<size_t>(n));
  double sum = 0;
  for (size_t i = 0; i < 4 * static_cast<size_t>(n); ++i) {
    sum += d.buffer[i] * d.buffer[i];
  }
  return sum;
}

double geomError(const double* p, double* f, int, int, void* data) {
  *f = lineFitSum(p, *static_cast<const GeomErrorData*>(data));
  return *f;
}

double geomErrorSimple(const double* p, void* data) {
  return lineFitSum(p, *static_cast<const GeomErrorData*>(data));
}

double refineFitError(const double* p, void* data) {
  const RefineFitErrorData& d = *static_cast<const RefineFitErrorData*>(data);
  double inv[affineValues] = {p[0], p[1], 0, -p[1], p[0], 0, p[2], p[3], 1};
  inv3(inv);  // advisory status: a singular similarity (p0 = p1 = 0) is left as it is
  const unsigned int rows = static_cast<unsigned int>(d.rows);
  const unsigned int cols = static_cast<unsigned int>(d.cols);
  double sum = 0;
  for (unsigned int i = 0; i < d.n; ++i) {
    const double x = d.points[2 * i];
    const double y = d.points[2 * i + 1];
    const double w = inv[2] * x + inv[5] * y + inv[8];
    const double u = (inv[0] * x + inv[3] * y + inv[6]) / w;
    const double v = (inv[1] * x + inv[4] * y + inv[7]) / w;
    unsigned int column = std::min(truncateAsUnsigned(u + 0.5), cols);
    unsigned int row = std::min(truncateAsUnsigned(v + 0.5), rows);
    column = std::max(column, 1u);
    row = std::max(row, 1u);
    sum += d.image[(row - 1) + static_cast<size_t>(rows) * (column - 1)];
  }
  return d.n == 0 ? -0.0 : -(sum / d.n);
}

void lineDistSeparated(double* out, const double* L, const double* M, unsigned int n,
                       const double* box) {
  fillTanTable();
  fillAtanTable();
  double cx, cy;
  boxCentre(cx, cy, box);
  for (unsigned int i = 0; i < n; ++i) {
    const double* l = L + 3 * i;
    const double* m = M + 3 * i;
    const double t = centreOffset(l, m, cx, cy);
    const double delta = lineAngle(l, m, lutInterpATanS);
    double g = delta;
    if (!std::isnan(delta)) {
      // delta <= pi/2 keeps b below 785.4, so k + 1 stays inside the table.
      const double b = 500.0 * delta;
      const unsigned int k = static_cast<unsigned int>(b);
      g = TAN_TABLE[k] * (1 - (b - k)) + TAN_TABLE[k + 1] * (b - k);
    }
    out[4 * i] = std::fabs(std::trunc(100.0 * g));
    out[4 * i + 2] = std::fabs(std::trunc(t));
  }
}

// ---------------------------------------------------------------------------------------------
// Tangent lookup tables

void fillTanTable() {
  if (tanTableSet) {
    return;
  }
  tanTableSet = true;
  TAN_TABLE[0] = 0;
  for (unsigned int k = 1; k < tanTableSize; ++k) {
    TAN_TABLE[k] = std::tan(static_cast<double>(k) * 0.001);
  }
}

void fillAtanTable() {
  if (atanTableSet) {
    return;
  }
  atanTableSet = true;
  ATAN_TABLE[0] = 0;
  for (unsigned int k = 1; k < 10000; ++k) {
    ATAN_TABLE[k] = std::atan(static_cast<double>(k) * 0.001);
  }
  ATAN_TABLE[10000] = 1.4711276743037347;  // atan(10)
  for (unsigned int j = 101; j < 1000; ++j) {
    ATAN_TABLE[9900 + j] = std::atan(static_cast<double>(j) * 0.1);
  }
  ATAN_TABLE[10900] = 1.5607966601082315;  // atan(100)
  for (unsigned int j = 110; j <= 1000; j += 10) {
    ATAN_TABLE[10890 + j / 10] = std::atan(static_cast<double>(j));
  }
}

namespace {

// lutATanS of a number that is not negative (or NaN).
double lutATanNonNegative(double x) {
  if (x >= 1000) {
    return HALF_PI;
  }
  if (x < 10) {
    return ATAN_TABLE[static_cast<unsigned int>(x * 1000)];
  }
  if (x < 100) {
    return ATAN_TABLE[static_cast<unsigned int>(x * 10) + 9900];
  }
  if (x >= 100) {
    return ATAN_TABLE[static_cast<unsigned int>(x * 0.1) + 10890];
  }
  return x;  // NaN: no table position
}

}  // namespace

double lutATanS(double x) { return x < 0 ? -lutATanNonNegative(-x) : lutATanNonNegative(x); }

double lutInterpATanS(double x) {
  if (x < 0) {
    return -lutInterpATanS(-x);
  }
  if (x >= 1000) {
    return HALF_PI;
  }
  double c;
  if (x < 10) {
    c = 1000 * x;
  } else if (x < 100) {
    c = 10 * x + 9900;
  } else if (x >= 100) {
    c = 0.1 * x + 10890;
  } else {
    return x;  // NaN
  }
  const unsigned int k = static_cast<unsigned int>(c);
  // Just below 1000 the position can round up to the last entry, whose neighbour weight is 0.
  if (k + 1 >= atanTableSize) {
    return ATAN_TABLE[atanTableSize - 1];
  }
  return ((k + 1) - c) * ATAN_TABLE[k] + (c - k) * ATAN_TABLE[k + 1];
}

double lutATan(double x) {
  fillAtanTable();
  return lutATanS(x);
}

double lutInterpATan(double x) {
  fillAtanTable();
  return lutInterpATanS(x);
}

double lutTanSimple(double x) {
  const unsigned int k = truncateAsUnsigned(1000 * x);
  return k < tanTableSize ? TAN_TABLE[k] : NOT_A_NUMBER;
}

namespace {

// Reduces x by whole multiples of pi until it is at most pi/2. NaN when x is NaN, infinite or so
// large that subtracting pi no longer changes it (the plain loop would never end).
double reduceAngle(double x) {
  while (x > HALF_PI) {
    const double reduced = x - PI;
    if (!(reduced < x)) {
      return NOT_A_NUMBER;
    }
    x = reduced;
  }
  return x;
}

// A lookup of the tangent table at the reduced angle; tan is odd, so a negative reduced angle is
// looked up as its opposite.
template <typename Lookup>
double tanTableLookup(double x, Lookup lookup) {
  x = reduceAngle(x);
  if (x < 0) {
    return -tanTableLookup(-x, lookup);
  }
  if (std::isnan(x)) {
    return x;
  }
  fillTanTable();
  return lookup(x);
}

}  // namespace

double lutTan(double x) {
  return tanTableLookup(x, [](double r) { return TAN_TABLE[static_cast<unsigned int>(1000 * r)]; });
}

double lutInterpTan(double x) {
  return tanTableLookup(x, [](double r) {
    const double b = 1000 * r;
    const unsigned int k = static_cast<unsigned int>(b);
    return TAN_TABLE[k] * (1 - (b - k)) + TAN_TABLE[k + 1] * (b - k);
  });
}

double fastTan1(double x) {
  const double s = x * x;
  return x * (1 + s * (0.3333314061164856 +
                       s * (0.13339239358901978 +
                            s * (0.05337405949831009 +
                                 s * (0.024565089493989944 +
                                      s * (0.0029005249962210655 + s * 0.00951680913567543))))));
}

double fastInvTan1(double x) {
  const double s = x * x;
  return x * (1 + s * (-0.33333146572113037 +
                       s * (0.19993551075458527 +
                            s * (-0.14208899438381195 +
                                 s * (0.10656263679265976 +
                                      s * (-0.07528963685035706 +
                                           s * (0.042909614741802216 +
                                                s * (-0.016165737062692642 +
                                                     s * 0.0028662257827818394))))))));
}

// ---------------------------------------------------------------------------------------------
// Point quality field

namespace {

// Narrows the columns [first, last] to those where `holds` is true, for a predicate that is
// monotone in the column (true on a prefix or on a suffix): by bisection, from its values at the
// ends. Leaves first > last when it holds nowhere.
template <typename Predicate>
void narrowColumns(unsigned int& first, unsigned int& last, Predicate holds) {
  if (first > last) return;
  const bool atFirst = holds(first);
  const bool atLast = holds(last);
  if (atFirst && atLast) return;
  if (!atFirst && !atLast) {
    first = last + 1;
    return;
  }
  unsigned int yes = atFirst ? first : last;
  unsigned int no = atFirst ? last : first;
  while (yes + 1 != no && no + 1 != yes) {
    const unsigned int middle = yes < no ? yes + (no - yes) / 2 : no + (yes - no) / 2;
    (holds(middle) ? yes : no) = middle;
  }
  (atFirst ? last : first) = yes;
}

// The carry and fade of updatePtQuality: out(r, c) = decay times the bilinear sample of old at
// the position B carries (c, r) to, 0 outside the field; one-based elements at at(r, c).
//
// Most of the field is +0.0, and a sample whose four neighbours all are +0.0 is +0.0 itself, the
// value the outside gives too (a positive finite decay keeps its sign). So only positions within
// one element of the bounds of the field's other values need sampling. Along a row the carried
// position moves monotonically (each operation of its arithmetic is monotone), so the columns
// whose positions fall in that window form an interval, found by bisection on the same arithmetic;
// every sample taken is computed exactly as for the whole field. Rows are carried in strips on the
// threads of parallelFor; each writes its own elements of out.
template <bool rowMajor>
void carryField(double* out, const double* old, const double* B, double decay, unsigned int rows,
                unsigned int cols) {
  const auto at = [rows, cols](unsigned int r, unsigned int c) {
    return rowMajor ? static_cast<size_t>(r - 1) * cols + (c - 1)
                    : (r - 1) + static_cast<size_t>(rows) * (c - 1);
  };
  const auto position = [B](unsigned int r, unsigned int c, double& x, double& y) {
    projectA(&x, &y, B, &c, &r, 1);
  };
  const auto carried = [&](unsigned int r, unsigned int c) {
    double x, y;
    position(r, c, x, y);
    double value = 0;
    if (x >= 1 && x < cols && y >= 1 && y < rows) {
      const unsigned int cx = static_cast<unsigned int>(x);
      const unsigned int ry = static_cast<unsigned int>(y);
      const double fx = x - cx;
      const double fy = y - ry;
      value = decay * ((1 - fx) * (1 - fy) * old[at(ry, cx)] + fx * (1 - fy) * old[at(ry, cx + 1)] +
                       (1 - fx) * fy * old[at(ry + 1, cx)] + fx * fy * old[at(ry + 1, cx + 1)]);
    }
    return value;
  };

  // Bounds of the elements that are not +0.0 (NaN and -0.0 count as values), row by row from
  // both ends.
  const auto isValue = [&](unsigned int r, unsigned int c) {
    return !isPositiveZero(old[at(r, c)]);
  };
  // Each row's first and last value (left > cols: none) found in strips, then combined in order.
  std::vector<unsigned int> lefts(rows), rights(rows);
  parallelFor(rows, carryRowsPerRange, [&](std::size_t begin, std::size_t end) {
    for (unsigned int r = static_cast<unsigned int>(begin) + 1; r <= end; ++r) {
      unsigned int left = 1;
      while (left <= cols && !isValue(r, left)) ++left;
      unsigned int right = cols;
      while (left <= cols && !isValue(r, right)) --right;
      lefts[r - 1] = left;
      rights[r - 1] = right;
    }
  });
  unsigned int r0 = rows + 1, r1 = 0, c0 = cols + 1, c1 = 0;
  for (unsigned int r = 1; r <= rows; ++r) {
    if (lefts[r - 1] > cols) continue;
    r0 = std::min(r0, r);
    r1 = r;
    c0 = std::min(c0, lefts[r - 1]);
    c1 = std::max(c1, rights[r - 1]);
  }
  const bool sparse = decay > 0 && std::isfinite(decay) &&
                      std::all_of(B, B + affineValues, [](double b) { return std::isfinite(b); });
  const double lowX = std::max(1.0, c0 - 1.0), highX = std::min<double>(cols, c1 + 1.0);
  const double lowY = std::max(1.0, r0 - 1.0), highY = std::min<double>(rows, r1 + 1.0);

  parallelFor(rows, carryRowsPerRange, [&](std::size_t begin, std::size_t end) {
    for (unsigned int r = static_cast<unsigned int>(begin) + 1; r <= end; ++r) {
      unsigned int first = 1, last = cols;
      double xFirst, yFirst, xLast, yLast;
      position(r, first, xFirst, yFirst);
      position(r, last, xLast, yLast);
      // Finite positions at both ends keep every position of the row finite, hence monotone.
      if (sparse && std::isfinite(xFirst) && std::isfinite(xLast) && std::isfinite(yFirst) &&
          std::isfinite(yLast)) {
        const auto x = [&](unsigned int c) {
          double px, py;
          position(r, c, px, py);
          return px;
        };
        const auto y = [&](unsigned int c) {
          double px, py;
          position(r, c, px, py);
          return py;
        };
        narrowColumns(first, last, [&](unsigned int c) { return x(c) >= lowX; });
        narrowColumns(first, last, [&](unsigned int c) { return x(c) < highX; });
        narrowColumns(first, last, [&](unsigned int c) { return y(c) >= lowY; });
        narrowColumns(first, last, [&](unsigned int c) { return y(c) < highY; });
      }
      if (first > last) {
        first = cols + 1;
        last = cols;
      }
      for (unsigned int c = 1; c < first; ++c) out[at(r, c)] = 0;
      for (unsigned int c = first; c <= last; ++c) out[at(r, c)] = carried(r, c);
      for (unsigned int c = last + 1; c <= cols; ++c) out[at(r, c)] = 0;
    }
  });
}

// updatePtQuality on arrays stored column by column (as its contract states) or row by row: the
// element of one-based row r and column c lies at (r - 1) + rows (c - 1) or at
// (r - 1) cols + (c - 1). Every value comes from the same operations either way.
template <bool rowMajor>
void ptQualityOver(double* out, const double* old, const unsigned int* corrs, const double* lines,
                   const double* A, double decay, const double* proximity,
                   const double* orientation, unsigned int rows, unsigned int cols,
                   unsigned int n) {
  const auto at = [rows, cols](unsigned int r, unsigned int c) {
    return rowMajor ? static_cast<size_t>(r - 1) * cols + (c - 1)
                    : (r - 1) + static_cast<size_t>(rows) * (c - 1);
  };
  const double rot = a2rot(A);
  double B[affineValues];
  std::copy(A, A + affineValues, B);
  inv3(B);  // advisory status: the estimated motions are never singular
  carryField<rowMajor>(out, old, B, decay, rows, cols);

  for (unsigned int k = 0; k < n; ++k) {
    const unsigned int* corr = corrs + corrStride * static_cast<size_t>(k);
    const double* line = lines + 3 * static_cast<size_t>(k);
    double x, y;
    projectA(&x, &y, A, &corr[0], &corr[1], 1);
    const double l = std::trunc(x + 0.5);
    const double m = std::trunc(y + 0.5);
    if (!(l >= 1 && l <= cols && m >= 1 && m <= rows)) {
      continue;
    }
    const size_t landing = at(static_cast<unsigned int>(m), static_cast<unsigned int>(l));
    // The stored pixel coordinates are read as 1-based positions; pixel row or column 0 (and
    // anything past the field) lies outside it and counts as 0, like the carry step's outside.
    const unsigned int x1 = corr[0], y1 = corr[1];
    const double previous =
        (x1 >= 1 && x1 <= cols && y1 >= 1 && y1 <= rows) ? old[at(y1, x1)] : 0.0;
    const double v =
        (0.5 * std::cos(std::atan2(line[1], line[0]) + rot - orientation[landing]) + 0.5) *
            proximity[landing] +
        decay * previous;
    if (v > out[landing]) {
      out[landing] = v;
    }
  }
}

}  // namespace

void updatePtQualityWrapper(cv::Mat& field, std::vector<unsigned int> corrs,
                            std::vector<double> lines, const cv::Mat& A, double decay,
                            Evidence evidence) {
  if (!field.isContinuous() || !A.isContinuous() || !evidence.proximity.isContinuous() ||
      !evidence.nearestOrientation.isContinuous()) {
    throw "Can't get the data from a non-continuous matrix!";
  }
  // The update runs on the row-major images themselves, with the values the column-stored worker
  // would compute on their transposes, and writes into the field's own buffer (a stored model may
  // share it). The field as it was goes to a buffer kept by the thread from update to update, so
  // that a large field's pages are not mapped afresh every frame, copied in strips of rows.
  thread_local cv::Mat old;
  old.create(field.rows, field.cols, CV_64F);
  // The copy's ranges run on other threads, whose own `old` is another buffer: they get pointers.
  double* const to = old.ptr<double>();
  const double* const from = field.ptr<double>();
  const std::size_t cols = static_cast<std::size_t>(field.cols);
  parallelFor(static_cast<std::size_t>(field.rows), copyRowsPerRange,
              [to, from, cols](std::size_t begin, std::size_t end) {
                std::memcpy(to + begin * cols, from + begin * cols,
                            (end - begin) * cols * sizeof(double));
              });
  const cv::Mat At = A.t();  // the affine array
  ptQualityOver<true>(field.ptr<double>(), old.ptr<double>(), corrs.data(), lines.data(),
                      At.ptr<double>(), decay, evidence.proximity.ptr<double>(),
                      evidence.nearestOrientation.ptr<double>(),
                      static_cast<unsigned int>(field.rows), static_cast<unsigned int>(field.cols),
                      static_cast<unsigned int>(corrs.size() / 4));
}

void updatePtQuality(double* out, const double* old, const unsigned int* corrs, const double* lines,
                     const double* A, double decay, const double* proximity,
                     const double* orientation, unsigned int rows, unsigned int cols,
                     unsigned int n) {
  ptQualityOver<false>(out, old, corrs, lines, A, decay, proximity, orientation, rows, cols, n);
}

// ---------------------------------------------------------------------------------------------
// Line extraction

unsigned int getLines(double* lines, const unsigned int* positions, Gradient gradient,
                      unsigned int n, double offset) {
  const unsigned int rows = static_cast<unsigned int>(gradient.magnitude.rows);
  const unsigned int cols = static_cast<unsigned int>(gradient.magnitude.cols);
  unsigned int reversed = 0;
  for (unsigned int k = 0; k < n; ++k) {
    const unsigned int x = positions[2 * k];
    const unsigned int y = positions[2 * k + 1];
    double* l = lines + 3 * k;
    if (x >= cols || y >= rows) {
      l[0] = l[1] = l[2] = NOT_A_NUMBER;
      continue;
    }
    const double P[3] = {x + offset, y + offset, 1.0};
    double sx = 0, sy = 0;
    const unsigned int i1 = std::min(x + 1, cols - 1), j1 = std::min(y + 1, rows - 1);
    for (unsigned int i = x > 0 ? x - 1 : 0; i <= i1; ++i) {
      for (unsigned int j = y > 0 ? y - 1 : 0; j <= j1; ++j) {
        sx += gradient.dx.ptr<double>(j)[i];
        sy += gradient.dy.ptr<double>(j)[i];
      }
    }
    const double V[3] = {sy, -sx, 0.0};
    cross(l, P, V);
    const double norm = std::sqrt(l[0] * l[0] + l[1] * l[1]);
    l[0] /= norm;
    l[1] /= norm;
    l[2] /= norm;
    const double theta = gradient.orientation.ptr<double>(y)[x];
    const double psi = std::atan2(l[1], l[0]);
    if (std::cos(theta - psi) < 0) {
      l[0] = -l[0];
      l[1] = -l[1];
      l[2] = -l[2];
      ++reversed;
    }
  }
  return reversed;
}

// ---------------------------------------------------------------------------------------------
// Finite-difference gradient

namespace {

// Visits (r, c) for r in [r0, r1] and c in [c0, c1], column by column as the matrix is stored.
template <typename Visit>
void forEachElement(long r0, long r1, long c0, long c1, Visit visit) {
  for (long c = c0; c <= c1; ++c) {
    for (long r = r0; r <= r1; ++r) visit(r, c);
  }
}

// getGradient of the nr x nc matrix F, stored column by column, over the region.
void gradientOver(GradientD out, const double* F, long nr, long nc, const unsigned int* region) {
  // 0-based index of element (r, c).
  const auto at = [nr](long r, long c) { return static_cast<size_t>(r + nr * c); };
  // Region, 1-based inclusive, clipped to the matrix.
  const long firstCol = std::max<long>(region[0], 1), firstRow = std::max<long>(region[1], 1);
  const long lastCol = std::min<long>(region[2], nc), lastRow = std::min<long>(region[3], nr);
  const bool left = firstCol == 1, right = lastCol == nc;
  const bool top = firstRow == 1, bottom = lastRow == nr;

  const auto centralX = [&](long r, long c) {
    out.dx[at(r, c)] = (F[at(r, c + 1)] - F[at(r, c - 1)]) / 2;
  };
  const auto centralY = [&](long r, long c) {
    out.dy[at(r, c)] = (F[at(r + 1, c)] - F[at(r - 1, c)]) / 2;
  };
  // One-sided differences towards the inside from the border element (r, c).
  const auto sideX = [&](long r, long c, long inner) {
    out.dx[at(r, c)] = c < inner ? F[at(r, inner)] - F[at(r, c)] : F[at(r, c)] - F[at(r, inner)];
  };
  const auto sideY = [&](long r, long c, long inner) {
    out.dy[at(r, c)] = r < inner ? F[at(inner, c)] - F[at(r, c)] : F[at(r, c)] - F[at(inner, c)];
  };

  forEachElement(std::max(firstRow - 1, 1L), std::min(lastRow, nr - 1) - 1,
                 std::max(firstCol - 1, 1L), std::min(lastCol, nc - 1) - 1, [&](long r, long c) {
                   centralX(r, c);
                   centralY(r, c);
                 });
  for (long r = 1; r <= nr - 2; ++r) {
    if (left) {
      sideX(r, 0, 1);
      centralY(r, 0);
    }
    if (right) {
      sideX(r, nc - 1, nc - 2);
      centralY(r, nc - 1);
    }
  }
  for (long c = 1; c <= nc - 2; ++c) {
    if (top) {
      centralX(0, c);
      sideY(0, c, 1);
    }
    if (bottom) {
      centralX(nr - 1, c);
      sideY(nr - 1, c, nr - 2);
    }
  }
  const bool corners[4] = {left && top, left && bottom, right && top, right && bottom};
  const long cornerRow[4] = {0, nr - 1, 0, nr - 1}, cornerCol[4] = {0, 0, nc - 1, nc - 1};
  for (int k = 0; k < 4; ++k) {
    if (corners[k]) {
      const long r = cornerRow[k], c = cornerCol[k];
      sideX(r, c, c == 0 ? 1 : nc - 2);
      sideY(r, c, r == 0 ? 1 : nr - 2);
    }
  }

  forEachElement(firstRow - 1, lastRow - 1, firstCol - 1, lastCol - 1, [&](long r, long c) {
    const size_t i = at(r, c);
    out.orientation[i] = std::atan2(out.dy[i], out.dx[i]);
    out.magnitude[i] = std::sqrt(out.dx[i] * out.dx[i] + out.dy[i] * out.dy[i]);
  });
}

}  // namespace

void getGradient(GradientD out, const double* F, unsigned int ld, unsigned int cols,
                 unsigned int* region) {
  if (ld < 2 || cols < 2) {
    return;
  }
  gradientOver(out, F, ld, cols, region);
}

void getGradientRowMajor(GradientD out, const double* F, unsigned int rows, unsigned int cols) {
  if (rows < 2 || cols < 2) {
    return;
  }
  // Each element's four values are getGradient's rules on its own neighbours, so strips of rows
  // can be computed apart: the central difference inside, the one-sided difference towards the
  // inside on the outermost rows and columns.
  const std::size_t width = cols;
  parallelFor(rows, gradientRowsPerRange, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const double* row = F + r * width;
      const double* above = r == 0 ? row : row - width;
      const double* below = r + 1 == rows ? row : row + width;
      const bool edgeRow = r == 0 || r + 1 == rows;
      double* dx = out.dx + r * width;
      double* dy = out.dy + r * width;
      for (std::size_t c = 0; c < width; ++c) {
        if (c == 0) {
          dx[c] = row[1] - row[0];
        } else if (c + 1 == width) {
          dx[c] = row[c] - row[c - 1];
        } else {
          dx[c] = (row[c + 1] - row[c - 1]) / 2;
        }
        dy[c] = edgeRow ? below[c] - above[c] : (below[c] - above[c]) / 2;
      }
      double* orientation = out.orientation + r * width;
      double* magnitude = out.magnitude + r * width;
      for (std::size_t c = 0; c < width; ++c) {
        orientation[c] = std::atan2(dy[c], dx[c]);
        magnitude[c] = std::sqrt(dx[c] * dx[c] + dy[c] * dy[c]);
      }
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Refinement cost

int WeightsF::getDims() const { return 4; }

double WeightsF::calc(const double* x) const {
  // The fixed-size inverse is OpenCV's 3x3 LU inverse (adjugate over the determinant) without the
  // allocations of a cv::Mat; it gives the same values as cv::Mat::inv(cv::DECOMP_LU).
  const cv::Matx33d M(x[0], -x[1], x[2], x[1], x[0], x[3], 0, 0, 1);
  const cv::Matx33d Mi = M.inv(cv::DECOMP_LU);
  const double* r0 = Mi.val;
  const double* r1 = Mi.val + 3;
  const unsigned int lastCol = static_cast<unsigned int>(weights.cols) - 1;
  const unsigned int lastRow = static_cast<unsigned int>(weights.rows) - 1;
  const double* xs = points.ptr<double>(0);
  const double* ys = points.ptr<double>(1);
  double sum = 0;
  for (int i = 0; i < points.cols; ++i) {
    const double p = xs[i], q = ys[i];
    const double u = r0[0] * p + r0[1] * q + r0[2];
    const double v = r1[0] * p + r1[1] * q + r1[2];
    const unsigned int column = truncatedIndex(u + 0.5, lastCol);
    const unsigned int row = truncatedIndex(v + 0.5, lastRow);
    sum += weights.ptr<double>(row)[column];
  }
  return -sum / points.cols;
}

}  // namespace korva
