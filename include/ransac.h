#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "cvutils.h"

namespace korva {

// RANSAC with local optimisation over n records of stride 13 (sorted in place by compareAngle).
// A (affine array) receives the best similarity, score its evidence score; inliers and errors
// (n each) hold the most recent inlier selection, which need not belong to A. thr is the inlier
// threshold as a distance (errors are compared with thr^2). evidence and orientation are stored
// column by column (H values per column, W columns); box2 and box1 are 8 doubles each. n <= 1
// gives the identity with score 0. Diagnostics go to standard output only when verbose.
void ransac(double* A, bool* inliers, double* errors, double& score, double* records,
            const double* evidence, const double* orientation, const double* box2,
            const double* box1, double thr, double confidence, double refScale, bool verbose,
            unsigned int H, unsigned int W, unsigned int n, bool absCos);

// Re-fits A from triangles drawn among the records whose errors are within 2 thr2 and returns the
// best evidence score reached (0, with A the identity, when 3 or fewer records qualify). errors is
// input and scratch; scratch holds at least 3n doubles (it receives the records' lineDistTerms).
double localOptimisation(double* A, double* errors, const double* records, double thr2,
                         const double* evidence, const double* orientation, const double* box2,
                         const double* box1, double refScale, unsigned int H, unsigned int W,
                         unsigned int n, double* scratch, bool absCos, bool verbose);

// Re-evaluates A over a threshold falling from high to low in `steps` steps and returns its
// evidence score; recomputes errors for A when at least two errors are within high. scratch as in
// localOptimisation.
double iterativeLSq(double* A, double* errors, const double* records, double low, double high,
                    unsigned int steps, const double* evidence, const double* orientation,
                    const double* box2, const double* box1, double refScale, unsigned int H,
                    unsigned int W, unsigned int n, double* scratch, bool absCos);

// The driver's test for keeping the refinement: its evidence score is at least 0.7 times the
// RANSAC score. A NaN refined score rejects.
bool refinementAccepted(double refinedScore, double ransacScore);

// Estimates the motion from frame 1 to frame 2 of the n = corrs.size() / 4 correspondences and
// their lines (3n doubles each): RANSAC, then the refinement against `weights`, kept when
// refinementAccepted. A (3x3 CV_64F, allocated when it is not) receives the matrix form, score its
// evidence score, weightScore ten times the refinement's mean weight, residuals[0..n-1] (grown to n
// when shorter) the square-rooted line distances in list order. Returns how many are <= thr. A
// non-continuous A throws "Can't get the data from a non-continuous matrix!" (const char*).
unsigned int ransacWrapper(cv::Mat& A, std::vector<double>& residuals, double& score,
                           double& weightScore, const std::vector<double>& lines1,
                           const std::vector<double>& lines2,
                           const std::vector<unsigned int>& corrs, const Evidence& evidence,
                           const cv::Mat& weights, const BBox& box2, const BBox& box1, double thr,
                           double confidence, double refScale, bool absCos, bool verbose,
                           const cv::Mat& frame);

}  // namespace korva
