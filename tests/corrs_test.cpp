#include "corrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace korva {
namespace {

constexpr double PI = 3.141592653589793;
constexpr int ROWS = 48;
constexpr int COLS = 64;

Gradient zeroGradient(int rows, int cols) {
  Gradient g;
  g.dx = cv::Mat::zeros(rows, cols, CV_64F);
  g.dy = cv::Mat::zeros(rows, cols, CV_64F);
  g.magnitude = cv::Mat::zeros(rows, cols, CV_64F);
  g.orientation = cv::Mat::zeros(rows, cols, CV_64F);
  return g;
}

// ---------------------------------------------------------------------------------------------
// Unguided search. Scale 1 throughout: R = 3, 7 samples, Gaussian weight exp(-dist^2 / 2.25).
// Along orientation 0 the samples are x - 3 .. x + 3 on row y.

struct Plant {
  int x;
  int y;
  double value;
};

struct UnguidedCase {
  const char* name;
  double orientation;
  std::vector<Plant> magnitudes;
  unsigned int start[2];
  unsigned int expected[2];
};

const UnguidedCase UNGUIDED_CASES[] = {
    // Both 2 px away: 0.3 e^(-4/2.25) = 0.051 < 1.0 e^(-4/2.25) = 0.169; the second pass at 20
    // scores 1 at its centre and ends there.
    {"stronger of two equidistant edges", 0, {{16, 10, 0.3}, {20, 10, 1.0}}, {18, 10}, {20, 10}},
    // 0.3 e^(-1/2.25) = 0.192 beats 1.0 e^(-4/2.25) = 0.169.
    {"nearer weaker edge outweighs farther stronger one",
     0,
     {{17, 10, 0.3}, {20, 10, 1.0}},
     {18, 10},
     {17, 10}},
    {"already on the strongest edge", 0, {{20, 10, 1.0}, {17, 10, 0.9}}, {20, 10}, {20, 10}},
    {"flat region", 0, {}, {30, 20}, {30, 20}},
    // Equal scores: the earlier sample wins; orientation pi runs the line from x + 3 down.
    {"tie along orientation 0", 0, {{16, 10, 1.0}, {20, 10, 1.0}}, {18, 10}, {16, 10}},
    {"tie along orientation pi", PI, {{16, 10, 1.0}, {20, 10, 1.0}}, {18, 10}, {20, 10}},
    // Pass 1 (7..13) reaches only 12 (0.1 e^(-4/2.25) = 0.017); pass 2 (9..15) finds 14 at
    // 1.0 e^(-4/2.25) = 0.169 > 0.1; pass 3 ends at 14.
    {"climbs over several passes", 0, {{12, 10, 0.1}, {14, 10, 1.0}}, {10, 10}, {14, 10}},
    // Orientation pi/4: (dx, dy) = (2, 2), samples at offsets -2, -1, -1, 0, 1, 1, 2 on the
    // diagonal, the negative ones clamped to 0.
    {"start at pixel (0, 0)", PI / 4, {{2, 2, 1.0}}, {0, 0}, {2, 2}},
    // Samples 59 .. 65 clamp to column 63.
    {"clamped at the last column", 0, {{63, 10, 1.0}}, {62, 10}, {63, 10}},
    // Orientation -pi/2: rows 4 .. -2 clamp to row 0.
    {"clamped at the first row", -PI / 2, {{30, 0, 1.0}}, {30, 1}, {30, 0}},
};

TEST(UnguidedEdgeSearch, SettlesOnHandComputedPixels) {
  for (const UnguidedCase& c : UNGUIDED_CASES) {
    SCOPED_TRACE(c.name);
    Gradient g = zeroGradient(ROWS, COLS);
    g.orientation.setTo(c.orientation);
    for (const Plant& p : c.magnitudes) g.magnitude.at<double>(p.y, p.x) = p.value;
    unsigned int corrs[4] = {5, 6, c.start[0], c.start[1]};
    unguidedEdgeSearch(corrs, g, 1.0, 1);
    EXPECT_EQ(corrs[0], 5u);
    EXPECT_EQ(corrs[1], 6u);
    EXPECT_EQ(corrs[2], c.expected[0]);
    EXPECT_EQ(corrs[3], c.expected[1]);
  }
}

TEST(UnguidedEdgeSearch, ReadsTheOrientationAtRowYColumnX) {
  // Column 20 points down, everything else right: from (20, 10) the line is vertical and finds
  // (20, 12) rather than (22, 10).
  Gradient g = zeroGradient(ROWS, COLS);
  g.orientation.col(20).setTo(PI / 2);
  g.magnitude.at<double>(12, 20) = 1.0;
  g.magnitude.at<double>(10, 22) = 1.0;
  unsigned int corrs[4] = {0, 0, 20, 10};
  unguidedEdgeSearch(corrs, g, 1.0, 1);
  EXPECT_EQ(corrs[2], 20u);
  EXPECT_EQ(corrs[3], 12u);
}

TEST(UnguidedEdgeSearch, EachCorrespondenceStartsFromAZeroScore) {
  // The first point ends with a best score of 1; the second must still move to its weak edge.
  Gradient g = zeroGradient(ROWS, COLS);
  g.magnitude.at<double>(10, 20) = 1.0;
  g.magnitude.at<double>(30, 22) = 0.2;
  unsigned int corrs[8] = {0, 0, 20, 10, 0, 0, 20, 30};
  unguidedEdgeSearch(corrs, g, 1.0, 2);
  EXPECT_EQ(corrs[2], 20u);
  EXPECT_EQ(corrs[3], 10u);
  EXPECT_EQ(corrs[6], 22u);
  EXPECT_EQ(corrs[7], 30u);
}

TEST(UnguidedEdgeSearch, ZeroScaleLeavesThePointInPlace) {
  // A zero search scale (a degenerate box) is a one-sample line at the point itself.
  Gradient g = zeroGradient(ROWS, COLS);
  g.magnitude.setTo(1.0);
  unsigned int corrs[4] = {0, 0, 7, 9};
  unguidedEdgeSearch(corrs, g, 0.0, 1);
  EXPECT_EQ(corrs[2], 7u);
  EXPECT_EQ(corrs[3], 9u);
}

// ---------------------------------------------------------------------------------------------
// Guided search. Scale 1: R = 3, 7 samples per line plus the one beyond, profiles of 3 samples.
// With theta1 + offset = 0 all three lines have (dx, dy) = (3, -1), (3, 0), (3, 1): columns
// cx - 3 .. cx + 3 (and cx + 4 beyond), row offsets +1 +1 0 0 0 -1 -1 (-1), all 0, and
// -1 -1 0 0 0 +1 +1 (+1). The scenes vary only along x, so each line sees the same columns.
// Distance weight min(1.125 - 0.125 d, 1): d = 1 -> 1, 2 -> 0.875, sqrt 5 -> 0.8455,
// 3 -> 0.75, sqrt 10 -> 0.7297.

// A vertical edge of frame 2: its column, gradient orientation, and a brightness shift of its
// profile (50, 125, 200 from the dark to the bright side; the dark side is on the left when the
// orientation points right).
struct Edge {
  int column;
  double orientation;
  int shift;
};

struct GuidedScene {
  cv::Mat frame1;
  cv::Mat frame2;
  Gradient gradient1;
  Gradient gradient2;
};

constexpr unsigned int X1 = 10;
constexpr unsigned int Y1 = 20;

// Frame 1 holds the edgel at (X1, Y1) with orientation 0 and profile 50, 125, 200. Frame 2's
// magnitude rises by 1 per column towards each edge (tents of height 10), so only the edge
// columns are maxima along the lines.
GuidedScene guidedScene(const std::vector<Edge>& edges, int cn) {
  GuidedScene scene;
  scene.frame1 = cv::Mat(ROWS, COLS, CV_8UC(cn), cv::Scalar::all(0));
  scene.frame1.col(X1 - 1).setTo(cv::Scalar::all(50));
  scene.frame1.col(X1).setTo(cv::Scalar::all(125));
  scene.frame1.col(X1 + 1).setTo(cv::Scalar::all(200));
  // Orientation 0 only at the edgel itself, so a transposed read would search elsewhere.
  scene.gradient1 = zeroGradient(ROWS, COLS);
  scene.gradient1.orientation.setTo(PI / 2);
  scene.gradient1.orientation.at<double>(Y1, X1) = 0;

  scene.frame2 = cv::Mat(ROWS, COLS, CV_8UC(cn), cv::Scalar::all(0));
  scene.gradient2 = zeroGradient(ROWS, COLS);
  for (int x = 0; x < COLS; ++x) {
    double m = 0;
    for (const Edge& e : edges) m = std::max(m, 10.0 - std::abs(x - e.column));
    scene.gradient2.magnitude.col(x).setTo(m);
  }
  for (const Edge& e : edges) {
    scene.gradient2.orientation.col(e.column).setTo(e.orientation);
    const int darkSide = std::cos(e.orientation) >= 0 ? -1 : 1;
    const int values[3] = {50 + e.shift, 125 + e.shift, 200 + e.shift};
    for (int k = 0; k < 3; ++k) {
      const int x = e.column + darkSide * (1 - k);
      if (x >= 0 && x < COLS) scene.frame2.col(x).setTo(cv::Scalar::all(values[k]));
    }
  }
  return scene;
}

struct GuidedCase {
  const char* name;
  std::vector<Edge> edges;
  bool polarityFree;
  unsigned int prediction[2];
  unsigned int expected[2];
};

const double AGAINST = std::acos(-0.7);  // c = -0.7: factor 0.15, or 0.7 polarity-free
const double ALONG = std::acos(0.8);     // c = 0.8: factor 0.9, or 0.8 polarity-free

const GuidedCase GUIDED_CASES[] = {
    // Line 1 finds (32, 19) at 0.8455, line 2 (32, 20) at 0.875.
    {"single aligned edge", {{32, 0, 0}}, false, {30, 20}, {32, 20}},
    // Reversed polarity: |cos| = 1, and its profile along pi starts on the dark right side.
    {"reversed edge, polarity-free", {{32, PI, 0}}, true, {30, 20}, {32, 20}},
    {"reversed edge, polarity counts", {{32, PI, 0}}, false, {30, 20}, {30, 20}},
    // Equal edges at distances 2 and 3 (or 2 and 1): the nearer one wins.
    {"nearer of two equal edges on the left", {{28, 0, 0}, {33, 0, 0}}, false, {30, 20}, {28, 20}},
    {"nearer of two equal edges on the right", {{28, 0, 0}, {31, 0, 0}}, false, {30, 20}, {31, 20}},
    // The edge under the prediction differs by 40/255 throughout: similarity 0.216, below the
    // matching edge 3 px away (0.75).
    {"matching profile beats a nearer mismatch",
     {{30, 0, 40}, {33, 0, 0}},
     false,
     {30, 20},
     {33, 20}},
    // A difference of 55/255 > 0.2 gives a negative similarity: nothing qualifies.
    {"profile too different", {{32, 0, 55}}, false, {30, 20}, {30, 20}},
    // Near edge (d = 1) against the direction, far edge (d = 3) along it. Polarity-free:
    // 0.7 > 0.8 * 0.75 = 0.6. Otherwise 0.15 < 0.9 * 0.75 = 0.675.
    {"polarity-free factor |c|", {{29, AGAINST, 0}, {33, ALONG, 0}}, true, {30, 20}, {29, 20}},
    {"polarity factor (c + 1) / 2", {{29, AGAINST, 0}, {33, ALONG, 0}}, false, {30, 20}, {33, 20}},
    // Column 0 is sample 1; its predecessor (column -1) is outside, so it is no candidate even
    // though it would score 0.875.
    {"predecessor outside frame 2", {{0, 0, 0}}, false, {2, 20}, {2, 20}},
    {"edge one column in from the border", {{1, 0, 0}}, false, {2, 20}, {1, 20}},
    // Column 63 is sample 5; its successor (column 64) is outside.
    {"successor outside frame 2", {{63, 0, 0}}, false, {61, 20}, {61, 20}},
    // Column 62 is the last sample (6); sample 7, one step beyond, is inside and lower.
    {"last sample judged against the one beyond", {{62, 0, 0}}, false, {59, 20}, {62, 20}},
    {"last sample with the one beyond outside", {{63, 0, 0}}, false, {60, 20}, {60, 20}},
};

TEST(GuidedEdgeSearchIteration, PicksHandComputedCandidates) {
  for (int cn : {1, 3}) {
    for (const GuidedCase& c : GUIDED_CASES) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(cn);
      const GuidedScene s = guidedScene(c.edges, cn);
      unsigned int corrs[4] = {X1, Y1, c.prediction[0], c.prediction[1]};
      guidedEdgeSearchIteration(corrs, s.gradient1, s.gradient2, s.frame1, s.frame2, 0.0, 1.0,
                                c.polarityFree, 1);
      EXPECT_EQ(corrs[0], X1);
      EXPECT_EQ(corrs[1], Y1);
      EXPECT_EQ(corrs[2], c.expected[0]);
      EXPECT_EQ(corrs[3], c.expected[1]);
    }
  }
}

TEST(GuidedEdgeSearchIteration, EachCorrespondenceHasItsOwnBest) {
  // The first match scores 0.875; the second, 3 px from the same edge, scores only 0.75 and must
  // still be taken.
  const GuidedScene s = guidedScene({{32, 0, 0}}, 1);
  unsigned int corrs[8] = {X1, Y1, 30, 20, X1, Y1, 29, 30};
  guidedEdgeSearchIteration(corrs, s.gradient1, s.gradient2, s.frame1, s.frame2, 0.0, 1.0, false,
                            2);
  EXPECT_EQ(corrs[2], 32u);
  EXPECT_EQ(corrs[3], 20u);
  EXPECT_EQ(corrs[6], 32u);
  EXPECT_EQ(corrs[7], 30u);
}

TEST(GuidedEdgeSearchIteration, DistanceWeightIsCappedAtOne) {
  // Candidates at the prediction (d = 0, orientation factor (0.9 + 1) / 2 = 0.95) and one column
  // right (d = 1, factor 1), each with one profile half identical to frame 1's. Capped weights
  // give 0.95 < 1; uncapped, 1.125 * 0.95 would win.
  GuidedScene s = guidedScene({{30, std::acos(0.9), 0}, {31, 0, 0}}, 1);
  const int columns[4] = {50, 125, 125, 200};  // columns 29 .. 32
  for (int k = 0; k < 4; ++k) s.frame2.col(29 + k).setTo(columns[k]);
  unsigned int corrs[4] = {X1, Y1, 30, 20};
  guidedEdgeSearchIteration(corrs, s.gradient1, s.gradient2, s.frame1, s.frame2, 0.0, 1.0, false,
                            1);
  EXPECT_EQ(corrs[2], 31u);
  EXPECT_EQ(corrs[3], 20u);
}

TEST(GuidedEdgeSearchIteration, PlateauSamplesAreCandidates) {
  // With a constant magnitude every sample is a maximum (ties count); only the sample whose
  // profile matches, column 32, scores above 0 (the others compare 0 bytes with 50, 125, 200).
  GuidedScene s = guidedScene({{32, 0, 0}}, 1);
  s.gradient2.magnitude.setTo(1.0);
  unsigned int corrs[4] = {X1, Y1, 30, 20};
  guidedEdgeSearchIteration(corrs, s.gradient1, s.gradient2, s.frame1, s.frame2, 0.0, 1.0, false,
                            1);
  EXPECT_EQ(corrs[2], 32u);
  EXPECT_EQ(corrs[3], 20u);
}

TEST(GuidedEdgeSearchIteration, OffsetTurnsTheSearchLines) {
  // theta1 = 0 turned by pi/2 searches downwards; frame 2 has a horizontal edge at row 22,
  // dark above, gradient pi/2. The middle line (dx = 0) meets it at (30, 22), d = 2.
  GuidedScene s = guidedScene({}, 1);
  for (int y = 0; y < ROWS; ++y) {
    s.gradient2.magnitude.row(y).setTo(std::max(0, 10 - std::abs(y - 22)));
  }
  s.gradient2.orientation.setTo(PI / 2);
  s.frame2.row(21).setTo(50);
  s.frame2.row(22).setTo(125);
  s.frame2.row(23).setTo(200);
  unsigned int corrs[4] = {X1, Y1, 30, 20};
  guidedEdgeSearchIteration(corrs, s.gradient1, s.gradient2, s.frame1, s.frame2, PI / 2, 1.0, false,
                            1);
  EXPECT_EQ(corrs[2], 30u);
  EXPECT_EQ(corrs[3], 22u);
}

TEST(GuidedEdgeSearchIteration, MismatchedChannelCountsStayInsideTheBuffers) {
  // Frame 1 with three channels against a one-channel frame 2 breaks the contract; the profile
  // buffers still hold frame 1's nine values (checked under the address sanitizer).
  GuidedScene s = guidedScene({{32, 0, 0}}, 1);
  cv::cvtColor(s.frame1, s.frame1, cv::COLOR_GRAY2BGR);
  unsigned int corrs[4] = {X1, Y1, 30, 20};
  guidedEdgeSearchIteration(corrs, s.gradient1, s.gradient2, s.frame1, s.frame2, 0.0, 1.0, false,
                            1);
  EXPECT_LT(corrs[2], static_cast<unsigned int>(COLS));
  EXPECT_LT(corrs[3], static_cast<unsigned int>(ROWS));
}

TEST(EdgeSearch, EmptyListChangesNothing) {
  // With n = 1 the guided search moves the first prediction onto the edge at column 32 and the
  // unguided one moves the second, where the magnitude is 0, towards it; with n = 0 the buffers
  // stay as they were.
  const GuidedScene s = guidedScene({{32, 0, 0}}, 1);
  const unsigned int guidedStart[4] = {X1, Y1, 30, 20};
  const unsigned int unguidedStart[4] = {X1, Y1, 20, 20};
  unsigned int guided[4];
  unsigned int unguided[4];
  std::copy(guidedStart, guidedStart + 4, guided);
  std::copy(unguidedStart, unguidedStart + 4, unguided);
  guidedEdgeSearchIteration(guided, s.gradient1, s.gradient2, s.frame1, s.frame2, 0.0, 1.0, false,
                            0);
  unguidedEdgeSearch(unguided, s.gradient2, 1.0, 0);
  EXPECT_TRUE(std::equal(guided, guided + 4, guidedStart));
  EXPECT_TRUE(std::equal(unguided, unguided + 4, unguidedStart));
}

// ---------------------------------------------------------------------------------------------
// Profiles.

struct ProfileCase {
  const char* name;
  unsigned int x;
  unsigned int y;
  double angle;
  double r;
  std::vector<cv::Point> samples;  // hand-derived pixel of each sample
};

const ProfileCase PROFILE_CASES[] = {
    {"along +x", 3, 2, 0, 2, {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}},
    {"along +y", 3, 2, PI / 2, 2, {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}},
    // dx = round(2 cos pi) = -2: the line starts on the right; -1 and -2 clamp to 0.
    {"along -x from the corner", 0, 0, PI, 2, {{2, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}}},
    // dx = dy = round(2 cos pi/4) = 1, steps of 0.5: 7.5 rounds to 8 and clamps back to 7.
    {"diagonal into the far corner", 7, 5, PI / 4, 2, {{6, 4}, {7, 5}, {7, 5}, {7, 5}, {7, 5}}},
    // r = 1.5: ceil gives 5 samples, dx = dy = round(1.06) = 1; 2.5 -> 3 and 3.5 -> 4 (halves
    // away from zero).
    {"fractional radius", 3, 2, PI / 4, 1.5, {{2, 1}, {3, 2}, {3, 2}, {4, 3}, {4, 3}}},
    {"zero radius", 3, 2, 1.0, 0, {{3, 2}}},
};

TEST(LoadAppearance, SamplesInOrderClampedIntoTheFrame) {
  // 8 x 6 three-channel frame with distinct bytes per pixel and channel.
  cv::Mat frame(6, 8, CV_8UC3);
  for (int y = 0; y < frame.rows; ++y) {
    for (int x = 0; x < frame.cols; ++x)
      frame.at<cv::Vec3b>(y, x) = cv::Vec3b(10 * x + y, 100 + y, 200 + x);
  }
  for (const ProfileCase& c : PROFILE_CASES) {
    SCOPED_TRACE(c.name);
    const size_t values = 3 * c.samples.size();
    std::vector<double> out(values + 3, -1.0);
    loadAppearance(out.data(), frame, c.x, c.y, c.angle, c.r);
    for (size_t i = 0; i < c.samples.size(); ++i) {
      const cv::Vec3b pixel = frame.at<cv::Vec3b>(c.samples[i]);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(out[3 * i + k], pixel[k] / 255.0) << "sample " << i;
    }
    for (size_t i = values; i < out.size(); ++i) EXPECT_EQ(out[i], -1.0);
  }
}

struct SimilarityCase {
  const char* name;
  unsigned int rho;
  unsigned int cn;
  std::vector<double> p1;
  std::vector<double> p2;
  double expected;
  bool exact;  // the value must come out exactly, not just to rounding
};

const SimilarityCase SIMILARITY_CASES[] = {
    {"identical",
     2,
     2,
     {0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6, 0.5, 0.5},
     {0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6, 0.5, 0.5},
     1,
     true},
    {"near half identical",
     2,
     2,
     {0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6, 0.5, 0.5},
     {0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 1.0, 0.0, 0.0, 1.0},
     1,
     true},
    {"far half identical",
     2,
     2,
     {0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6, 0.5, 0.5},
     {1.0, 0.0, 0.0, 1.0, 0.3, 0.7, 0.4, 0.6, 0.5, 0.5},
     1,
     true},
    {"uniform difference 0.2", 1, 1, {0.7, 0.7, 0.7}, {0.5, 0.5, 0.5}, 0, false},
    {"uniform difference 0.4", 1, 1, {0.0, 0.0, 0.0}, {0.4, 0.4, 0.4}, -1, false},
    // Both halves hold the edgel: min(0.01, 0.01) / 2 -> 1 - 5 sqrt(0.005) = 0.646447.
    {"only the edgel differs", 1, 1, {0.5, 0.5, 0.5}, {0.5, 0.6, 0.5}, 0.6464466094067263, false},
    // Halves 0.01 and 0.04: the smaller counts, again 1 - 5 sqrt(0.005).
    {"better half counts", 1, 1, {0.0, 0.0, 0.0}, {0.1, 0.0, 0.2}, 0.6464466094067263, false},
    {"better half counts, mirrored",
     1,
     1,
     {0.0, 0.0, 0.0},
     {0.2, 0.0, 0.1},
     0.6464466094067263,
     false},
    // Two channels: 0.01 on channel 0 of samples 0 and 1 over 4 values -> 1 - 5 sqrt(0.005).
    {"two channels",
     1,
     2,
     {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
     {0.1, 0.0, 0.1, 0.0, 0.1, 0.0},
     0.6464466094067263,
     false},
};

TEST(AppearanceSimilarity, MatchesHandComputedValues) {
  for (const SimilarityCase& c : SIMILARITY_CASES) {
    SCOPED_TRACE(c.name);
    const double similarity = appearanceSimilarity(c.p1.data(), c.p2.data(), c.rho, c.cn);
    if (c.exact) {
      EXPECT_EQ(similarity, c.expected);
    } else {
      EXPECT_NEAR(similarity, c.expected, 1e-12);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Line extraction.

// A vertical step: dark left, bright right, dx strongest in columns 20 and 21 and weakly positive
// everywhere else, dy = 0, orientation 0.
Gradient verticalStep() {
  Gradient g = zeroGradient(ROWS, COLS);
  g.dx.setTo(0.05);
  g.dx.colRange(20, 22).setTo(0.5);
  g.dx.copyTo(g.magnitude);
  return g;
}

// Expected line (1, 0, -(x + offset)) for each position.
void expectVerticalLines(const std::vector<double>& lines, const std::vector<cv::Point>& points,
                         double offset, int reversedIndex) {
  ASSERT_EQ(lines.size(), 3 * points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    const double sign = static_cast<int>(i) == reversedIndex ? -1 : 1;
    EXPECT_DOUBLE_EQ(lines[3 * i], sign);
    EXPECT_DOUBLE_EQ(lines[3 * i + 1], 0.0);
    EXPECT_DOUBLE_EQ(lines[3 * i + 2], -sign * (points[i].x + offset));
  }
}

const std::vector<cv::Point> STEP_POINTS = {{20, 10}, {21, 0}, {0, 5}, {63, 47}};

TEST(ExtractLines, VerticalStepFromCorrespondences) {
  const Gradient g = verticalStep();
  std::vector<unsigned int> corrs;
  for (const cv::Point& p : STEP_POINTS) {
    corrs.insert(corrs.end(),
                 {7, 3, static_cast<unsigned int>(p.x), static_cast<unsigned int>(p.y)});
  }
  std::vector<double> lines(20, 9.0);  // longer than needed: cut to 3n
  EXPECT_EQ(extractLines(lines, corrs, g, 1.0), 0u);
  expectVerticalLines(lines, STEP_POINTS, 1.0, -1);
}

TEST(ExtractLines, VerticalStepFromPoints) {
  const Gradient g = verticalStep();
  std::vector<double> lines;
  EXPECT_EQ(extractLines(lines, STEP_POINTS, g, 0.0), 0u);
  expectVerticalLines(lines, STEP_POINTS, 0.0, -1);
}

TEST(ExtractLines, CountsLinesReversedAgainstTheOrientation) {
  // Orientation pi at (20, 10) while its neighbourhood sum still points along +x.
  Gradient g = verticalStep();
  g.orientation.at<double>(10, 20) = PI;
  std::vector<double> lines;
  EXPECT_EQ(extractLines(lines, STEP_POINTS, g, 1.0), 1u);
  expectVerticalLines(lines, STEP_POINTS, 1.0, 0);

  const std::vector<unsigned int> corrs = {0, 0, 20, 10, 0, 0, 21, 10};
  EXPECT_EQ(extractLines(lines, corrs, g, 1.0), 1u);
  expectVerticalLines(lines, {{20, 10}, {21, 10}}, 1.0, 0);
}

TEST(ExtractLines, RejectsAListThatIsNotAMultipleOfFour) {
  const Gradient g = verticalStep();
  std::vector<double> lines;
  const std::vector<unsigned int> corrs = {0, 0, 20, 10, 0, 0};
  try {
    extractLines(lines, corrs, g, 1.0);
    FAIL() << "no exception";
  } catch (const char* message) {
    EXPECT_STREQ(message, "We didn't get the proper 4*N vector!");
  }
}

TEST(ExtractLines, EmptyListEmptiesTheOutput) {
  const Gradient g = verticalStep();
  std::vector<double> lines = {1, 2, 3};
  EXPECT_EQ(extractLines(lines, std::vector<unsigned int>(), g, 1.0), 0u);
  EXPECT_TRUE(lines.empty());
  lines = {1, 2, 3};
  EXPECT_EQ(extractLines(lines, std::vector<cv::Point>(), g, 1.0), 0u);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace korva
