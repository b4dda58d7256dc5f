#include "measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korva {

namespace {

// A convex polygon on the stack: a triangle clipped by the three sides of another triangle keeps
// at most 3 + 3 points.
constexpr unsigned int convexCapacity = 8;

struct Convex {
  double x[convexCapacity];
  double y[convexCapacity];
  unsigned int n = 0;
};

// Positive when (px, py) lies left of the directed line from (ax, ay) to (bx, by) in a y-up frame.
double side(double ax, double ay, double bx, double by, double px, double py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// Keeps the part of `in` on the non-negative side of the line from (ax, ay) to (bx, by).
void clipConvex(Convex& out, const Convex& in, double ax, double ay, double bx, double by) {
  out.n = 0;
  for (unsigned int i = 0; i < in.n; ++i) {
    const unsigned int j = (i + 1) % in.n;
    const double si = side(ax, ay, bx, by, in.x[i], in.y[i]);
    const double sj = side(ax, ay, bx, by, in.x[j], in.y[j]);
    if (si >= 0) {
      out.x[out.n] = in.x[i];
      out.y[out.n] = in.y[i];
      ++out.n;
    }
    if ((si >= 0) != (sj >= 0)) {
      const double t = si / (si - sj);
      out.x[out.n] = in.x[i] + t * (in.x[j] - in.x[i]);
      out.y[out.n] = in.y[i] + t * (in.y[j] - in.y[i]);
      ++out.n;
    }
  }
}

double convexArea(const Convex& c) {
  double twice = 0;
  for (unsigned int i = 0; i < c.n; ++i) {
    const unsigned int j = (i + 1) % c.n;
    twice += c.x[i] * c.y[j] - c.x[j] * c.y[i];
  }
  return 0.5 * twice;
}

// A triangle with positive orientation; returns the sign of the original orientation (0 when
// degenerate).
double orientedTriangle(Convex& t, double x0, double y0, double x1, double y1, double x2,
                        double y2) {
  const double s = side(x0, y0, x1, y1, x2, y2);
  if (!(s > 0) && !(s < 0)) return 0;
  t.n = 3;
  t.x[0] = x0;
  t.y[0] = y0;
  if (s > 0) {
    t.x[1] = x1, t.y[1] = y1, t.x[2] = x2, t.y[2] = y2;
    return 1;
  }
  t.x[1] = x2, t.y[1] = y2, t.x[2] = x1, t.y[2] = y1;
  return -1;
}

// Area shared by two positively oriented triangles.
double triangleIntersection(const Convex& a, const Convex& b) {
  Convex current = a;
  Convex next;
  for (unsigned int k = 0; k < 3 && current.n > 0; ++k) {
    const unsigned int l = (k + 1) % 3;
    clipConvex(next, current, b.x[k], b.y[k], b.x[l], b.y[l]);
    current = next;
  }
  return current.n < 3 ? 0 : convexArea(current);
}

// Sutherland-Hodgman step against one axis-aligned side: keeps the points whose coordinate `axis`
// (0 for x, 1 for y) is >= limit when `keepAbove`, <= limit otherwise.
std::vector<double> clipAxis(const std::vector<double>& in, unsigned int axis, double limit,
                             bool keepAbove) {
  std::vector<double> out;
  const size_t n = in.size() / 2;
  out.reserve(in.size() + 4);
  const auto inside = [&](size_t i) {
    return keepAbove ? in[2 * i + axis] >= limit : in[2 * i + axis] <= limit;
  };
  for (size_t i = 0; i < n; ++i) {
    const size_t j = (i + 1) % n;
    if (inside(i)) {
      out.push_back(in[2 * i]);
      out.push_back(in[2 * i + 1]);
    }
    if (inside(i) != inside(j)) {
      const double t = (limit - in[2 * i + axis]) / (in[2 * j + axis] - in[2 * i + axis]);
      const double x = in[2 * i] + t * (in[2 * j] - in[2 * i]);
      const double y = in[2 * i + 1] + t * (in[2 * j + 1] - in[2 * i + 1]);
      out.push_back(axis == 0 ? limit : x);
      out.push_back(axis == 1 ? limit : y);
    }
  }
  return out;
}

}  // namespace

double signedArea(const double* xy, unsigned int n) {
  if (n < 3) return 0;
  double twice = 0;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned int j = (i + 1) % n;
    twice += xy[2 * i] * xy[2 * j + 1] - xy[2 * j] * xy[2 * i + 1];
  }
  return 0.5 * twice;
}

bool isValidRegion(const double* xy, unsigned int n) {
  if (n < 3) return false;
  for (unsigned int i = 0; i < 2 * n; ++i) {
    if (!std::isfinite(xy[i])) return false;
  }
  return std::fabs(signedArea(xy, n)) > 0;
}

double intersectionArea(const double* a, unsigned int na, const double* b, unsigned int nb) {
  if (na < 3 || nb < 3) return 0;
  // A common origin near both polygons keeps the fan triangles small.
  const double ox = a[0];
  const double oy = a[1];
  double sum = 0;
  Convex ta;
  Convex tb;
  for (unsigned int i = 0; i < na; ++i) {
    const unsigned int i1 = (i + 1) % na;
    const double sa =
        orientedTriangle(ta, ox, oy, a[2 * i], a[2 * i + 1], a[2 * i1], a[2 * i1 + 1]);
    if (sa == 0) continue;
    for (unsigned int j = 0; j < nb; ++j) {
      const unsigned int j1 = (j + 1) % nb;
      const double sb =
          orientedTriangle(tb, ox, oy, b[2 * j], b[2 * j + 1], b[2 * j1], b[2 * j1 + 1]);
      if (sb == 0) continue;
      sum += sa * sb * triangleIntersection(ta, tb);
    }
  }
  return std::fabs(sum);
}

std::vector<double> clipToImage(const double* xy, unsigned int n, double width, double height) {
  std::vector<double> polygon(xy, xy + 2 * n);
  polygon = clipAxis(polygon, 0, 0, true);
  polygon = clipAxis(polygon, 0, width, false);
  polygon = clipAxis(polygon, 1, 0, true);
  polygon = clipAxis(polygon, 1, height, false);
  return polygon;
}

double regionOverlap(const double* a, unsigned int na, const double* b, unsigned int nb,
                     double width, double height) {
  if (!isValidRegion(a, na) || !isValidRegion(b, nb)) return 0;
  std::vector<double> ca(a, a + 2 * na);
  std::vector<double> cb(b, b + 2 * nb);
  if (width > 0 && height > 0) {
    ca = clipToImage(a, na, width, height);
    cb = clipToImage(b, nb, width, height);
  }
  const unsigned int ma = static_cast<unsigned int>(ca.size() / 2);
  const unsigned int mb = static_cast<unsigned int>(cb.size() / 2);
  const double areaA = std::fabs(signedArea(ca.data(), ma));
  const double areaB = std::fabs(signedArea(cb.data(), mb));
  double shared = intersectionArea(ca.data(), ma, cb.data(), mb);
  if (shared <= overlapTolerance * std::min(areaA, areaB)) shared = 0;
  const double united = areaA + areaB - shared;
  if (!(united > 0)) return 0;
  // The shared area comes from another sum than the two areas: identical regions may give a ratio
  // a rounding error above 1.
  return std::min(1.0, shared / united);
}

namespace {

// A region on the integer raster: its rounded vertices and their bounds (all 0 for a special
// region, which has no vertices).
struct RasterRegion {
  std::vector<long> x;
  std::vector<long> y;
  long left = 0, top = 0, right = 0, bottom = 0;
};

RasterRegion rasterRegion(const double* xy, unsigned int n) {
  RasterRegion r;
  if (n < 3) return r;
  for (unsigned int i = 0; i < 2 * n; ++i) {
    // Far outside any image; also keeps the conversion to long defined.
    if (!std::isfinite(xy[i]) || std::fabs(xy[i]) > 1e9) return r;
  }
  for (unsigned int i = 0; i < n; ++i) {
    r.x.push_back(static_cast<long>(std::nearbyint(xy[2 * i])));
    r.y.push_back(static_cast<long>(std::nearbyint(xy[2 * i + 1])));
  }
  r.left = *std::min_element(r.x.begin(), r.x.end());
  r.right = *std::max_element(r.x.begin(), r.x.end());
  r.top = *std::min_element(r.y.begin(), r.y.end());
  r.bottom = *std::max_element(r.y.begin(), r.y.end());
  return r;
}

// Sets mask[row * width + column] for the pixels the region covers inside the raster box whose
// top-left pixel is (left, top): the scan-line fill described at rasterOverlap.
void rasterize(std::vector<unsigned char>& mask, const RasterRegion& r, long left, long top,
               long width, long height) {
  const size_t n = r.x.size();
  std::vector<long> nodes;
  nodes.reserve(n);
  for (long p = 0; p < height; ++p) {
    nodes.clear();
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
      const double xi = static_cast<double>(r.x[i] - left), yi = static_cast<double>(r.y[i] - top);
      const double xj = static_cast<double>(r.x[j] - left), yj = static_cast<double>(r.y[j] - top);
      const double row = static_cast<double>(p);
      if (row < std::min(yi, yj) || row > std::max(yi, yj)) continue;
      const double x = yi == yj ? xi : xi + (row - yi) * (xj - xi) / (yj - yi);
      nodes.push_back(static_cast<long>(x));  // truncated toward zero
    }
    std::sort(nodes.begin(), nodes.end());
    for (size_t i = 0; i + 1 < nodes.size();) {
      if (nodes[i] >= width) break;
      // A vertex on the row gives the same crossing twice; the first is dropped unless the pair
      // is the last one.
      if (nodes[i] == nodes[i + 1] && i + 2 < nodes.size()) {
        ++i;
        continue;
      }
      if (nodes[i + 1] >= 0) {
        const long from = std::max(nodes[i], 0L);
        const long to = std::min(nodes[i + 1], width - 1);
        for (long c = from; c <= to; ++c) mask[static_cast<size_t>(p * width + c)] = 1;
      }
      i += 2;
    }
  }
}

}  // namespace

double rasterOverlap(const double* a, unsigned int na, const double* b, unsigned int nb, int width,
                     int height) {
  const RasterRegion ra = rasterRegion(a, na);
  const RasterRegion rb = rasterRegion(b, nb);
  long left = std::min(ra.left, rb.left), right = std::max(ra.right, rb.right);
  long top = std::min(ra.top, rb.top), bottom = std::max(ra.bottom, rb.bottom);
  if (right <= left || bottom <= top) return 1;
  if (width > 0 && height > 0) {
    left = std::max(left, 0L);
    top = std::max(top, 0L);
    right = std::min(right, static_cast<long>(width) - 1);
    bottom = std::min(bottom, static_cast<long>(height) - 1);
    if (right <= left || bottom <= top) return 0;
  }
  const long w = right - left + 1, h = bottom - top + 1;
  std::vector<unsigned char> maskA(static_cast<size_t>(w * h), 0);
  std::vector<unsigned char> maskB(maskA.size(), 0);
  if (!ra.x.empty()) rasterize(maskA, ra, left, top, w, h);
  if (!rb.x.empty()) rasterize(maskB, rb, left, top, w, h);
  size_t shared = 0, united = 0;
  for (size_t i = 0; i < maskA.size(); ++i) {
    shared += maskA[i] & maskB[i];
    united += maskA[i] | maskB[i];
  }
  return united == 0 ? 0 : static_cast<double>(shared) / static_cast<double>(united);
}

void regionCentre(double* centre, const double* xy, unsigned int n) {
  if (n == 0) {
    centre[0] = centre[1] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  double minX = xy[0], maxX = xy[0], minY = xy[1], maxY = xy[1];
  for (unsigned int i = 1; i < n; ++i) {
    minX = std::min(minX, xy[2 * i]);
    maxX = std::max(maxX, xy[2 * i]);
    minY = std::min(minY, xy[2 * i + 1]);
    maxY = std::max(maxY, xy[2 * i + 1]);
  }
  centre[0] = 0.5 * (minX + maxX);
  centre[1] = 0.5 * (minY + maxY);
}

double centreError(const double* a, unsigned int na, const double* b, unsigned int nb) {
  double ca[2];
  double cb[2];
  regionCentre(ca, a, na);
  regionCentre(cb, b, nb);
  return std::hypot(ca[0] - cb[0], ca[1] - cb[1]);
}

void successCurve(double* success, const double* overlaps, unsigned int n) {
  for (unsigned int t = 0; t < successThresholds; ++t) {
    const double threshold = static_cast<double>(t) / (successThresholds - 1);
    unsigned int above = 0;
    for (unsigned int i = 0; i < n; ++i) above += overlaps[i] > threshold ? 1 : 0;
    success[t] = n == 0 ? 0 : static_cast<double>(above) / n;
  }
}

double successArea(const double* success) {
  double sum = 0;
  for (unsigned int t = 0; t < successThresholds; ++t) sum += success[t];
  return sum / successThresholds;
}

double precisionAt(const double* errors, unsigned int n, double pixels) {
  if (n == 0) return 0;
  unsigned int hits = 0;
  for (unsigned int i = 0; i < n; ++i) hits += errors[i] <= pixels ? 1 : 0;
  return static_cast<double>(hits) / n;
}

}  // namespace korva
