#pragma once

// Measures for scoring a tracker against ground truth: polygon areas, clipping to the image,
// overlap (intersection over union) as the VOT toolkit bounds it, centre error, the success curve
// and its area. Polygons are arrays of 2n doubles x0, y0, x1, y1, ... in pixel coordinates (x to
// the right, y downwards); either rotational order is accepted everywhere. Nothing here allocates
// except clipToImage, which returns a new polygon.

#include <vector>

namespace korva {

// Thresholds of the success curve: 0, 0.05, ..., 1 (as OTB plots it).
constexpr unsigned int successThresholds = 21;
// Centre error, in pixels, at which the precision is read (as OTB reports it).
constexpr double precisionPixels = 20;

// Shoelace area of the polygon xy[0..2n-1]: positive when the points run clockwise on screen
// (counter-clockwise with y upwards), negative otherwise. Fewer than 3 points give 0. A
// self-intersecting polygon gives the sum of its lobes weighted by their winding numbers.
double signedArea(const double* xy, unsigned int n);

// Whether the polygon xy[0..2n-1] can be scored: at least 3 points, every value finite and a
// non-zero area. Empty or absent ground truth (OTB's 0,0,0,0, VOT's NaN lines) is not valid.
bool isValidRegion(const double* xy, unsigned int n);

// Area of the intersection of the polygons a[0..2na-1] and b[0..2nb-1], exact for simple polygons,
// convex or not. Both are split into triangle fans from a common origin and the signed triangle
// pairs are intersected (Sutherland-Hodgman on triangles), which integrates the product of the two
// winding numbers; for simple polygons that is the shared area whatever the orientations. A
// self-intersecting polygon counts each lobe by its winding number. Fewer than 3 points give 0.
double intersectionArea(const double* a, unsigned int na, const double* b, unsigned int nb);

// The part of the polygon xy[0..2n-1] inside the rectangle [0, width] x [0, height], by
// Sutherland-Hodgman clipping against the four sides. The result is x, y pairs again (possibly
// with degenerate edges along the sides for a non-convex input, which add no area); a polygon
// wholly outside gives an empty vector.
std::vector<double> clipToImage(const double* xy, unsigned int n, double width, double height);

// Geometric intersection over union of the polygons a and b after both are clipped to the image
// [0, width] x [0, height] (a width or height that is not positive switches the clipping off).
// Regions that are not valid, or that lie wholly outside the image, give 0; so does an empty
// union. Regions that do not touch give exactly 0 (see overlapTolerance).
double regionOverlap(const double* a, unsigned int na, const double* b, unsigned int nb,
                     double width, double height);

// A shared area at most this fraction of the smaller region's area is taken as none: the triangle
// fans of intersectionArea leave a rounding residue (up to about 1e-14 of the fan triangles'
// areas) for regions that do not touch, and a supervised failure is an overlap of exactly 0.
constexpr double overlapTolerance = 1e-9;

// The VOT toolkit's overlap: intersection over union of pixel counts on an integer raster.
// Vertices are rounded half to even; a polygon covers, on each row, the columns between pairs of
// its sorted edge crossings (truncated toward zero), ends included. When width and height are
// positive only pixels inside the width x height image count (the toolkit's bounded overlap); a
// region whose bounds lie wholly outside gives 0. A region that is not valid (fewer than three
// points, a value that is not finite) is the toolkit's special region: empty, with bounds
// (0, 0, 0, 0). As in the toolkit, an empty or one-pixel-wide union of the two regions' bounds
// gives 1 (two special regions compare as equal).
double rasterOverlap(const double* a, unsigned int na, const double* b, unsigned int nb, int width,
                     int height);

// Writes the centre of the axis-aligned bounds of xy[0..2n-1] to centre[0..1] (NaN for n == 0).
void regionCentre(double* centre, const double* xy, unsigned int n);

// Distance in pixels between the centres (regionCentre) of the polygons a and b, unclipped.
double centreError(const double* a, unsigned int na, const double* b, unsigned int nb);

// Writes success[0..successThresholds-1]: the fraction of overlaps[0..n-1] that exceed threshold
// i / (successThresholds - 1). n == 0 gives zeros.
void successCurve(double* success, const double* overlaps, unsigned int n);

// Area under a success curve of successThresholds points: their mean, as OTB computes it.
double successArea(const double* success);

// Fraction of errors[0..n-1] at most `pixels`; NaN errors count as misses. n == 0 gives 0.
double precisionAt(const double* errors, unsigned int n, double pixels);

}  // namespace korva
