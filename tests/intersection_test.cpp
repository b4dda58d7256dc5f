#include "intersection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace korva {
namespace {

using Polygon = std::vector<point>;

// An axis-aligned square in the BBox corner order (top-left, bottom-left, bottom-right, top-right:
// counter-clockwise as seen in the image).
Polygon square(double x0, double y0, double side) {
  return {{x0, y0}, {x0, y0 + side}, {x0 + side, y0 + side}, {x0 + side, y0}};
}

Polygon reversed(Polygon p) {
  std::reverse(p.begin(), p.end());
  return p;
}

double area(const Polygon& a, const Polygon& b) {
  return intersectionArea(static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                          b.data());
}

// The grid resolution is 8 / 5e8 of the common bounding box; a relative 1e-6 covers it.
double tolerance(double expected) { return 1e-6 * std::max(1.0, std::fabs(expected)); }

struct AreaCase {
  const char* name;
  Polygon a;
  Polygon b;
  double area;  // by hand
};

const AreaCase CASES[] = {
    {"identical squares", square(0, 0, 10), square(0, 0, 10), 100},
    {"half-overlapping squares", square(0, 0, 10), square(5, 5, 10), 25},
    {"one of them reversed", square(0, 0, 10), reversed(square(5, 5, 10)), -25},
    {"small square inside", square(0, 0, 20), square(5, 5, 5), 25},
    {"small square around", square(5, 5, 5), square(0, 0, 20), 25},
    {"triangle on the square", {{0, 0}, {0, 10}, {10, 0}}, square(0, 0, 10), 50},
    {"disjoint squares", square(0, 0, 1), square(5, 5, 1), 0},
    {"squares sharing a side", square(0, 0, 10), square(10, 0, 10), 0},
    // Top, left, bottom, right: the same turning sense as the squares.
    {"diamond inside the square", {{5, 0}, {0, 5}, {5, 10}, {10, 5}}, square(0, 0, 10), 50},
    {"diamond across a corner", {{10, 5}, {5, 10}, {10, 15}, {15, 10}}, square(0, 0, 10), 12.5},
    // L-shape: the square minus its top-right quarter; against the right half of the square only
    // the bottom-right quarter remains.
    {"non-convex L on the right half",
     {{0, 0}, {0, 10}, {10, 10}, {10, 5}, {5, 5}, {5, 0}},
     {{5, 0}, {5, 10}, {15, 10}, {15, 0}},
     25},
    // House: apex (5, 0) over the rectangle y 4..10 (area 20 + 60); below y = 6 only 10 x 4 is
    // left.
    {"odd vertex count", {{5, 0}, {0, 4}, {0, 10}, {10, 10}, {10, 4}}, square(0, 6, 10), 40},
    // A tracked box running off the right edge of a 640 x 480 image: 39 x 100 inside.
    {"box leaving the image",
     {{0, 0}, {0, 479}, {639, 479}, {639, 0}},
     {{600, 100}, {600, 200}, {700, 200}, {700, 100}},
     3900},
};

TEST(Intersection, MatchesHandComputedAreas) {
  for (const AreaCase& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(area(c.a, c.b), c.area, tolerance(c.area));
  }
}

TEST(Intersection, DoesNotDependOnStartingVertexOrArgumentOrder) {
  for (const AreaCase& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(area(c.b, c.a), c.area, tolerance(c.area));
    for (size_t shift = 1; shift < c.a.size(); ++shift) {
      SCOPED_TRACE(shift);
      Polygon a = c.a;
      std::rotate(a.begin(), a.begin() + shift, a.end());
      EXPECT_NEAR(area(a, c.b), c.area, tolerance(c.area));
    }
  }
}

TEST(Intersection, DegenerateInputGivesZeroOrNaN) {
  const Polygon sq = square(0, 0, 10);
  // Exactly 0, not merely small: nothing is put on the grid.
  EXPECT_EQ(area({{0, 0}, {5, 5}}, sq), 0);
  EXPECT_EQ(area(sq, {{0, 0}, {5, 5}}), 0);
  EXPECT_EQ(area(square(0, 0, 1), square(5, 5, 1)), 0);
  // All vertices on the line x = 3: no width to map onto the grid, and no area.
  EXPECT_EQ(area({{3, 0}, {3, 4}, {3, 9}}, {{3, 1}, {3, 2}, {3, 7}}), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(area({{0, 0}, {0, nan}, {10, 10}, {10, 0}}, sq)));
  EXPECT_TRUE(std::isnan(area(sq, {{0, 0}, {0, 10}, {inf, 10}, {10, 0}})));
}

BBox boxFrom(const Polygon& p) {
  BBox b;
  for (int i = 0; i < 4; ++i) b.corners[i] = {p[i].x, p[i].y};
  return b;
}

TEST(Intersection, BoxesIntersectAndOverlap) {
  const BBox a = boxFrom(square(0, 0, 10));
  const BBox b = boxFrom(square(5, 0, 10));  // shares the right half of a: 50
  EXPECT_NEAR(intersectionArea(a, b), 50, tolerance(50));
  EXPECT_NEAR(a.overlap(b), 50.0 / 150, 1e-6);
  EXPECT_NEAR(b.overlap(a), 50.0 / 150, 1e-6);
  EXPECT_NEAR(a.overlap(a), 1, 1e-6);
  EXPECT_EQ(a.overlap(boxFrom(square(30, 30, 10))), 0);

  // A 20 x 10 rectangle and the 10 x 10 square at its left end: 100 / (200 + 100 - 100).
  const BBox wide = boxFrom({{0, 0}, {0, 10}, {20, 10}, {20, 0}});
  EXPECT_NEAR(wide.overlap(a), 0.5, 1e-6);
}

}  // namespace
}  // namespace korva
