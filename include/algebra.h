#pragma once

#include <opencv2/core.hpp>

namespace korva {

// Transforms here come as the affine array of geometry.h (9 doubles, column by column) or as its
// matrix form (a 3x3 CV_64F cv::Mat, the transpose of the affine array).

// Determinant of a 3x3 matrix (9 doubles; the same whether read by rows or by columns).
double det3(const double* m);

// Inverts a 3x3 matrix in place through its adjugate. Returns 0 when inverted, 1 when inverted but
// the determinant is below 1e-16 (negative determinants included), 2 when the determinant is
// exactly 0 (the matrix is then left unchanged).
unsigned char inv3(double* m);

// Rotation angle in radians, asin(a[1] / sqrt(a[0] a[4] - a[3] a[1])), in [-pi/2, pi/2] for a
// similarity; NaN for a mirrored transform.
double a2rot(const double* a);
double a2rot(const cv::Mat& M);

// Scale factor, sqrt(a[0] a[4] - a[1] a[3]); NaN for a mirrored transform.
double getScaleChange(const double* a);
double getScaleChange(const cv::Mat& M);

// The same angle as a2rot, computed as asin(a[1] / getScaleChange(a)).
double getRotation(const double* a);

// (rand() + 1) * 2^-31: uniform in (0, 1], one rand() value per call.
double drand();

// A standard normal value by Box-Muller (cosine branch): u1 = drand(), then u2 = drand(), so each
// call consumes exactly two rand() values.
double randNorm();

// out = p x q for 3-vectors; for two homogeneous lines it is their intersection point.
void cross(double* out, const double* p, const double* q);

// out = the cross product of the lines of set `set` (0: the frame-1 line at record indices 0-2,
// 1: the frame-2 line at indices 3-5) of records i and j of a record array of `stride` doubles per
// record.
void crossU(double* out, const double* records, unsigned int i, unsigned int j, unsigned int set,
            unsigned int stride);

// Least-squares solve through the normal equations. Q holds the coefficients transposed (k rows,
// one per unknown, of m values, one per equation); b holds m values; x receives k values. Returns
// 0 on success and all bits set when the normal matrix is singular (x is then whatever the failed
// inversion gives).
unsigned int lsqPInv(double* x, const double* Q, const double* b, unsigned int m, unsigned int k);

// Determinant of a symmetric n x n matrix (row-major, read only) as the product of its
// eigenvalues; 1 for n = 0.
double determinantSym(const double* A, unsigned int n);

// The multivariate normal density at x (n doubles) for the mean (n doubles) and the symmetric
// covariance (n x n, row-major). A negative determinant is reported on standard error and gives
// NaN; a singular covariance gives inf or NaN.
double normpdfN(const double* x, const double* mean, const double* covariance, unsigned int n);

// Running maximum-likelihood update of a mean (n doubles) and covariance (n x n) by one sample,
// N being the sample count including the new sample (N >= 1): the existing estimate counts as
// N - 1 samples.
void updateMVNPD(double* mean, double* covariance, const double* sample, unsigned int N,
                 unsigned int n);

// Refines the similarity A (3x3 CV_64F matrix form, in place) by downhill simplex so that the
// points (2 x n CV_64F: row 0 x, row 1 y, frame-2 pixels), carried back by A, land on high values
// of `weights` (one-channel CV_64F, frame-1 pixels). *value receives the best mean weight. An
// exception inside the solver is reported on standard error and leaves A and *value unchanged.
void refineA(cv::Mat& A, double* value, const cv::Mat& points, const cv::Mat& weights);

}  // namespace korva
