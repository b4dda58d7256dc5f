#include "measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace korva {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

unsigned int points(const std::vector<double>& p) {
  return static_cast<unsigned int>(p.size() / 2);
}

std::vector<double> box(double x0, double y0, double x1, double y1) {
  return {x0, y0, x1, y0, x1, y1, x0, y1};
}

std::vector<double> reversed(const std::vector<double>& p) {
  std::vector<double> r;
  for (size_t i = p.size(); i >= 2; i -= 2) {
    r.push_back(p[i - 2]);
    r.push_back(p[i - 1]);
  }
  return r;
}

// The rectangle w x h centred on (cx, cy), turned by `angle` radians.
std::vector<double> turnedBox(double cx, double cy, double w, double h, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  std::vector<double> p;
  for (const auto& [x, y] :
       {std::pair{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}}) {
    p.push_back(cx + c * x - s * y);
    p.push_back(cy + s * x + c * y);
  }
  return p;
}

// An L made of the square [0, 2]^2 without its corner [1, 2] x [1, 2]: area 3, not convex.
const std::vector<double> L_SHAPE = {0, 0, 2, 0, 2, 1, 1, 1, 1, 2, 0, 2};

struct AreaCase {
  const char* name;
  std::vector<double> a;
  std::vector<double> b;
  double area;  // hand-computed
};

TEST(Measures, IntersectionAreaMatchesHandComputedAreas) {
  const AreaCase CASES[] = {
      {"identical squares", box(0, 0, 4, 4), box(0, 0, 4, 4), 16},
      {"disjoint", box(0, 0, 1, 1), box(5, 5, 6, 6), 0},
      {"sharing an edge only", box(0, 0, 1, 1), box(1, 0, 2, 1), 0},
      {"half shifted", box(0, 0, 2, 2), box(1, 0, 3, 2), 2},
      {"one inside the other", box(0, 0, 10, 10), box(2, 3, 5, 7), 12},
      // The diamond through the midpoints of the square's sides: half the square.
      {"diamond in square", box(0, 0, 2, 2), {1, 0, 2, 1, 1, 2, 0, 1}, 2},
      // The part left of x = 2 is the triangle (1, 1), (2, 0.5), (2, 1.5).
      {"triangle through a side", box(0, 0, 2, 2), {1, 1, 3, 0, 3, 2}, 0.5},
      {"L with square on its arm", L_SHAPE, box(1, 0, 2, 2), 1},
      {"L with square in its notch", L_SHAPE, box(1, 1, 2, 2), 0},
      {"two Ls", L_SHAPE, {1, 0, 3, 0, 3, 2, 2, 2, 2, 1, 1, 1}, 1},  // the L mirrored, shifted
      {"one point short", {0, 0, 1, 1}, box(0, 0, 1, 1), 0},
  };
  for (const AreaCase& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(intersectionArea(c.a.data(), points(c.a), c.b.data(), points(c.b)), c.area, 1e-12);
    // Neither the order of the polygons nor their rotational sense matters.
    EXPECT_NEAR(intersectionArea(c.b.data(), points(c.b), c.a.data(), points(c.a)), c.area, 1e-12);
    const std::vector<double> ra = reversed(c.a);
    EXPECT_NEAR(intersectionArea(ra.data(), points(ra), c.b.data(), points(c.b)), c.area, 1e-12);
  }
}

TEST(Measures, SignedAreaFollowsTheRotationalSense) {
  const std::vector<double> square = box(0, 0, 2, 3);  // clockwise on screen
  EXPECT_DOUBLE_EQ(signedArea(square.data(), 4), 6);
  const std::vector<double> back = reversed(square);
  EXPECT_DOUBLE_EQ(signedArea(back.data(), 4), -6);
  EXPECT_DOUBLE_EQ(signedArea(L_SHAPE.data(), 6), 3);
}

struct ClipCase {
  const char* name;
  std::vector<double> polygon;
  double area;  // of the part inside the 100 x 50 image, by hand
};

TEST(Measures, ClippingKeepsThePartInsideTheImage) {
  const ClipCase CASES[] = {
      {"inside", box(10, 10, 20, 20), 100},
      {"over the left side", box(-10, 10, 10, 20), 100},
      {"over a corner", box(90, 40, 110, 60), 100},
      {"covering the image", box(-5, -5, 200, 200), 5000},
      {"outside", box(200, 0, 210, 10), 0},
      // A diamond centred on the top side: the lower half stays, 2 * 10 * 10 / 2.
      {"diamond over the top", {50, -10, 60, 0, 50, 10, 40, 0}, 100},
      // [-10, 10] x [0, 10] with [-10, 0] x [10, 20] on top: only [0, 10] x [0, 10] is inside.
      {"non-convex over the left side", {-10, 0, 10, 0, 10, 10, 0, 10, 0, 20, -10, 20}, 100},
  };
  for (const ClipCase& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::vector<double> clipped = clipToImage(c.polygon.data(), points(c.polygon), 100, 50);
    EXPECT_NEAR(std::fabs(signedArea(clipped.data(), points(clipped))), c.area, 1e-9);
    for (size_t i = 0; i < clipped.size(); i += 2) {
      EXPECT_GE(clipped[i], 0);
      EXPECT_LE(clipped[i], 100);
      EXPECT_GE(clipped[i + 1], 0);
      EXPECT_LE(clipped[i + 1], 50);
    }
  }
}

struct OverlapCase {
  const char* name;
  std::vector<double> a;
  std::vector<double> b;
  double overlap;  // hand-computed, in a 100 x 50 image
};

TEST(Measures, OverlapIsIntersectionOverUnionWithinTheImage) {
  const OverlapCase CASES[] = {
      {"identical", box(10, 10, 20, 20), box(10, 10, 20, 20), 1},
      {"half shifted", box(0, 0, 2, 2), box(1, 0, 3, 2), 2.0 / 6},
      {"diamond in square", box(0, 0, 2, 2), {1, 0, 2, 1, 1, 2, 0, 1}, 0.5},
      {"disjoint", box(0, 0, 1, 1), box(5, 5, 6, 6), 0},
      // The truth reaches 10 px beyond the left side; only its visible part is compared.
      {"truth partly outside", box(-10, 0, 10, 10), box(0, 0, 10, 10), 1},
      // Unclipped this would be 100 / (200 + 300 - 100); clipped, 100 / (200 + 100 - 100).
      {"answer partly outside", box(80, 0, 100, 10), box(90, 0, 120, 10), 0.5},
      // Beyond the right side the answer has no area left.
      {"answer beyond the side", box(80, 0, 100, 10), box(100, 0, 120, 10), 0},
      {"answer over the bottom", box(0, 40, 10, 60), box(0, 30, 10, 50), 1.0 / 2},
      {"answer outside", box(0, 0, 10, 10), box(0, 60, 10, 70), 0},
      {"both outside", box(200, 0, 210, 10), box(200, 0, 210, 10), 0},
      {"empty answer", box(0, 0, 10, 10), {}, 0},
      {"degenerate answer", box(0, 0, 10, 10), {0, 0, 5, 5, 10, 10}, 0},
      {"NaN answer", box(0, 0, 10, 10), {nan, 0, 1, 0, 1, 1, 0, 1}, 0},
      {"L with square on its arm", L_SHAPE, box(1, 0, 2, 2), 1.0 / 4},
  };
  for (const OverlapCase& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(regionOverlap(c.a.data(), points(c.a), c.b.data(), points(c.b), 100, 50), c.overlap,
                1e-12);
  }
}

// Pairs whose triangle fans leave a rounding residue of 1e-16 to 1e-11 without the tolerance.
TEST(Measures, RegionsThatDoNotShareAreaOverlapExactlyZero) {
  const double a = 0.3;
  const OverlapCase CASES[] = {
      {"square and turned bar", box(17, 10, 36, 29), turnedBox(110, 70, 40, 12, 0.1), 0},
      {"turned bar and square", turnedBox(130, 70, 40, 12, 1.8), box(17, 10, 36, 29), 0},
      {"turned boxes far apart on their axis", turnedBox(250, 180, 120, 40, a),
       turnedBox(250 + 300 * std::cos(a), 180 + 300 * std::sin(a), 120, 40, a), 0},
      // Long thin bars, parallel and one pixel apart.
      {"thin turned bars", turnedBox(466.4, 200.7, 300, 2, 16.61),
       turnedBox(466.4 + 3 * std::cos(16.61 + M_PI / 2), 200.7 + 3 * std::sin(16.61 + M_PI / 2),
                 300, 2, 16.61),
       0},
      {"sharing a side", box(10, 10, 20, 20), box(20, 10, 30, 20), 0},
      {"sharing a corner", box(10, 10, 20, 20), box(20, 20, 30, 30), 0},
      {"nearly touching", box(10, 10, 20, 20), box(20 + 1e-9, 10, 30, 20), 0},
      {"nested", box(10, 10, 40, 40), box(20, 20, 30, 30), 100.0 / 900},
      {"a sliver shared", box(10, 10, 20, 20), box(19.99, 10, 30, 20), 0.1 / 200},
  };
  for (const OverlapCase& c : CASES) {
    SCOPED_TRACE(c.name);
    const double o = regionOverlap(c.a.data(), points(c.a), c.b.data(), points(c.b), 1000, 1000);
    if (c.overlap == 0) {
      EXPECT_EQ(o, 0.0);
    } else {
      EXPECT_NEAR(o, c.overlap, 1e-9);
    }
  }
}

// Worked values of the VOT toolkit's raster overlap; rectangles x, y, w, h as TraX turns them into
// polygons: columns x .. x + w - 1, rows y .. y + h - 1.
TEST(Measures, RasterOverlapCountsPixelsAsTheToolkit) {
  const auto rect = [](double x, double y, double w, double h) {
    return box(x, y, x + w - 1, y + h - 1);
  };
  struct RasterCase {
    const char* name;
    std::vector<double> a;
    std::vector<double> b;
    int width, height;  // 0: unbounded
    double overlap;
  };
  const RasterCase CASES[] = {
      // The polygon covers 108 x 88 pixels, the rectangle 107 x 87.
      {"polygon and rectangle", box(70, 51, 177, 138), rect(70, 51, 107, 87), 320, 240,
       9309.0 / 9504},
      {"polygon and its rectangle", box(70, 51, 177, 138), rect(70, 51, 108, 88), 320, 240, 1},
      // Pixels outside the image count in neither the intersection nor the union.
      {"bounded", rect(80, 10, 20, 20), rect(80, 10, 40, 20), 100, 100, 1},
      {"unbounded", rect(80, 10, 20, 20), rect(80, 10, 40, 20), 0, 0, 0.5},
      // Rows 0 to 4 of the triangle hold 5, 4, 3, 2 and 1 pixels: 15 of the square's 25.
      {"triangle in its square", {0, 0, 4, 0, 0, 4}, box(0, 0, 4, 4), 100, 100, 15.0 / 25},
      // Vertices round half to even: 0.5 to 0 and 4.5 to 4.
      {"rounded vertices", box(0.5, 0.5, 4.5, 4.5), box(0, 0, 4, 4), 100, 100, 1},
      {"disjoint", rect(10, 10, 20, 20), rect(30, 10, 20, 20), 100, 100, 0},
      {"sharing a column", box(10, 10, 20, 20), box(20, 10, 30, 20), 100, 100, 11.0 / 231},
      // The toolkit's box test: a union of bounds one pixel wide compares as 1, even disjoint.
      {"one-pixel column", rect(5, 0, 1, 3), rect(5, 10, 1, 3), 100, 100, 1},
      {"special and shape", {}, rect(10, 10, 5, 5), 100, 100, 0},
      {"two special", {}, {nan, 0, 1, 0, 1, 1}, 100, 100, 1},
      {"outside the image", rect(200, 200, 10, 10), rect(205, 200, 10, 10), 100, 100, 0},
  };
  for (const RasterCase& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(rasterOverlap(c.a.data(), points(c.a), c.b.data(), points(c.b), c.width, c.height),
                c.overlap, 1e-12);
  }
}

TEST(Measures, OverlapWithoutImageBoundsIsNotClipped) {
  const std::vector<double> a = box(-10, 0, 10, 10);
  const std::vector<double> b = box(0, 0, 10, 10);
  EXPECT_DOUBLE_EQ(regionOverlap(a.data(), 4, b.data(), 4, 0, 0), 0.5);
}

TEST(Measures, CentreErrorUsesTheCentresOfTheBounds) {
  const std::vector<double> a = box(0, 0, 10, 20);              // centre (5, 10)
  const std::vector<double> b = {8, 10, 12, 14, 8, 18, 4, 14};  // centre (8, 14)
  EXPECT_DOUBLE_EQ(centreError(a.data(), 4, b.data(), 4), 5);   // a 3-4-5 triangle
  double centre[2];
  regionCentre(centre, nullptr, 0);
  EXPECT_TRUE(std::isnan(centre[0]) && std::isnan(centre[1]));
}

TEST(Measures, SuccessCurveCountsOverlapsAboveEachThreshold) {
  const double overlaps[] = {0, 0.1, 0.5, 0.55, 1};
  double success[successThresholds];
  successCurve(success, overlaps, 5);
  EXPECT_DOUBLE_EQ(success[0], 4.0 / 5);   // above 0: all but the first
  EXPECT_DOUBLE_EQ(success[2], 3.0 / 5);   // above 0.1: 0.5, 0.55 and 1
  EXPECT_DOUBLE_EQ(success[10], 2.0 / 5);  // above 0.5: 0.55 and 1, not 0.5 itself
  EXPECT_DOUBLE_EQ(success[11], 1.0 / 5);  // above 0.55
  EXPECT_DOUBLE_EQ(success[20], 0);        // nothing exceeds 1
  // Area: thresholds 0, 0.05 see 4; 0.1 to 0.45 (8 of them) see 3; 0.5 sees 2; 0.55 to 0.95
  // (9) see 1; 1 sees 0: (2 * 4 + 8 * 3 + 2 + 9) / 5 / 21.
  EXPECT_NEAR(successArea(success), (2 * 4 + 8 * 3 + 2 + 9) / 5.0 / 21, 1e-15);
  successCurve(success, overlaps, 0);
  EXPECT_DOUBLE_EQ(successArea(success), 0);
}

TEST(Measures, PrecisionCountsErrorsWithinThePixelBound) {
  const double errors[] = {0, 19.9, 20, 20.1, nan};
  EXPECT_DOUBLE_EQ(precisionAt(errors, 5, precisionPixels), 3.0 / 5);
  EXPECT_DOUBLE_EQ(precisionAt(errors, 0, precisionPixels), 0);
}

TEST(Measures, ValidRegionsNeedThreeFinitePointsAndAnArea) {
  const std::vector<double> good = box(0, 0, 1, 1);
  const std::vector<double> empty = box(0, 0, 0, 0);  // OTB's "no target"
  const std::vector<double> infinite = {0, 0, INFINITY, 0, 1, 1};
  EXPECT_TRUE(isValidRegion(good.data(), 4));
  EXPECT_FALSE(isValidRegion(empty.data(), 4));
  EXPECT_FALSE(isValidRegion(infinite.data(), 3));
  EXPECT_FALSE(isValidRegion(good.data(), 2));
}

}  // namespace
}  // namespace korva
