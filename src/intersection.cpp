#include "intersection.h"

#include <cmath>
#include <limits>

#include "smallBuffer.h"

namespace korva {

namespace {

// Both polygons are mapped onto gridSize units per axis of their common bounding box, centred on
// 0 so that products of two coordinates stay far inside 64 bits.
constexpr double gridSize = 500000000.0;
constexpr double gridOffset = 250000000.0;
// The low 3 bits of every grid coordinate carry tags that keep the two polygons' vertices off
// each other's edges and vertex lines.
constexpr int64_t tagMask = 7;

void bd(double& X, double y) { X = X < y ? X : y; }
void bu(double& X, double y) { X = X < y ? y : X; }

// Grows B by the n points of x.
void range(box& B, const point* x, int n) {
  for (int c = n - 1; c >= 0; --c) {
    bd(B.low.x, x[c].x);
    bu(B.high.x, x[c].x);
    bd(B.low.y, x[c].y);
    bu(B.high.y, x[c].y);
  }
}

// Maps the n points of x onto the grid in v (n + 1 slots, the last a copy of the first) and
// fills the edge extents. tag is 0 for one polygon and 2 for the other; the alternating lowest x
// bit (with the y nudge for odd n) keeps consecutive vertices of one polygon off a common x.
void fit(const point* x, int n, vertex* v, int64_t tag, double sx, double sy, const box& B) {
  for (int c = n - 1; c >= 0; --c) {
    const int64_t gx = static_cast<int64_t>((x[c].x - B.low.x) * sx - gridOffset);
    const int64_t gy = static_cast<int64_t>((x[c].y - B.low.y) * sy - gridOffset);
    v[c].pos.x = (gx & ~tagMask) | tag | (c & 1);
    v[c].pos.y = (gy & ~tagMask) | tag;
  }
  v[0].pos.y += n & 1;
  v[n] = v[0];
  for (int c = n - 1; c >= 0; --c) {
    const ipoint& p = v[c].pos;
    const ipoint& q = v[c + 1].pos;
    v[c].xSpan = p.x < q.x ? rng{p.x, q.x} : rng{q.x, p.x};
    v[c].ySpan = p.y < q.y ? rng{p.y, q.y} : rng{q.y, p.y};
    v[c].crossings = 0;
  }
}

// Twice the signed area of the grid triangle p, q, r.
int64_t area(const ipoint& p, const ipoint& q, const ipoint& r) {
  return q.x * r.y - q.y * r.x + p.x * (q.y - r.y) + p.y * (r.x - q.x);
}

bool ovl(const rng& p, const rng& q) { return p.low < q.high && q.low < p.high; }

// Adds w times the signed area of the trapezoid between f -> t and the x axis.
void cntrib(int64_t& s, const ipoint& f, const ipoint& t, int64_t w) {
  s += (w * (t.x - f.x) * (t.y + f.y)) / 2;
}

// Edge a -> b properly crosses edge c -> d; a1 .. a4 are the triangle areas that located it.
void int_cross(int64_t& s, vertex& a, const vertex& b, vertex& c, const vertex& d, double a1,
               double a2, double a3, double a4) {
  const double r1 = a1 / (a1 + a2);
  const double r2 = a3 / (a3 + a4);
  const ipoint P{static_cast<int64_t>(r1 * (b.pos.x - a.pos.x) + a.pos.x),
                 static_cast<int64_t>(r1 * (b.pos.y - a.pos.y) + a.pos.y)};
  cntrib(s, P, b.pos, 1);
  const ipoint Q{static_cast<int64_t>(r2 * (d.pos.x - c.pos.x) + c.pos.x),
                 static_cast<int64_t>(r2 * (d.pos.y - c.pos.y) + c.pos.y)};
  cntrib(s, d.pos, Q, 1);
  ++a.crossings;
  --c.crossings;
}

// Adds the edges of P (nP vertices) that lie inside Q (nQ vertices), each weighted by its
// winding number: that of P's first vertex, changed by the crossings met along P.
void inness(int64_t& s, const vertex* P, int nP, const vertex* Q, int nQ) {
  int64_t w = 0;
  const ipoint& p = P[0].pos;
  for (int c = nQ - 1; c >= 0; --c) {
    if (Q[c].xSpan.low < p.x && p.x < Q[c].xSpan.high) {
      const bool g = area(p, Q[c].pos, Q[c + 1].pos) > 0;
      if (g == (Q[c].pos.x < Q[c + 1].pos.x)) w += g ? -1 : 1;
    }
  }
  for (int j = 0; j < nP; ++j) {
    if (w != 0) cntrib(s, P[j].pos, P[j + 1].pos, w);
    w += P[j].crossings;
  }
}

bool allFinite(const point* x, int n) {
  for (int c = 0; c < n; ++c) {
    if (!std::isfinite(x[c].x) || !std::isfinite(x[c].y)) return false;
  }
  return true;
}

}  // namespace

double intersectionArea(int na, const point* a, int nb, const point* b) {
  if (na < 3 || nb < 3) return 0;
  // Non-finite vertices cannot be put on the grid: the area is not-a-number.
  if (!allFinite(a, na) || !allFinite(b, nb)) return std::numeric_limits<double>::quiet_NaN();

  box B{{1.7976931348623157e308, 1.7976931348623157e308},
        {-1.7976931348623157e308, -1.7976931348623157e308}};
  range(B, a, na);
  range(B, b, nb);
  const double sx = gridSize / (B.high.x - B.low.x);
  const double sy = gridSize / (B.high.y - B.low.y);
  // A bounding box of (next to) zero width or height holds no area; one whose span overflows a
  // double cannot be put on the grid.
  if (std::isinf(sx) || std::isinf(sy)) return 0;
  if (sx == 0 || sy == 0) return std::numeric_limits<double>::quiet_NaN();

  // Quadrilaterals, all the tracker intersects, fit the stack buffer; bigger polygons allocate.
  SmallBuffer<vertex, 16> vertices(static_cast<size_t>(na) + nb + 2);
  vertex* va = vertices.data();
  vertex* vb = va + na + 1;
  fit(a, na, va, 0, sx, sy, B);
  fit(b, nb, vb, 2, sx, sy, B);

  int64_t s = 0;
  for (int j = 0; j < na; ++j) {
    for (int k = 0; k < nb; ++k) {
      if (!ovl(va[j].xSpan, vb[k].xSpan) || !ovl(va[j].ySpan, vb[k].ySpan)) continue;
      const int64_t a1 = -area(va[j].pos, vb[k].pos, vb[k + 1].pos);
      const int64_t a2 = area(va[j + 1].pos, vb[k].pos, vb[k + 1].pos);
      if ((a1 < 0) != (a2 < 0)) continue;
      const int64_t a3 = area(vb[k].pos, va[j].pos, va[j + 1].pos);
      const int64_t a4 = -area(vb[k + 1].pos, va[j].pos, va[j + 1].pos);
      if ((a3 < 0) != (a4 < 0)) continue;
      if (a1 < 0) {
        int_cross(s, va[j], va[j + 1], vb[k], vb[k + 1], static_cast<double>(a1),
                  static_cast<double>(a2), static_cast<double>(a3), static_cast<double>(a4));
      } else {
        int_cross(s, vb[k], vb[k + 1], va[j], va[j + 1], static_cast<double>(a3),
                  static_cast<double>(a4), static_cast<double>(a1), static_cast<double>(a2));
      }
    }
  }
  inness(s, va, na, vb, nb);
  inness(s, vb, nb, va, na);
  return static_cast<double>(s) / (sx * sy);
}

double intersectionArea(const BBox& a, const BBox& b) {
  point pa[4];
  point pb[4];
  for (int i = 0; i < 4; ++i) {
    pa[i] = {a.corners[i].x, a.corners[i].y};
    pb[i] = {b.corners[i].x, b.corners[i].y};
  }
  return intersectionArea(4, pa, 4, pb);
}

double BBox::overlap(const BBox& other) const {
  const double I = intersectionArea(*this, other);
  const double areaThis = cv::norm(corners[0] - corners[1]) * cv::norm(corners[1] - corners[2]);
  const double areaOther =
      cv::norm(other.corners[0] - other.corners[1]) * cv::norm(other.corners[1] - other.corners[2]);
  return I / (areaThis + areaOther - I);
}

}  // namespace korva
