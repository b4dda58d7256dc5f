#pragma once

#include <cstdint>

#include "cvutils.h"

namespace korva {

// A polygon vertex in pixel coordinates. A polygon is an array of points with a vertex count,
// implicitly closed.
struct point {
  double x;
  double y;
};

// A bounding box: smallest and largest x and y.
struct box {
  point low;
  point high;
};

// A vertex on the integer grid.
struct ipoint {
  int64_t x;
  int64_t y;
};

// An integer interval.
struct rng {
  int64_t low;
  int64_t high;
};

// A grid vertex, the x and y extent of the edge from it to the next vertex, and a counter of
// boundary crossings.
struct vertex {
  ipoint pos;
  rng xSpan;
  rng ySpan;
  int16_t crossings;
};

// Signed area of the intersection of the simple polygons a (na vertices) and b (nb vertices),
// exact up to a grid of 1/62 500 000 of their common bounding box: positive when both run in the
// same direction, negative when they run in opposite directions. Fewer than 3 vertices in either
// polygon, disjoint polygons and a common bounding box of zero width or height give 0; a
// non-finite vertex gives NaN. The arrays are only read.
double intersectionArea(int na, const point* a, int nb, const point* b);

// The same for the quadrilaterals formed by the two boxes' corners in their stored order; two
// boxes in the BBox corner order give a non-negative area.
double intersectionArea(const BBox& a, const BBox& b);

}  // namespace korva
