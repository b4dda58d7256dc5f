#include "geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace korva {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// 100 tan(0.785): the angle term of two perpendicular lines (the 90 degrees quantised down to
// 1.570 rad, halved).
constexpr double PERPENDICULAR = 99.92039901050427;

// Affine arrays (column by column).
const double IDENTITY[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double SHIFT[9] = {1, 0, 0, 0, 1, 0, 5, -3, 1};   // translation by (5, -3)
const double SHEAR[9] = {1, 0, 0, 2, 1, 0, 3, 4, 1};    // [[1 2 3] [0 1 4] [0 0 1]]
const double SCALE2[9] = {2, 0, 0, 0, 2, 0, 0, 0, 1};   // scale 2 about the origin
const double SHIFTX5[9] = {1, 0, 0, 0, 1, 0, 5, 0, 1};  // translation by (5, 0)
const double HALVE_W[9] = {1, 0, 0, 0, 1, 0, 0, 0, 2};  // w' = 2 w

// The square (0, 0) .. (20, 20), centre (10, 10).
const double BOX[8] = {0, 0, 0, 20, 20, 20, 20, 0};

void expectArrayNear(const double* actual, const std::vector<double>& expected, double tol) {
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(actual[i], expected[i], tol);
  }
}

// ------------------------------------------------------------------------------------------------
// Affine transform primitives

TEST(AffinePrimitives, IdentityLeavesInputUnchanged) {
  const double in[6] = {3, -4, 1, 0.5, 7, 2};
  void (*const ops[4])(double*, const double*, const double*, unsigned int) = {
      aMultiply, aTMultiply, aInvMultiply, aTInvMultiply};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    double out[6];
    ops[k](out, IDENTITY, in, 2);
    expectArrayNear(out, {3, -4, 1, 0.5, 7, 2}, 0);
  }
  const unsigned int xs[2] = {3, 10}, ys[2] = {4, 0};
  double ox[2], oy[2];
  projectA(ox, oy, IDENTITY, xs, ys, 2);
  expectArrayNear(ox, {3, 10}, 0);
  expectArrayNear(oy, {4, 0}, 0);
  projectInvA(ox, oy, IDENTITY, xs, ys, 2);
  expectArrayNear(ox, {3, 10}, 0);
  expectArrayNear(oy, {4, 0}, 0);
}

TEST(AffinePrimitives, MultipliesByTheMatrixItsTransposeAndInverses) {
  // Inverse of the shear by hand: [[1 -2 5] [0 1 -4] [0 0 1]].
  struct Case {
    const char* name;
    void (*op)(double*, const double*, const double*, unsigned int);
    const double* A;
    double in[3];
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"shift point", aMultiply, SHIFT, {10, 10, 1}, {15, 7, 1}},
      {"shift point back", aInvMultiply, SHIFT, {15, 7, 1}, {10, 10, 1}},
      {"shift line x = 10 forward", aTInvMultiply, SHIFT, {1, 0, -10}, {1, 0, -15}},
      {"shift line x = 15 back", aTMultiply, SHIFT, {1, 0, -15}, {1, 0, -10}},
      {"shear A x", aMultiply, SHEAR, {1, 1, 1}, {6, 5, 1}},
      {"shear A^T l", aTMultiply, SHEAR, {1, 1, 1}, {1, 3, 8}},
      {"shear A^-1 x", aInvMultiply, SHEAR, {1, 1, 1}, {4, -3, 1}},
      {"shear A^-T l", aTInvMultiply, SHEAR, {1, 1, 1}, {1, -1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double out[3];
    c.op(out, c.A, c.in, 1);
    expectArrayNear(out, c.expected, 1e-12);
  }
  const unsigned int xs[1] = {1}, ys[1] = {1};
  double ox, oy;
  projectA(&ox, &oy, SHEAR, xs, ys, 1);
  EXPECT_DOUBLE_EQ(ox, 6);
  EXPECT_DOUBLE_EQ(oy, 5);
  projectInvA(&ox, &oy, SHEAR, xs, ys, 1);
  EXPECT_DOUBLE_EQ(ox, 4);
  EXPECT_DOUBLE_EQ(oy, -3);
}

TEST(AffinePrimitives, CarriedLinesKeepCarriedPointsOnThem) {
  // Similarity: scale 2, angle 0.3, translation (4, -7).
  const double c = 2 * std::cos(0.3), s = 2 * std::sin(0.3);
  const double A[9] = {c, s, 0, -s, c, 0, 4, -7, 1};
  const double line[3] = {0.6, 0.8, -5};  // through (3, 4)
  const double pt[3] = {3, 4, 1};
  double movedLine[3], movedPt[3], back[3];
  aTInvMultiply(movedLine, A, line, 1);
  aMultiply(movedPt, A, pt, 1);
  EXPECT_NEAR(movedLine[0] * movedPt[0] + movedLine[1] * movedPt[1] + movedLine[2], 0, 1e-12);
  aInvMultiply(back, A, movedPt, 1);
  expectArrayNear(back, {3, 4, 1}, 1e-12);
  aTMultiply(back, A, movedLine, 1);
  expectArrayNear(back, {0.6, 0.8, -5}, 1e-12);
}

TEST(AffinePrimitives, NoItemsWriteNothingAndSingularGivesNonFinite) {
  double out[3] = {7, 7, 7};
  const double in[3] = {1, 2, 1};
  aMultiply(out, SHIFT, in, 0);
  aTMultiply(out, SHIFT, in, 0);
  aInvMultiply(out, SHIFT, in, 0);
  aTInvMultiply(out, SHIFT, in, 0);
  normLines(out, 0);
  normPoints(out, 0);
  expectArrayNear(out, {7, 7, 7}, 0);

  const double zero[9] = {};
  aInvMultiply(out, zero, in, 1);
  EXPECT_FALSE(std::isfinite(out[0]));
  aTInvMultiply(out, zero, in, 1);
  EXPECT_FALSE(std::isfinite(out[0]));
}

TEST(AffinePrimitives, NormalisesLinesAndPoints) {
  double lines[6] = {3, 4, 10, 0, -2, 4};
  normLines(lines, 2);
  expectArrayNear(lines, {0.6, 0.8, 2, 0, -1, 2}, 1e-15);
  double points[6] = {4, 6, 2, -3, 9, -3};
  normPoints(points, 2);
  expectArrayNear(points, {2, 3, 1, 1, -3, 1}, 1e-15);

  double flatLine[3] = {0, 0, 1};
  normLines(flatLine, 1);
  EXPECT_FALSE(std::isfinite(flatLine[2]));
  double farPoint[3] = {1, 1, 0};
  normPoints(farPoint, 1);
  EXPECT_FALSE(std::isfinite(farPoint[0]));
  EXPECT_TRUE(std::isnan(farPoint[2]));
}

TEST(ProjectCorrespondences, RoundsHalvesAwayFromZeroAndClampsIntoTheImage) {
  struct Case {
    double tx, ty;
    unsigned int x, y;
  };
  // The point (10, 20) moved by a translation into a 320 x 240 image.
  const Case cases[] = {
      {-17.4, 0, 0, 20},      // x' = -7.4
      {390, 0, 319, 20},      // x' = 400
      {-9.5, 0, 1, 20},       // x' = 0.5 rounds to 1 and is kept
      {-10.5, 0, 0, 20},      // x' = -0.5 rounds to -1, then 0
      {-9.6, 0, 0, 20},       // x' = 0.4 rounds to 0
      {-8.5, 0, 2, 20},       // x' = 1.5 rounds to 2
      {-7.5, 0, 3, 20},       // x' = 2.5 rounds to 3 (not to even)
      {308.6, 0, 319, 20},    // x' = 318.6 rounds to 319
      {0, 219.5, 10, 239},    // y' = 239.5 rounds to 240, limited to 239
      {0, 1e30, 10, 239},     // far below the image
      {0, -1e30, 10, 0},      // far above
      {NAN_VALUE, 0, 0, 20},  // no prediction at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tx << ", " << c.ty);
    const cv::Mat M = (cv::Mat_<double>(3, 3) << 1, 0, c.tx, 0, 1, c.ty, 0, 0, 1);
    const std::vector<unsigned int> corrs =
        projectCorrespondences(M, {cv::Point(10, 20)}, cv::Size(320, 240));
    EXPECT_EQ(corrs, (std::vector<unsigned int>{10, 20, c.x, c.y}));
  }
}

TEST(ProjectCorrespondences, UsesTheFirstTwoRowsInPointOrder) {
  // A quarter turn plus (100, 0), x' = 100 - y and y' = x: (10, 20) goes to (80, 10) and (3, 4)
  // to (96, 3). The third row is ignored.
  const cv::Mat M = (cv::Mat_<double>(3, 3) << 0, -1, 100, 1, 0, 0, 5, 5, 5);
  const std::vector<unsigned int> corrs =
      projectCorrespondences(M, {cv::Point(10, 20), cv::Point(3, 4)}, cv::Size(320, 240));
  EXPECT_EQ(corrs, (std::vector<unsigned int>{10, 20, 80, 10, 3, 4, 96, 3}));
  EXPECT_TRUE(projectCorrespondences(M, {}, cv::Size(320, 240)).empty());
}

// ------------------------------------------------------------------------------------------------
// Fit error measures

struct LineCase {
  const char* name;
  double L[3];
  double M[3];
  double expected;
};

TEST(LineDistance, MatchesHandComputedValuesAndIsSymmetric) {
  const double c10 = std::cos(10 * PI / 180), s10 = std::sin(10 * PI / 180);
  const double c30 = std::cos(PI / 6), s30 = std::sin(PI / 6);
  const LineCase cases[] = {
      // Parallel lines have no angle term: the offset term alone, the squared difference of the
      // centre's signed distances (10 - 10 and 10 - 13 give 3^2; 10 - 12 gives 2^2).
      {"identical", {0.6, 0.8, -14}, {0.6, 0.8, -14}, 0},
      {"parallel 3 apart", {1, 0, -10}, {1, 0, -13}, 9},
      {"perpendicular through the centre", {1, 0, -10}, {0, 1, -10}, PERPENDICULAR * PERPENDICULAR},
      {"horizontal 2 apart", {0, 1, -10}, {0, 1, -12}, 4},
      {"horizontal, opposite normals", {0, 1, -10}, {0, -1, 12}, 4},
      // Offset term 2 * 6: the centre is 6 from x = 4 on either orientation.
      {"reversed normal", {1, 0, -4}, {-1, 0, 4}, 144},
      {"reversed through the centre", {1, 0, -10}, {-1, 0, 10}, 0},
      // Slope tan(10 deg) = 0.1763 reads atan(0.176) = 0.17422; floor(500 * 0.17422) = 87.
      {"10 degrees through the centre",
       {1, 0, -10},
       {c10, s10, -10 * (c10 + s10)},
       std::pow(100 * std::tan(0.087), 2)},
      // tan(30 deg) = 0.5774 reads atan(0.577) = 0.52334; floor(261.67) = 261, not rounded.
      {"30 degrees through the centre",
       {1, 0, -10},
       {c30, s30, -10 * (c30 + s30)},
       std::pow(100 * std::tan(0.261), 2)},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    double out[2];
    lineDistSq(out, c.L, c.M, 1, BOX);
    lineDistSq(out + 1, c.M, c.L, 1, BOX);
    EXPECT_NEAR(out[0], c.expected, 1e-9);
    EXPECT_DOUBLE_EQ(out[1], out[0]);
  }
}

TEST(LineDistance, DegenerateLineGivesNaN) {
  const double L[3] = {0, 0, 1}, M[3] = {1, 0, -10};
  double out;
  lineDistSq(&out, L, M, 1, BOX);
  EXPECT_TRUE(std::isnan(out));
}

TEST(LineDistance, TransferErrorAddsBothFrames) {
  struct Case {
    const char* name;
    const double* A;
    double L1[3];
    double L2[3];
    double expected;
  };
  const double shift100[9] = {1, 0, 0, 0, 1, 0, 100, 0, 1};
  const Case cases[] = {
      {"identity, identical", IDENTITY, {0.6, 0.8, -14}, {0.6, 0.8, -14}, 0},
      {"identity, 3 apart", IDENTITY, {1, 0, -10}, {1, 0, -13}, 18},  // 3^2 in each frame
      // Frame 1: x = 10 against L2 carried back, x = 5 (25); frame 2: x = 10 against L1 carried,
      // x = 20 (100).
      {"scale 2", SCALE2, {1, 0, -10}, {1, 0, -10}, 125},
      // Perpendicular lines through the box centre in both frames; the frame-2 comparison only
      // passes through the centre once the box is carried to (110, 10).
      {"carried box", shift100, {1, 0, -10}, {0, 1, -10}, 2 * PERPENDICULAR * PERPENDICULAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double out = -1;
    aLineDistSq(&out, c.A, c.L1, c.L2, 1, BOX, nullptr);
    EXPECT_NEAR(out, c.expected, 1e-9);
  }
}

TEST(LineDistance, PlantedSimilarityGivesZero) {
  const double c = 1.2 * std::cos(-0.4), s = 1.2 * std::sin(-0.4);
  const double A[9] = {c, s, 0, -s, c, 0, 30, 12, 1};
  const double L1[9] = {0.6, 0.8, -14, -0.28, 0.96, -3, 1, 0, -7};
  double L2[9];
  aTInvMultiply(L2, A, L1, 3);
  normLines(L2, 3);
  double out[3];
  aLineDistSq(out, A, L1, L2, 3, BOX, nullptr);
  expectArrayNear(out, {0, 0, 0}, 1e-12);
}

TEST(LineDistance, ScratchHoldsCarriedLinesThenFrameTwoDistances) {
  // Under scale 2: x = 10 and y = 4 in both frames.
  const double L1[6] = {1, 0, -10, 0, 1, -4};
  const double L2[6] = {1, 0, -10, 0, 1, -4};
  std::vector<double> scratch(14, 99);  // aLineDistSq's 7n doubles
  double out[2], unscratched[2];
  aLineDistSq(out, SCALE2, L1, L2, 2, BOX, scratch.data());
  aLineDistSq(unscratched, SCALE2, L1, L2, 2, BOX, nullptr);
  // L2 carried back: x = 5, y = 2; L1 carried: x = 20, y = 8; frame-2 distances 10^2 and 4^2.
  // With the frame-1 distances 5^2 and 2^2 the sums are 125 and 20.
  expectArrayNear(scratch.data(), {1, 0, -5, 0, 1, -2, 1, 0, -20, 0, 1, -8, 100, 16}, 1e-12);
  expectArrayNear(out, {125, 20}, 1e-12);
  EXPECT_EQ(out[0], unscratched[0]);
  EXPECT_EQ(out[1], unscratched[1]);
}

TEST(LineDistance, RecordsGiveTheSameDistancesAsLineArrays) {
  const double c = std::cos(0.2), s = std::sin(0.2);
  const double A[9] = {c, s, 0, -s, c, 0, 3, -2, 1};
  const double L1[9] = {0.6, 0.8, -14, -0.28, 0.96, -3, 1, 0, -7};
  const double L2[9] = {0.8, 0.6, -12, 0, 1, -5, -1, 0, 8};
  double expected[3];
  aLineDistSq(expected, A, L1, L2, 3, BOX, nullptr);
  for (unsigned int stride : {13u, 15u}) {
    SCOPED_TRACE(stride);
    std::vector<double> records(4 * stride, 1e6);  // a fourth record that must not be read
    for (unsigned int k = 0; k < 3; ++k) {
      std::copy(L1 + 3 * k, L1 + 3 * k + 3, records.begin() + k * stride);
      std::copy(L2 + 3 * k, L2 + 3 * k + 3, records.begin() + k * stride + 3);
    }
    std::vector<double> scratch(13 * 3);  // aLineDistSqU's 13n doubles
    double out[4] = {0, 0, 0, -5};
    aLineDistSqU(out, A, records.data(), 3, BOX, stride, scratch.data());
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(out[k], expected[k]);
    }
    EXPECT_EQ(out[3], -5);
    expectArrayNear(scratch.data(), std::vector<double>(L1, L1 + 9), 0);
    expectArrayNear(scratch.data() + 9, std::vector<double>(L2, L2 + 9), 0);
    aLineDistSqU(out, A, records.data(), 3, BOX, stride, nullptr);
    EXPECT_EQ(out[2], expected[2]);
  }
}

TEST(LineDistance, NoCorrespondencesWriteNothing) {
  double out = -5;
  aLineDistSq(&out, IDENTITY, nullptr, nullptr, 0, BOX, nullptr);
  aLineDistSqU(&out, IDENTITY, nullptr, 0, BOX, 13, nullptr);
  EXPECT_EQ(out, -5);
}

TEST(LineDistance, RectangleAreaMultipliesTheSidesAtTheMiddleCorner) {
  const point p[3] = {{0, 0}, {3, 0}, {3, 4}};
  EXPECT_DOUBLE_EQ(rectangleArea(p), 12);
  const point tilted[3] = {{1, 1}, {4, 5}, {0, 8}};  // sides 5 and 5
  EXPECT_DOUBLE_EQ(rectangleArea(tilted), 25);
}

TEST(LineDistance, SeparatedTermsAreTruncatedMagnitudes) {
  // Lines 0.1798 rad apart, the second passing 3.7 from the centre: the tangent is interpolated
  // at 500 * 0.1798 = 89.9, 100 tan(0.0899) = 9.01 (the entry below, 100 tan(0.089), is 8.92);
  // the offset term is -3.7. The second pair is parallel, 3.8 apart.
  const double c = std::cos(0.1798), s = std::sin(0.1798);
  const double L[6] = {1, 0, -10, 1, 0, -10};
  const double M[6] = {c, s, -10 * (c + s) - 3.7, 1, 0, -6.2};
  double out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  lineDistSeparated(out, L, M, 2, BOX);
  expectArrayNear(out, {9, -1, 3, -1, 0, -1, 3, -1}, 0);
}

struct FitFixture {
  // Translation by (5, 0): L1 is x = 10 in frame 1, L2 is x = 17 in frame 2; the edgels are
  // (10, 3) and (16, 4). Residuals: L2 back is x = 12 (-2 at X1), L1 forward is x = 15 (+1 at
  // X2), X2 back is (11, 4) (+1 from L1), X1 forward is (15, 3) (-2 from L2).
  double L1[3] = {1, 0, -10};
  double L2[3] = {1, 0, -17};
  double X1[3] = {10, 3, 1};
  double X2[3] = {16, 4, 1};
};

TEST(FitErrors, PointToLineResidualsInBothFrames) {
  struct Case {
    const char* name;
    const double* A;
    double L1[3], L2[3], X1[3], X2[3];
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"shift", SHIFTX5, {1, 0, -10}, {1, 0, -17}, {10, 3, 1}, {16, 4, 1}, {-2, 1, 1, -2}},
      // Carried lines renormalised: A^T L2 = (2, 0, -20), A^-T L1 = (0.5, 0, -10).
      {"scale 2", SCALE2, {1, 0, -10}, {1, 0, -20}, {10, 0, 1}, {23, 0, 1}, {0, 3, 1.5, 0}},
      // Carried points renormalised: A X1 = (10, 0, 2), A^-1 X2 = (7, 0, 0.5).
      {"w scaled", HALVE_W, {1, 0, -10}, {1, 0, -4}, {10, 0, 1}, {7, 0, 1}, {2, 2, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double out[4];
    std::vector<double> scratch(12);
    aError(out, c.A, c.L1, c.L2, c.X1, c.X2, 1, scratch.data());
    expectArrayNear(out, c.expected, 1e-12);
    aError(out, c.A, c.L1, c.L2, c.X1, c.X2, 1, nullptr);
    expectArrayNear(out, c.expected, 1e-12);
  }
}

TEST(FitErrors, RecordsAreReadThroughTheIndexList) {
  const FitFixture f;
  const unsigned int stride = 13;
  // Record 0: the shift fixture; record 1: x = 2 with its edgel, carried exactly (all 0).
  std::vector<double> records(2 * stride, 0);
  const double* parts[4] = {f.L1, f.L2, f.X1, f.X2};
  for (int p = 0; p < 4; ++p) {
    std::copy(parts[p], parts[p] + 3, records.begin() + 3 * p);
  }
  const double still[12] = {1, 0, -2, 1, 0, -7, 2, 0, 1, 7, 0, 1};  // x = 2 moves to x = 7
  std::copy(still, still + 12, records.begin() + stride);

  double out[8];
  aErrorU(out, SHIFTX5, records.data(), nullptr, 2, stride, nullptr);
  expectArrayNear(out, {-2, 1, 1, -2, 0, 0, 0, 0}, 1e-12);
  const unsigned int order[2] = {1, 0};
  std::vector<double> scratch(48);  // aErrorU's 24n doubles
  aErrorU(out, SHIFTX5, records.data(), order, 2, stride, scratch.data());
  expectArrayNear(out, {0, 0, 0, 0, -2, 1, 1, -2}, 1e-12);

  double sq[2];
  std::vector<double> sqScratch(56);  // aErrorSqU's 28n doubles
  aErrorSqU(sq, SHIFTX5, records.data(), order, 2, stride, sqScratch.data());
  expectArrayNear(sq, {0, 10}, 1e-12);  // (-2)^2 + 1^2 + 1^2 + (-2)^2 for the shift record
  aErrorSqU(sq, SHIFTX5, records.data(), nullptr, 1, stride, nullptr);
  EXPECT_NEAR(sq[0], 10, 1e-12);
}

TEST(FitErrors, ObjectiveFunctionsSumTheirResiduals) {
  const FitFixture f;
  std::vector<double> buffer(16);  // 16n doubles
  GeomErrorSimple4DData pointData{f.L1, f.L2, f.X1, f.X2, 1, buffer.data()};
  const double shift[4] = {1, 0, 5, 0};
  EXPECT_NEAR(geomErrorSimple4D(shift, &pointData), 10, 1e-12);  // 4 + 1 + 1 + 4

  // A pair that agrees and one 3 apart: 0 + 18 under the identity; the first pair alone under
  // scale 2 gives 125 (see TransferErrorAddsBothFrames).
  const double L1[6] = {1, 0, -10, 1, 0, -10};
  const double L2[6] = {1, 0, -10, 1, 0, -13};
  std::vector<double> scratch(14), residuals(2);
  GeomErrorData lineData{L1, L2, BOX, 2, scratch.data(), residuals.data()};
  const double identity[4] = {100, 0, 0, 0};  // p0 / 100 = 1
  double f1 = 0;
  EXPECT_NEAR(geomError(identity, &f1, 0, 0, &lineData), 18, 1e-12);
  EXPECT_NEAR(f1, 18, 1e-12);
  EXPECT_NEAR(geomErrorSimple(identity, &lineData), 18, 1e-12);
  lineData.n = 1;
  const double scale2[4] = {200, 0, 0, 0};
  EXPECT_NEAR(geomErrorSimple(scale2, &lineData), 125, 1e-12);
  lineData.n = -3;
  EXPECT_EQ(geomErrorSimple(identity, &lineData), 0);
}

TEST(FitErrors, RefineFitErrorReadsOneBasedClampedPixels) {
  // 3 rows x 4 columns stored column after column, value 10 row + column (1-based).
  double image[12];
  for (int c = 1; c <= 4; ++c) {
    for (int r = 1; r <= 3; ++r) {
      image[(r - 1) + 3 * (c - 1)] = 10 * r + c;
    }
  }
  // (2, 1) reads row 1, column 2; (-3, 0.2) gives column -2 (as unsigned: past the end, so 4)
  // and row 0 (read as 1); (0.2, 10) column 0 (read as 1) and row 10 (limited to 3).
  const double points[6] = {2, 1, -3, 0.2, 0.2, 10};
  RefineFitErrorData data{image, points, 3, 4, 3};
  const double identity[4] = {1, 0, 0, 0};
  EXPECT_DOUBLE_EQ(refineFitError(identity, &data), -(12.0 + 14 + 31) / 3);
  // Shifted right by one, the point (3, 1) comes back to column 2.
  const double shifted[2] = {3, 1};
  RefineFitErrorData one{image, shifted, 3, 4, 1};
  const double shift[4] = {1, 0, 1, 0};
  EXPECT_DOUBLE_EQ(refineFitError(shift, &one), -12);
  one.n = 0;
  const double none = refineFitError(shift, &one);
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(std::signbit(none));
}

// ------------------------------------------------------------------------------------------------
// Tangent lookup tables

TEST(TangentTables, FirstDistanceFillsBothTablesEvenForNoLines) {
  // A fresh process, so that no earlier test has filled the tables.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool emptyBefore = !tanTableSet && !atanTableSet && TAN_TABLE[785] == 0;
        double out = -1;
        aLineDistSq(&out, IDENTITY, nullptr, nullptr, 0, BOX, nullptr);
        // tan(0.785) = 0.99920 and atan(1000) = 1.56980: both tables hold their values.
        const bool filled = tanTableSet && atanTableSet && TAN_TABLE[785] > 0.999 &&
                            ATAN_TABLE[10990] > 1.5697 && out == -1;
        std::exit(emptyBefore && filled ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// atan(10) and atan(100) as the nearest doubles (Python's math.atan gives the same digits): the
// first entries of the table's 0.1 and 10 segments.
constexpr double ATAN_10 = 1.4711276743037347;
constexpr double ATAN_100 = 1.5607966601082315;

TEST(TangentTables, HoldTheListedValues) {
  fillTanTable();
  fillAtanTable();
  EXPECT_EQ(TAN_TABLE[0], 0);
  EXPECT_DOUBLE_EQ(TAN_TABLE[785], std::tan(0.785));
  EXPECT_NEAR(TAN_TABLE[1570], 1255.77, 0.01);  // tan(1.570) = 1255.7656, just below pi/2
  EXPECT_NEAR(TAN_TABLE[1571], -4909.8, 0.1);   // tan(1.571) = -4909.826, just past the pole
  EXPECT_EQ(ATAN_TABLE[0], 0);
  EXPECT_DOUBLE_EQ(ATAN_TABLE[9999], std::atan(9.999));
  EXPECT_EQ(ATAN_TABLE[10000], ATAN_10);
  EXPECT_DOUBLE_EQ(ATAN_TABLE[10001], std::atan(10.1));
  EXPECT_DOUBLE_EQ(ATAN_TABLE[10899], std::atan(99.9));
  EXPECT_EQ(ATAN_TABLE[10900], ATAN_100);
  EXPECT_DOUBLE_EQ(ATAN_TABLE[10901], std::atan(110.0));
  EXPECT_DOUBLE_EQ(ATAN_TABLE[10990], std::atan(1000.0));
}

TEST(TangentTables, ArctangentLookupQuantisesDownWithinEachSegment) {
  fillAtanTable();
  const double HALF_PI = 1.5707963267948966;
  struct Case {
    double x;
    double expected;
  };
  const Case cases[] = {
      {0, 0},
      {0.0015, std::atan(0.001)},
      {1, std::atan(1.0)},
      {9.9999, std::atan(9.999)},
      {10, ATAN_10},
      {10.05, ATAN_10},
      {99.99, std::atan(99.9)},
      {100, ATAN_100},
      {155, std::atan(150.0)},
      {999.9, std::atan(990.0)},
      {std::nextafter(1000.0, 0.0), std::atan(1000.0)},
      {1000, HALF_PI},
      {1e6, HALF_PI},
      {INF, HALF_PI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_DOUBLE_EQ(lutATanS(c.x), c.expected);
    EXPECT_EQ(lutATanS(-c.x), -lutATanS(c.x));
    EXPECT_EQ(lutATan(c.x), lutATanS(c.x));
  }
  EXPECT_EQ(lutATanS(1000), HALF_PI);
  EXPECT_EQ(lutATanS(-INF), -HALF_PI);
  EXPECT_TRUE(std::isnan(lutATanS(NAN_VALUE)));
}

TEST(TangentTables, InterpolatedArctangentIsContinuousAndInRange) {
  fillAtanTable();
  EXPECT_NEAR(lutInterpATanS(10.05), (std::atan(10.0) + std::atan(10.1)) / 2, 1e-12);
  // Linear interpolation over a step h is off by at most h^2 / 8 max |atan''|: with h = 0.001 near
  // 0.5 that is 8e-8.
  EXPECT_NEAR(lutInterpATanS(0.5), std::atan(0.5), 1e-7);
  EXPECT_NEAR(lutInterpATanS(-55.55), -std::atan(55.55), 1e-5);
  EXPECT_NEAR(lutInterpATanS(std::nextafter(10.0, 0.0)), ATAN_10, 1e-12);
  EXPECT_NEAR(lutInterpATanS(std::nextafter(1000.0, 0.0)), std::atan(1000.0), 1e-12);
  EXPECT_EQ(lutInterpATanS(2000), 1.5707963267948966);
  EXPECT_TRUE(std::isnan(lutInterpATanS(NAN_VALUE)));
  EXPECT_EQ(lutInterpATan(3.3333), lutInterpATanS(3.3333));
}

TEST(TangentTables, TangentLookupReducesTheAngle) {
  fillTanTable();
  EXPECT_EQ(lutTan(0), 0);
  EXPECT_EQ(lutTan(PI), 0);
  EXPECT_EQ(lutTan(-0.5), -TAN_TABLE[500]);
  EXPECT_EQ(lutTan(0.5005 + 2 * PI), TAN_TABLE[500]);        // reduced by pi twice, floor(500.5)
  EXPECT_DOUBLE_EQ(lutInterpTan(0.0005), TAN_TABLE[1] / 2);  // halfway from tan(0) = 0
  // Interpolation error at most 0.001^2 / 8 max |tan''| = 1.3e-6 near 1.
  EXPECT_NEAR(lutInterpTan(-1.0), -std::tan(1.0), 1e-5);
  for (double x : {INF, -INF, NAN_VALUE, 1e300}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(std::isnan(lutTan(x)));
    EXPECT_TRUE(std::isnan(lutInterpTan(x)));
  }
  EXPECT_EQ(lutTanSimple(0.5), TAN_TABLE[500]);
  EXPECT_EQ(lutTanSimple(-0.0005), 0);  // truncates to entry 0
  EXPECT_TRUE(std::isnan(lutTanSimple(2.0)));
  EXPECT_TRUE(std::isnan(lutTanSimple(-0.5)));
}

TEST(TangentTables, PolynomialsMatchTheLibraryInTheirRanges) {
  for (double x = 0; x <= PI / 4; x += 0.01) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(fastTan1(x), std::tan(x), 1e-6);
  }
  for (double x = -1; x <= 1; x += 0.01) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(fastInvTan1(x), std::atan(x), 1e-6);
  }
}

// ------------------------------------------------------------------------------------------------
// Point quality field

const char* const NON_CONTINUOUS = "Can't get the data from a non-continuous matrix!";

cv::Mat similarity(double angle, double tx, double ty) {
  return (cv::Mat_<double>(3, 3) << std::cos(angle), -std::sin(angle), tx, std::sin(angle),
          std::cos(angle), ty, 0, 0, 1);
}

Evidence uniformEvidence(int rows, int cols, double proximity, double orientation) {
  return {cv::Mat(rows, cols, CV_64F, cv::Scalar(proximity)),
          cv::Mat(rows, cols, CV_64F, cv::Scalar(orientation))};
}

// Field of 6 rows x 8 columns with value 10 row + column.
cv::Mat linearField() {
  cv::Mat field(6, 8, CV_64F);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 8; ++j) {
      field.at<double>(i, j) = 10 * i + j;
    }
  }
  return field;
}

TEST(PointQuality, CarriesAndFadesTheField) {
  struct Case {
    const char* name;
    double tx, ty;
    int minRow, minCol;  // the first row and column that receive a carried value
    double dy, dx;       // the carried value is read at (row - dy, column - dx)
  };
  // The last row and column of the field always get 0 (the read position must lie strictly
  // inside); a shift moves the zero border to the side the field came from.
  const Case cases[] = {
      {"identity", 0, 0, 0, 0, 0, 0},
      {"one column right", 1, 0, 0, 1, 0, 1},
      {"fractional (0.5, 0.25)", 0.5, 0.25, 1, 1, 0.25, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat field = linearField();
    updatePtQualityWrapper(field, {}, {}, similarity(0, c.tx, c.ty), 0.9,
                           uniformEvidence(6, 8, 1, 0));
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 8; ++j) {
        SCOPED_TRACE(::testing::Message() << i << ", " << j);
        const bool carried = i >= c.minRow && j >= c.minCol && i - c.dy < 5 && j - c.dx < 7;
        // Bilinear sampling of the linear field is exact.
        const double expected = carried ? 0.9 * (10 * (i - c.dy) + (j - c.dx)) : 0;
        EXPECT_NEAR(field.at<double>(i, j), expected, 1e-12);
      }
    }
  }
}

TEST(PointQuality, ReinforcesByProximityAndAgreementOfOrientation) {
  struct Case {
    const char* name;
    unsigned int x1, y1;
    double line[3];
    double proximity;
    double expected;  // at the landing pixel
  };
  // Under the identity the stored pixel (x1, y1) is taken as the one-based position (row y1,
  // column x1), which is pixel (x1 - 1, y1 - 1).
  // Old value 2 everywhere: carried 1.8 inside, 0 on the last row and column; the reinforcement
  // is (0.5 cos(normal - orientation) + 0.5) proximity + 0.9 * 2, the orientation being pi/2.
  const Case cases[] = {
      {"agreeing normal", 3, 2, {0, 1, -3}, 1, 1 + 1.8},
      {"agreeing, three pixels from the edge", 3, 2, {0, 1, -3}, 0.25, 0.25 + 1.8},
      {"perpendicular normal", 3, 2, {1, 0, -4}, 1, 0.5 + 1.8},
      {"reversed normal adds only the faded value", 3, 2, {0, -1, 3}, 1, 1.8},
      {"last row and column", 8, 6, {0, 1, -7}, 1, 1 + 1.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat field(6, 8, CV_64F, cv::Scalar(2));
    updatePtQualityWrapper(field, {c.x1, c.y1, 0, 0}, std::vector<double>(c.line, c.line + 3),
                           similarity(0, 0, 0), 0.9, uniformEvidence(6, 8, c.proximity, PI / 2));
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 8; ++j) {
        const bool landing = i == static_cast<int>(c.y1) - 1 && j == static_cast<int>(c.x1) - 1;
        const double carried = (i < 5 && j < 7) ? 1.8 : 0;
        EXPECT_NEAR(field.at<double>(i, j), landing ? c.expected : carried, 1e-12)
            << i << ", " << j;
      }
    }
  }
}

TEST(PointQuality, TurnsTheNormalByTheMotionsRotation) {
  // A rotation by 0.3 rad: the edge orientation 0.3 agrees with the normal (1, 0) only once the
  // normal is turned. (5, 4) lands at (3.59, 5.30), that is column 4 and row 5 of the one-based
  // layout, pixel (3, 4).
  cv::Mat field(12, 12, CV_64F, cv::Scalar(0));
  updatePtQualityWrapper(field, {5, 4, 0, 0}, {1, 0, -6}, similarity(0.3, 0, 0), 0.9,
                         uniformEvidence(12, 12, 1, 0.3));
  EXPECT_DOUBLE_EQ(field.at<double>(4, 3), 1.0);
  EXPECT_EQ(cv::countNonZero(field), 1);
}

TEST(PointQuality, OldValueOutsideTheFieldReadsAsZero) {
  struct Case {
    const char* name;
    double tx, ty;
    unsigned int x1, y1;
    int row, col;  // landing pixel
    double expected;
  };
  // Old value 5 everywhere; each landing pixel's carried value is 0 (read from outside), so the
  // result is 1 (full agreement) plus 0.9 times the old value at (row y1, column x1), one-based.
  const Case cases[] = {
      {"pixel row 0", 0, 2, 3, 0, 1, 2, 1},
      {"pixel column 0", 2, 0, 0, 3, 2, 1, 1},
      {"past the last column", -3, 0, 9, 2, 1, 5, 1},
      {"the last column is inside", -3, 0, 8, 2, 1, 4, 1 + 4.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat field(6, 8, CV_64F, cv::Scalar(5));
    updatePtQualityWrapper(field, {c.x1, c.y1, 0, 0}, {0, 1, -1}, similarity(0, c.tx, c.ty), 0.9,
                           uniformEvidence(6, 8, 1, PI / 2));
    EXPECT_DOUBLE_EQ(field.at<double>(c.row, c.col), c.expected);
  }
}

TEST(PointQuality, SkipsCorrespondencesLandingOutside) {
  cv::Mat field(6, 8, CV_64F, cv::Scalar(5));
  updatePtQualityWrapper(field, {3, 2, 0, 0, 7, 5, 0, 0}, {0, 1, -1, 0, 1, -1},
                         similarity(0, 100, 0), 0.9, uniformEvidence(6, 8, 1, PI / 2));
  EXPECT_EQ(cv::countNonZero(field), 0);
}

TEST(PointQuality, WritesIntoTheFieldsOwnBuffer) {
  cv::Mat field(6, 8, CV_64F, cv::Scalar(1));
  const cv::Mat shared = field;
  updatePtQualityWrapper(field, {}, {}, similarity(0, 0, 0), 0.5, uniformEvidence(6, 8, 1, 0));
  EXPECT_EQ(field.data, shared.data);
  EXPECT_DOUBLE_EQ(shared.at<double>(0, 0), 0.5);
}

TEST(PointQuality, RefusesNonContinuousMatrices) {
  const cv::Mat big(10, 12, CV_64F, cv::Scalar(1));
  const cv::Mat region = big(cv::Rect(1, 1, 8, 6));
  const cv::Mat bigA = cv::Mat::eye(4, 4, CV_64F);
  const Evidence evidence = uniformEvidence(6, 8, 1, 0);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    cv::Mat field = k == 0 ? region : cv::Mat(6, 8, CV_64F, cv::Scalar(1));
    const cv::Mat A = k == 1 ? bigA(cv::Rect(0, 0, 3, 3)) : similarity(0, 0, 0);
    Evidence e = evidence;
    if (k == 2) e.proximity = region;
    if (k == 3) e.nearestOrientation = region;
    try {
      updatePtQualityWrapper(field, {}, {}, A, 0.9, e);
      ADD_FAILURE() << "no exception";
    } catch (const char* message) {
      EXPECT_STREQ(message, NON_CONTINUOUS);
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Line extraction

Gradient gradientFrom(const cv::Mat& dx, const cv::Mat& dy) {
  Gradient g;
  g.dx = dx;
  g.dy = dy;
  cv::magnitude(dx, dy, g.magnitude);
  g.orientation = cv::Mat(dx.size(), CV_64F);
  for (int r = 0; r < dx.rows; ++r) {
    for (int c = 0; c < dx.cols; ++c) {
      g.orientation.at<double>(r, c) = std::atan2(dy.at<double>(r, c), dx.at<double>(r, c));
    }
  }
  return g;
}

TEST(GetLines, VerticalStepGivesLinesTowardsTheBrightSide) {
  // Dark columns 0-5, bright 6-11, 8 rows: central differences of 0.5 in columns 5 and 6.
  cv::Mat dx(8, 12, CV_64F, cv::Scalar(0));
  dx.col(5).setTo(0.5);
  dx.col(6).setTo(0.5);
  Gradient g = gradientFrom(dx, cv::Mat(8, 12, CV_64F, cv::Scalar(0)));
  // Orientations that disagree with the neighbourhood sum by 180 and 108 degrees reverse the
  // line; 72 degrees does not.
  g.orientation.at<double>(2, 5) = PI;
  g.orientation.at<double>(5, 6) = 0.6 * PI;
  g.orientation.at<double>(6, 5) = -0.4 * PI;

  const unsigned int positions[10] = {5, 3, 6, 4, 5, 2, 6, 5, 5, 6};
  double lines[15];
  EXPECT_EQ(getLines(lines, positions, g, 5, 1.0), 2u);
  expectArrayNear(lines, {1, 0, -6, 1, 0, -7, -1, 0, 6, -1, 0, 7, 1, 0, -6}, 1e-15);
}

TEST(GetLines, ClipsTheNeighbourhoodAtTheBorder) {
  // dx = 1 and dy = column + row over 12 x 8; sums by hand over the clipped neighbourhood.
  cv::Mat dx(8, 12, CV_64F, cv::Scalar(1)), dy(8, 12, CV_64F);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 12; ++c) {
      dy.at<double>(r, c) = r + c;
    }
  }
  const Gradient g = gradientFrom(dx, dy);
  struct Case {
    const char* name;
    unsigned int x, y;
    double sx, sy;
  };
  const Case cases[] = {
      {"top-left corner, 2 x 2", 0, 0, 4, 4}, {"left column, 2 x 3", 0, 3, 6, 21},
      {"top row, 3 x 2", 5, 0, 6, 33},        {"bottom-right corner, 2 x 2", 11, 7, 4, 68},
      {"inside, 3 x 3", 4, 4, 9, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned int position[2] = {c.x, c.y};
    double line[3];
    EXPECT_EQ(getLines(line, position, g, 1, 1.0), 0u);
    const double norm = std::hypot(c.sx, c.sy);
    expectArrayNear(line, {c.sx / norm, c.sy / norm, -(c.sx * (c.x + 1) + c.sy * (c.y + 1)) / norm},
                    1e-12);
  }
}

TEST(GetLines, FlatPatchAndOutsidePositionGiveUncountedNaNLines) {
  // dx = 1 except on the 3 x 3 patch around (4, 4); just outside the image the clipped
  // neighbourhood alone would still give a line.
  cv::Mat dx(8, 12, CV_64F, cv::Scalar(1));
  dx(cv::Rect(3, 3, 3, 3)).setTo(0);
  const Gradient g = gradientFrom(dx, cv::Mat(8, 12, CV_64F, cv::Scalar(0)));
  const unsigned int positions[6] = {4, 4, 12, 0, 0, 8};
  double lines[9];
  EXPECT_EQ(getLines(lines, positions, g, 3, 1.0), 0u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(std::isnan(lines[i])) << i;
  }
}

// ------------------------------------------------------------------------------------------------
// Finite-difference gradient

constexpr double SENTINEL = -99;

struct GradientBuffers {
  explicit GradientBuffers(size_t size)
      : dx(size, SENTINEL),
        dy(size, SENTINEL),
        orientation(size, SENTINEL),
        magnitude(size, SENTINEL) {}
  GradientD view() { return {dx.data(), dy.data(), orientation.data(), magnitude.data()}; }
  std::vector<double> dx, dy, orientation, magnitude;
};

// F(r, c) = c^2 + 10 r^2 over 5 rows and 4 columns, stored column after column. Its differences
// depend on the column (dx) or the row (dy) only; by hand, one-sided at the ends:
const double QUAD_DX[4] = {1, 2, 4, 5};          // 1 - 0, (4 - 0) / 2, (9 - 1) / 2, 9 - 4
const double QUAD_DY[5] = {10, 20, 40, 60, 70};  // 10 - 0, 40 / 2, 80 / 2, 120 / 2, 160 - 90
std::vector<double> quadratic() {
  std::vector<double> F(20);
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 5; ++r) {
      F[r + 5 * c] = c * c + 10 * r * r;
    }
  }
  return F;
}

TEST(GetGradient, TwoByTwoUsesOneSidedDifferences) {
  // F(0,0) = 1, F(1,0) = 3, F(0,1) = 2, F(1,1) = 7. One-sided: dx = F(r,1) - F(r,0) is 1 and 4
  // on the two rows, dy = F(1,c) - F(0,c) is 2 and 5 on the two columns.
  const double F[4] = {1, 3, 2, 7};
  GradientBuffers b(4);
  unsigned int region[4] = {1, 1, 2, 2};
  getGradient(b.view(), F, 2, 2, region);
  expectArrayNear(b.dx.data(), {1, 4, 1, 4}, 0);
  expectArrayNear(b.dy.data(), {2, 2, 5, 5}, 0);
  expectArrayNear(b.orientation.data(),
                  {std::atan2(2, 1), std::atan2(2, 4), std::atan2(5, 1), std::atan2(5, 4)}, 1e-15);
  expectArrayNear(b.magnitude.data(),
                  {std::sqrt(5.0), std::sqrt(20.0), std::sqrt(26.0), std::sqrt(41.0)}, 1e-15);
}

TEST(GetGradient, RampAndQuadraticOverTheWholeMatrix) {
  std::vector<double> ramp(20);
  for (int i = 0; i < 20; ++i) {
    ramp[i] = i / 5;  // the column index
  }
  GradientBuffers b(20);
  unsigned int whole[4] = {1, 1, 4, 5};
  getGradient(b.view(), ramp.data(), 5, 4, whole);
  expectArrayNear(b.dx.data(), std::vector<double>(20, 1), 0);
  expectArrayNear(b.dy.data(), std::vector<double>(20, 0), 0);
  expectArrayNear(b.orientation.data(), std::vector<double>(20, 0), 0);
  expectArrayNear(b.magnitude.data(), std::vector<double>(20, 1), 0);

  const std::vector<double> F = quadratic();
  GradientBuffers q(20);
  getGradient(q.view(), F.data(), 5, 4, whole);
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 5; ++r) {
      SCOPED_TRACE(::testing::Message() << r << ", " << c);
      const int i = r + 5 * c;
      EXPECT_EQ(q.dx[i], QUAD_DX[c]);
      EXPECT_EQ(q.dy[i], QUAD_DY[r]);
      EXPECT_DOUBLE_EQ(q.orientation[i], std::atan2(QUAD_DY[r], QUAD_DX[c]));
      EXPECT_DOUBLE_EQ(q.magnitude[i], std::hypot(QUAD_DX[c], QUAD_DY[r]));
    }
  }
}

TEST(GetGradient, RegionLimitsTheWork) {
  struct Case {
    const char* name;
    unsigned int region[4];
    std::vector<int> differences;  // elements r + 5 c whose dx and dy are written
    std::vector<int> directions;   // elements whose orientation and magnitude are written
  };
  const Case cases[] = {
      // Rows 1-2, columns 1-2 (0-based): interior only.
      {"inside", {2, 2, 3, 3}, {6, 7, 11, 12}, {6, 7, 11, 12}},
      // Touching the first column: its rule runs along the whole column (rows 1-3), while the
      // directions stay within rows 1-2, columns 0-1.
      {"first column", {1, 2, 2, 3}, {1, 2, 3, 6, 7}, {1, 2, 6, 7}},
      // A region past the matrix is clipped to it.
      {"beyond", {1, 1, 9, 9}, {}, {}},
  };
  const std::vector<double> F = quadratic();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GradientBuffers b(20);
    unsigned int region[4] = {c.region[0], c.region[1], c.region[2], c.region[3]};
    getGradient(b.view(), F.data(), 5, 4, region);
    const bool whole = c.differences.empty();
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      const bool differenced =
          whole || std::find(c.differences.begin(), c.differences.end(), i) != c.differences.end();
      const bool directed =
          whole || std::find(c.directions.begin(), c.directions.end(), i) != c.directions.end();
      EXPECT_EQ(b.dx[i], differenced ? QUAD_DX[i / 5] : SENTINEL);
      EXPECT_EQ(b.dy[i], differenced ? QUAD_DY[i % 5] : SENTINEL);
      EXPECT_DOUBLE_EQ(b.magnitude[i],
                       directed ? std::hypot(QUAD_DX[i / 5], QUAD_DY[i % 5]) : SENTINEL);
    }
  }
}

TEST(GetGradient, SingleRowOrColumnWritesNothing) {
  const double F[3] = {1, 2, 3};
  GradientBuffers b(3);
  unsigned int region[4] = {1, 1, 3, 1};
  getGradient(b.view(), F, 1, 3, region);
  expectArrayNear(b.dx.data(), {SENTINEL, SENTINEL, SENTINEL}, 0);
  expectArrayNear(b.magnitude.data(), {SENTINEL, SENTINEL, SENTINEL}, 0);
}

// ------------------------------------------------------------------------------------------------
// Refinement cost

TEST(WeightsF, AveragesTheWeightsAtTheCarriedBackPixels) {
  // 6 rows x 8 columns, weight 10 row + column + 1.
  cv::Mat weights(6, 8, CV_64F);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) {
      weights.at<double>(r, c) = 10 * r + c + 1;
    }
  }
  struct Case {
    const char* name;
    double x[4];
    double p, q;
    int row, col;  // the pixel read
  };
  const Case cases[] = {
      {"identity rounds halves up", {1, 0, 0, 0}, 1.4, 2.6, 3, 1},
      {"identity, 0.49 rounds down", {1, 0, 0, 0}, 0.5, 0.49, 0, 1},
      {"translation by 5", {1, 0, 5, 0}, 10, 3, 3, 5},
      {"quarter turn back: (-2, 3) from (3, 2)", {0, 1, 0, 0}, -2, 3, 2, 3},
      {"u = -0.9 reads column 0", {1, 0, 0, 0}, -0.9, 1, 1, 0},
      {"u = -1.5 wraps to the last column", {1, 0, 0, 0}, -1.5, 1, 1, 7},
      {"v = 100 is limited to the last row", {1, 0, 0, 0}, 2, 100, 5, 2},
      {"v = -1.5 wraps to the last row", {1, 0, 0, 0}, 2, -1.5, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat points = (cv::Mat_<double>(2, 1) << c.p, c.q);
    const WeightsF cost(weights, points);
    EXPECT_DOUBLE_EQ(cost.calc(c.x), -weights.at<double>(c.row, c.col));
  }
  const cv::Mat two = (cv::Mat_<double>(2, 2) << 1.4, 0.5, 2.6, 0.49);
  const WeightsF cost(weights, two);
  EXPECT_EQ(cost.getDims(), 4);
  const double identity[4] = {1, 0, 0, 0};
  // The two cases "identity rounds halves up" (row 3, column 1: 32) and "0.49 rounds down"
  // (row 0, column 1: 2) together.
  EXPECT_DOUBLE_EQ(cost.calc(identity), -(32.0 + 2) / 2);
  const cv::Mat none(2, 0, CV_64F);
  EXPECT_TRUE(std::isnan(WeightsF(weights, none).calc(identity)));
}

}  // namespace
}  // namespace korva
