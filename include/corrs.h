#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "cvutils.h"

namespace korva {

// Both searches work in place on a correspondence list of n entries (x1, y1, x2, y2), read
// (x2, y2) as the prediction and overwrite only (x2, y2). The starting positions must lie inside
// the images.

// Moves each (x2, y2) along its gradient direction to the strongest Gaussian-weighted magnitude
// within 3 s, repeating until a pass ends where it began.
void unguidedEdgeSearch(unsigned int* corrs, Gradient gradient, double s, unsigned int n);

// Searches three lines through each prediction (the frame-1 gradient direction at (x1, y1) turned
// by `offset`, and +-pi/10) for magnitude maxima of frame 2, scored by closeness, agreement of
// gradient direction (polarity ignored when polarityFree) and similarity of the intensity profile
// across the edge; the best candidate replaces the prediction. Both frames are continuous 8-bit
// images of the same channel count; frame 2 and gradient2 have the same size.
void guidedEdgeSearchIteration(unsigned int* corrs, Gradient gradient1, Gradient gradient2,
                               const cv::Mat& frame1, const cv::Mat& frame2, double offset,
                               double s, bool polarityFree, unsigned int n);

// The intensity profile across an edge: (2 ceil(r) + 1) samples along `angle` through (x, y),
// clamped into the frame, sample 0 on the side opposite to the angle; out[i cn + k] = channel k of
// sample i / 255.
void loadAppearance(double* out, const cv::Mat& frame, unsigned int x, unsigned int y, double angle,
                    double r);

// 1 - 5 RMS over the better-matching half (samples 0..rho or rho..2 rho) of two profiles of
// (2 rho + 1) cn values: 1 for identical profiles, 0 for a uniform difference of 0.2.
double appearanceSimilarity(double* p1, double* p2, unsigned int rho, unsigned int cn);

// Lines (line array, resized to 3n) at (x2, y2) of each correspondence, shifted by `offset`; see
// getLines. Returns the number of reversed lines. Throws "We didn't get the proper 4*N vector!"
// (const char*) when the list's length is not a multiple of 4.
unsigned int extractLines(std::vector<double>& lines, const std::vector<unsigned int>& corrs,
                          const Gradient& gradient, double offset);
// The same at integer points.
unsigned int extractLines(std::vector<double>& lines, const std::vector<cv::Point>& points,
                          const Gradient& gradient, double offset);

}  // namespace korva
