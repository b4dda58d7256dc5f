#include "algebra.h"

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "ccmath.h"
#include "geometry.h"
#include "smallBuffer.h"

namespace korva {

namespace {

// Below this determinant inv3 still inverts but flags the result.
constexpr double tinyDeterminant = 1e-16;
// 2^-31 exactly: scales rand() + 1 (at most 2^31 with RAND_MAX = 2^31 - 1) into (0, 1].
constexpr double randScale = 4.656612873077393e-10;
constexpr double twoPi = 6.283185307179586;

}  // namespace

double det3(const double* m) {
  return m[1] * m[5] * m[6] + m[0] * m[4] * m[8] + m[3] * m[7] * m[2] - m[6] * m[2] * m[4] -
         m[0] * m[7] * m[5] - m[8] * m[3] * m[1];
}

unsigned char inv3(double* m) {
  const double D = det3(m);
  if (D == 0.0) return 2;
  // Read as rows; the inverse of the transpose is the transpose of the inverse, so the same code
  // serves matrices stored by columns.
  const double r[9] = {
      m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
      m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
      m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  for (unsigned int i = 0; i < 9; ++i) m[i] = r[i] / D;
  return D < tinyDeterminant ? 1 : 0;
}

double a2rot(const double* a) { return std::asin(a[1] / std::sqrt(a[0] * a[4] - a[3] * a[1])); }

double a2rot(const cv::Mat& M) {
  return std::asin(M.at<double>(1, 0) / std::sqrt(M.at<double>(0, 0) * M.at<double>(1, 1) -
                                                  M.at<double>(0, 1) * M.at<double>(1, 0)));
}

double getScaleChange(const double* a) { return std::sqrt(a[0] * a[4] - a[1] * a[3]); }

double getScaleChange(const cv::Mat& M) {
  return std::sqrt(M.at<double>(0, 0) * M.at<double>(1, 1) -
                   M.at<double>(1, 0) * M.at<double>(0, 1));
}

double getRotation(const double* a) { return std::asin(a[1] / getScaleChange(a)); }

// In double arithmetic: rand() + 1 overflows int when rand() returns RAND_MAX.
double drand() { return (static_cast<double>(std::rand()) + 1.0) * randScale; }

double randNorm() {
  const double u1 = drand();
  const double u2 = drand();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(twoPi * u2);
}

void cross(double* out, const double* p, const double* q) {
  out[0] = p[1] * q[2] - p[2] * q[1];
  out[1] = p[2] * q[0] - p[0] * q[2];
  out[2] = p[0] * q[1] - p[1] * q[0];
}

void crossU(double* out, const double* records, unsigned int i, unsigned int j, unsigned int set,
            unsigned int stride) {
  cross(out, records + i * stride + 3 * set, records + j * stride + 3 * set);
}

unsigned int lsqPInv(double* x, const double* Q, const double* b, unsigned int m, unsigned int k) {
  const int mi = static_cast<int>(m);
  const int ki = static_cast<int>(k);
  // Q^T (m x k), later reused for P = (Q Q^T)^-1 Q (k x m); then the normal matrix N (k x k).
  // The fits of up to five line triangles (30 equations, 4 unknowns) stay on the stack.
  SmallBuffer<double, 30 * 4 + 4 * 4> scratch(static_cast<size_t>(m) * k +
                                              static_cast<size_t>(k) * k);
  double* Qt = scratch.data();
  double* N = Qt + static_cast<size_t>(m) * k;
  mattr(Qt, Q, ki, mi);
  rmmult(N, Q, Qt, ki, mi, ki);
  const int status = minv(N, ki);
  rmmult(Qt, N, Q, ki, ki, mi);
  rmmult(x, Qt, b, ki, mi, 1);
  return static_cast<unsigned int>(status);
}

double determinantSym(const double* A, unsigned int n) {
  const size_t size = n;
  // The matrix copy (eigval works on it in place) followed by the eigenvalues; the 4x4 pose
  // covariance stays on the stack.
  SmallBuffer<double, 4 * 4 + 4> scratch(size * size + size);
  double* copy = scratch.data();
  double* ev = copy + size * size;
  for (size_t i = 0; i < size * size; ++i) copy[i] = A[i];
  eigval(copy, ev, static_cast<int>(n));
  double product = 1.0;
  for (size_t i = 0; i < size; ++i) product *= ev[i];
  return product;
}

double normpdfN(const double* x, const double* mean, const double* covariance, unsigned int n) {
  const size_t size = n;
  const int ni = static_cast<int>(n);
  // d (n), the inverted covariance copy (n x n), t = covariance^-1 d (n).
  SmallBuffer<double, 4 * 4 + 2 * 4> scratch(size * size + 2 * size);
  double* d = scratch.data();
  double* inverse = d + size;
  double* t = inverse + size * size;
  for (size_t i = 0; i < size; ++i) d[i] = x[i] - mean[i];
  const double D = determinantSym(covariance, n);
  if (D < 0) std::cerr << "Negative-determinant covariance matrix encoutered!\n";
  for (size_t i = 0; i < size * size; ++i) inverse[i] = covariance[i];
  // A singular covariance already makes the normalisation below infinite or NaN.
  minv(inverse, ni);
  vmul(t, inverse, d, ni);
  const double q = vnrm(t, d, ni);
  return std::exp(-q * 0.5) / std::sqrt(std::pow(twoPi, ni) * D);
}

void updateMVNPD(double* mean, double* covariance, const double* sample, unsigned int N,
                 unsigned int n) {
  const double count = N;
  const double previous = count - 1.0;
  for (unsigned int i = 0; i < n; ++i) {
    // mean[i] and every later component still hold the old mean here.
    const double di = sample[i] - mean[i];
    for (unsigned int j = i; j < n; ++j) {
      const double dj = sample[j] - mean[j];
      const double v = ((di * dj * previous) / count + covariance[j * n + i] * previous) / count;
      covariance[j * n + i] = v;
      covariance[i * n + j] = v;
    }
    mean[i] = (sample[i] - mean[i]) / count + mean[i];
  }
}

void refineA(cv::Mat& A, double* value, const cv::Mat& points, const cv::Mat& weights) {
  cv::Ptr<cv::DownhillSolver> solver = cv::DownhillSolver::create(
      cv::Ptr<cv::MinProblemSolver::Function>(), cv::Mat_<double>(1, 1, 0.0),
      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 5000, 1e-6));
  cv::Ptr<cv::MinProblemSolver::Function> cost = cv::makePtr<WeightsF>(weights, points);
  solver->setFunction(cost);
  cv::Mat_<double> x(1, 4);
  x(0, 0) = A.at<double>(0, 0);
  x(0, 1) = A.at<double>(1, 0);
  x(0, 2) = A.at<double>(0, 2);
  x(0, 3) = A.at<double>(1, 2);
  // One tenth for the scale-and-rotation pair, ten pixels for the translation.
  cv::Mat_<double> step(1, 4);
  step << 0.1, 0.1, 10.0, 10.0;
  solver->setInitStep(step);
  try {
    const double m = solver->minimize(x);
    *value = -m;
    A = cv::Mat::eye(3, 3, CV_64F);
    A.at<double>(0, 0) = x(0, 0);
    A.at<double>(1, 1) = x(0, 0);
    A.at<double>(1, 0) = x(0, 1);
    A.at<double>(0, 1) = -x(0, 1);
    A.at<double>(0, 2) = x(0, 2);
    A.at<double>(1, 2) = x(0, 3);
  } catch (...) {
    std::cerr << "opencv exception thrown during refinement. Leaving unrefined" << std::endl;
  }
}

}  // namespace korva
