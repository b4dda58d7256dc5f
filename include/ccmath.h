#pragma once

// General dense matrix routines on row-major arrays of doubles with int dimensions. They live in
// the global namespace.

// R (m x n) = A (m x k) * B (k x n). R must not overlap A or B.
void rmmult(double* R, const double* A, const double* B, int m, int k, int n);

// Inverts the n x n matrix A in place by LU factorisation with partial pivoting (the first of
// equal-magnitude candidates is the pivot). Returns 0 on success and -1 when a pivot is 0 or below
// 1e-15 times the largest pivot so far (A is then left partly factored).
int minv(double* A, int n);

// At (n x m) = the transpose of A (m x n); nothing happens when n < 1.
void mattr(double* At, const double* A, int m, int n);

// r (n) = A (n x n) * v (n).
void vmul(double* r, const double* A, const double* v, int n);

// The dot product of u and v (n values each); 0 when n < 1.
double vnrm(const double* u, const double* v, int n);

// Householder reduction of the symmetric n x n matrix A to tridiagonal form: d (n) receives the
// diagonal, dp (n - 1) the off-diagonal (not touched for n = 1). Only the upper triangle is
// worked on; A holds the input again on return, its upper triangle copied from the lower.
void house(double* A, double* d, double* dp, int n);

// Eigenvalues of the symmetric tridiagonal matrix (diagonal d, off-diagonal dp) by QR iteration
// with Wilkinson shifts, each sweep over the unreduced block above the last unconverged row; they
// replace d in no particular order and dp is destroyed. Returns 0, or -1 after more than 8 n sweeps
// without convergence.
int qreval(double* d, double* dp, int n);

// The n eigenvalues of the symmetric n x n matrix A into ev; A holds the input again on return.
// The convergence status is not reported: without convergence ev holds the values reached.
void eigval(double* A, double* ev, int n);
