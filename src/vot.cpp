/*
 * Holds the tracker's side of a TraX session and converts between TraX polygons, vot_region
 * records, boxes and OpenCV rectangles. Constructing a VOT performs the whole handshake, keeping
 * the first image path and region, and ends the process if that fails. The first vot_frame then
 * hands out the stored path without waiting, and each later call blocks for the next message,
 * whose answer is left to vot_report. An initialize message that arrives later leaves its region
 * in initialization_, to be collected before the following vot_frame. Regions that do not have
 * four points are reduced to four corners by the same helper on the way in and in region2bbox.
 */
#include "vot.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace korva {

namespace {

// Exit status of a failed handshake (the client quitting is always 0).
constexpr int handshakeFailed = 1;

// The caller owns the result. The loop runs to the count stored in the copy, which
// vot_region_create never lets go below zero.
vot_region* regionFromTrax(const trax_region* region) {
  vot_region* copy = vot_region_create(trax_region_get_polygon_count(region));
  for (int i = 0; i < copy->count; ++i) {
    trax_region_get_polygon_point(region, i, &copy->x[i], &copy->y[i]);
  }
  return copy;
}

// Leaves the source untouched; the returned polygon has to be freed with trax_region_release.
trax_region* regionToTrax(const vot_region* region) {
  trax_region* polygon = trax_region_create_polygon(region->count);
  for (int i = 0; i < region->count; ++i) {
    trax_region_set_polygon_point(polygon, i, region->x[i], region->y[i]);
  }
  return polygon;
}

// Twice the signed area of the closed polygon; its sign is the polygon's rotational sense.
double signedArea(const cv::Point2f* points, size_t n) {
  // Products are taken in double because two large floats, say 1e30 each, would overflow in float.
  // The unit square (0,0), (1,0), (1,1), (0,1) gives 2, and the same points in reverse order give
  // -2.
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const cv::Point2f& a = points[i];
    const cv::Point2f& b = points[(i + 1) % n];
    sum += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  return sum;
}

bool areFinite(const cv::Point2f corners[4]) {
  return std::all_of(corners, corners + 4,
                     [](const cv::Point2f& c) { return std::isfinite(c.x) && std::isfinite(c.y); });
}

// The corners of the points' minimum-area rectangle, finite for any finite points.
// cv::minAreaRect computes in float, so from coordinates of about 1e19 on its squared lengths
// overflow and its corners come out NaN; it is then run again on the points scaled by a power of
// two that brings them near 1024 (exact, up to points so small beside the others that they
// underflow), and its corners are scaled back. Where they overflow on the way back (a rotated
// rectangle around points near the float limit), the points' axis-aligned bounding box stands in.
void minAreaRectCorners(cv::Point2f corners[4], const std::vector<cv::Point2f>& points) {
  cv::minAreaRect(points).points(corners);
  if (areFinite(corners)) return;
  // The points must not be empty, as the fallback below reads points[0]; minAreaCorners returns
  // early for that case.
  float largest = 0;
  for (const cv::Point2f& p : points) largest = std::max({largest, std::fabs(p.x), std::fabs(p.y)});
  int exponent = 0;
  // frexp writes largest as m * 2^exponent with m in [0.5, 1), so the scaling puts the largest
  // coordinate in [512, 1024). For 1e20 the exponent is 67, the points are divided by 2^57 to
  // about 694, and the corners are multiplied by 2^57 again.
  std::frexp(largest, &exponent);
  constexpr int nearExponent = 10;
  std::vector<cv::Point2f> scaled(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    scaled[i] = {std::ldexp(points[i].x, nearExponent - exponent),
                 std::ldexp(points[i].y, nearExponent - exponent)};
  }
  cv::minAreaRect(scaled).points(corners);
  for (int i = 0; i < 4; ++i) {
    corners[i] = {std::ldexp(corners[i].x, exponent - nearExponent),
                  std::ldexp(corners[i].y, exponent - nearExponent)};
  }
  if (areFinite(corners)) return;
  cv::Point2f low = points[0];
  cv::Point2f high = points[0];
  for (const cv::Point2f& p : points) {
    low = {std::min(low.x, p.x), std::min(low.y, p.y)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y)};
  }
  corners[0] = low;
  corners[1] = {high.x, low.y};
  corners[2] = high;
  corners[3] = {low.x, high.y};
}

// The four corners that stand for a region of other than four points: its minimum-area rectangle,
// turned to the polygon's rotational sense and started at the corner nearest the first point.
void minAreaCorners(cv::Point2f corners[4], const vot_region* region) {
  // A null region is treated like an empty one, and both give four corners at the origin.
  const int count = region != nullptr ? region->count : 0;
  if (count <= 0) {
    std::fill(corners, corners + 4, cv::Point2f(0, 0));
    return;
  }
  std::vector<cv::Point2f> points(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) points[static_cast<size_t>(i)] = {region->x[i], region->y[i]};
  minAreaRectCorners(corners, points);
  // Opposite signs mean opposite senses. A product of zero, as from points on one line, has no
  // sense to match and leaves the order alone.
  if (signedArea(points.data(), points.size()) * signedArea(corners, 4) < 0) {
    std::reverse(corners, corners + 4);
  }
  // Rotating keeps the sense just set and changes only which corner comes first. The strict
  // comparison lets the lowest index win a tie.
  int start = 0;
  for (int i = 1; i < 4; ++i) {
    if (cv::norm(corners[i] - points[0]) < cv::norm(corners[start] - points[0])) start = i;
  }
  std::rotate(corners, corners + start, corners + 4);
}

// The region as korva understands it, a new record: a four-point region as it is, any other as
// the four corners that region2bbox puts in its place, so that both give the same box.
vot_region* fourPointRegion(vot_region* region) {
  // Takes over the argument: it is either handed back or freed here, so the caller may go on only
  // with the returned pointer.
  if (region->count == 4) return region;
  cv::Point2f corners[4];
  minAreaCorners(corners, region);
  vot_region_release(&region);
  vot_region* four = vot_region_create(4);
  for (int i = 0; i < 4; ++i) {
    four->x[i] = corners[i].x;
    four->y[i] = corners[i].y;
  }
  return four;
}

BBox boxFromFourPoints(const float* x, const float* y) {
  BBox box;
  // Points enter in reverse, point 3 becoming corner 0, before make_counter_clockwise settles the
  // sense.
  for (int i = 0; i < 4; ++i) box.corners[i] = cv::Point2d(x[3 - i], y[3 - i]);
  box.lost = false;
  box.make_counter_clockwise();
  return box;
}

}  // namespace

// A negative n counts as 0, and the coordinates start at zero. With no points calloc may return
// null or a unique pointer, and vot_region_release copes with both.
vot_region* vot_region_create(int n) {
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  vot_region* region = static_cast<vot_region*>(std::malloc(sizeof(vot_region)));
  region->count = static_cast<int>(count);
  region->x = static_cast<float*>(std::calloc(count, sizeof(float)));
  region->y = static_cast<float*>(std::calloc(count, sizeof(float)));
  return region;
}

vot_region* vot_region_copy(const vot_region* r) {
  vot_region* copy = vot_region_create(r->count);
  // An empty region may have null arrays, which memcpy must not be given even for zero bytes.
  if (copy->count > 0) {
    std::memcpy(copy->x, r->x, sizeof(float) * static_cast<size_t>(copy->count));
    std::memcpy(copy->y, r->y, sizeof(float) * static_cast<size_t>(copy->count));
  }
  return copy;
}

void vot_region_release(vot_region** r) {
  if (*r == nullptr) return;
  if ((*r)->x != nullptr) {
    std::free((*r)->x);
    (*r)->x = nullptr;
  }
  if ((*r)->y != nullptr) {
    std::free((*r)->y);
    (*r)->y = nullptr;
  }
  std::free(*r);
  *r = nullptr;
}

// The handshake runs in the body, when imagePath_ is already constructed and can be assigned.
VOT::VOT() : region_(nullptr), firstFrame_(0), handle_(nullptr) { region_ = vot_initialize(); }

// Also frees a later initialize region that nobody collected.
VOT::~VOT() {
  vot_quit();
  vot_region_release(&region_);
  vot_region_release(&initialization_);
}

vot_region* VOT::vot_initialize() {
  firstFrame_ = 0;
  handle_ = nullptr;
  // Writing to a pipe the client has closed would otherwise kill the process; ignored, the signal
  // turns into a failed reply that can be handled. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  trax_metadata* metadata = trax_metadata_create(TRAX_REGION_POLYGON, TRAX_IMAGE_PATH, "korva",
                                                 "edge-based single-target tracker", nullptr);
  handle_ = trax_server_setup(metadata, trax_no_log);
  trax_metadata_release(&metadata);
  trax_image* image = nullptr;
  trax_region* region = nullptr;
  const int result = trax_server_wait(handle_, &image, &region, nullptr);
  std::cout << "QORIN -- " << result << "\n" << std::flush;
  vot_region* received = nullptr;
  if (result == TRAX_INITIALIZE) {
    imagePath_ = trax_image_get_path(image);
    // The answer is built from the converted region, so the client is told the four corners
    // actually used, not the polygon it sent.
    received = fourPointRegion(regionFromTrax(region));
    trax_region_release(&region);
    trax_region* answer = regionToTrax(received);
    const int replied = trax_server_reply(handle_, answer, nullptr);
    trax_region_release(&answer);
    if (replied != TRAX_OK) {
      // std::exit does not unwind the stack, so the channel is closed by hand before each exit.
      trax_cleanup(&handle_);
      std::cerr << "korva: cannot answer the initialize message; exiting with status 1\n";
      std::exit(handshakeFailed);
    }
  }
  trax_image_release(&image);
  if (result != TRAX_INITIALIZE) {
    // Read before trax_cleanup gets the address of handle_, because the choice of message below
    // depends on it.
    const bool opened = handle_ != nullptr;
    trax_cleanup(&handle_);
    if (result == TRAX_QUIT) std::exit(0);
    if (!opened) {
      std::cerr << "korva: cannot open the TraX channel; exiting with status 1\n";
    } else if (result == TRAX_FRAME) {
      std::cerr << "korva: the first message is a frame, not initialize; exiting with status 1\n";
    } else {
      std::cerr << "korva: no valid initialize message; exiting with status 1\n";
    }
    std::exit(handshakeFailed);
  }
  return received;
}

// The returned pointer refers to imagePath_ and holds only until the next call. A region not yet
// fetched with vot_initialization is dropped here, so that an ordinary frame never shows an old
// one.
const char* VOT::vot_frame() {
  if (handle_ == nullptr) return nullptr;
  vot_region_release(&initialization_);
  if (firstFrame_ == 0) {
    firstFrame_ = 1;
    return imagePath_.c_str();
  }
  trax_image* image = nullptr;
  trax_region* region = nullptr;
  const int result = trax_server_wait(handle_, &image, &region, nullptr);
  // Any other result, a quit included, ends the process with status 0 and does not return to the
  // caller.
  if (result != TRAX_FRAME && result != TRAX_INITIALIZE) {
    trax_cleanup(&handle_);
    std::exit(0);
  }
  // The path has to be copied before the image that holds it is released.
  imagePath_ = trax_image_get_path(image);
  trax_image_release(&image);
  if (result == TRAX_INITIALIZE) {
    initialization_ = fourPointRegion(regionFromTrax(region));
    trax_region_release(&region);
  }
  return imagePath_.c_str();
}

// Ownership passes to the caller. The result is null after an ordinary frame and on a second call
// for the same message.
vot_region* VOT::vot_initialization() {
  vot_region* region = initialization_;
  initialization_ = nullptr;
  return region;
}

// The region stays the caller's and must not be null while the channel is open.
void VOT::vot_report(vot_region* region) {
  if (handle_ == nullptr) return;
  trax_region* polygon = regionToTrax(region);
  const int result = trax_server_reply(handle_, polygon, nullptr);
  trax_region_release(&polygon);
  if (result != TRAX_OK) {
    // The library has said why; a client left without an answer must not wait for one.
    trax_cleanup(&handle_);
    std::exit(0);
  }
}

void VOT::vot_quit() {
  if (handle_ != nullptr) trax_cleanup(&handle_);
}

int VOT::vot_end() { return 0; }

// A null or empty region still gives a box, with all corners at the origin and lost set to false.
BBox region2bbox(VOTRegion region) {
  const vot_region* r = region.region;
  if (r != nullptr && r->count == 4) return boxFromFourPoints(r->x, r->y);
  cv::Point2f corners[4];
  minAreaCorners(corners, r);
  float x[4];
  float y[4];
  for (int i = 0; i < 4; ++i) {
    x[i] = corners[i].x;
    y[i] = corners[i].y;
  }
  return boxFromFourPoints(x, y);
}

// The caller must release the new region. Coordinates narrow from double to float, and the lost
// flag is not carried over.
VOTRegion bbox2region(const BBox& box) {
  VOTRegion region{vot_region_create(4)};
  for (int i = 0; i < 4; ++i) {
    region.region->x[i] = static_cast<float>(box.corners[i].x);
    region.region->y[i] = static_cast<float>(box.corners[i].y);
  }
  return region;
}

// Takes the extent of the points directly, without a rotated rectangle: the diamond (5,0), (10,5),
// (5,10), (0,5) becomes the square from (0,0) to (10,10).
BBox region2AAbbox(VOTRegion region) {
  float minX = 9999;
  float minY = 9999;
  float maxX = -9999;
  float maxY = -99999;
  const vot_region* r = region.region;
  const int count = r != nullptr ? r->count : 0;
  for (int i = 0; i < count; ++i) {
    minX = std::min(minX, r->x[i]);
    maxX = std::max(maxX, r->x[i]);
    minY = std::min(minY, r->y[i]);
    maxY = std::max(maxY, r->y[i]);
  }
  BBox box;
  box.corners[0] = cv::Point2d(minX, minY);
  box.corners[1] = cv::Point2d(minX, maxY);
  box.corners[2] = cv::Point2d(maxX, maxY);
  box.corners[3] = cv::Point2d(maxX, minY);
  box.lost = false;
  box.make_counter_clockwise();
  return box;
}

// Four-point storage is reused; any other is freed and replaced, so no other VOTRegion may still
// point to it. A rectangle at (10,20) of size 30 x 40 becomes (10,20), (40,20), (40,60), (10,60).
VOTRegion& operator<<(VOTRegion& region, const cv::Rect& rect) {
  if (region.region == nullptr || region.region->count != 4) {
    vot_region_release(&region.region);
    region.region = vot_region_create(4);
  }
  const int xs[4] = {rect.x, rect.x + rect.width, rect.x + rect.width, rect.x};
  const int ys[4] = {rect.y, rect.y, rect.y + rect.height, rect.y + rect.height};
  for (int i = 0; i < 4; ++i) {
    region.region->x[i] = static_cast<float>(xs[i]);
    region.region->y[i] = static_cast<float>(ys[i]);
  }
  return region;
}

const cv::Rect& operator>>(const cv::Rect& rect, VOTRegion& region) {
  region << rect;
  return rect;
}

VOTRegion& operator>>(VOTRegion& region, cv::Rect& rect) {
  const vot_region* r = region.region;
  if (r == nullptr || r->count <= 0) {
    rect = cv::Rect(0, 0, 0, 0);
    return region;
  }
  float minX = r->x[0];
  float maxX = r->x[0];
  float minY = r->y[0];
  float maxY = r->y[0];
  for (int i = 1; i < r->count; ++i) {
    minX = std::min(minX, r->x[i]);
    maxX = std::max(maxX, r->x[i]);
    minY = std::min(minY, r->y[i]);
    maxY = std::max(maxY, r->y[i]);
  }
  // The casts drop fractions, and the size is taken from the unrounded difference: x from 10.6 to
  // 20.4 gives position 10 and width 9.
  rect = cv::Rect(static_cast<int>(minX), static_cast<int>(minY), static_cast<int>(maxX - minX),
                  static_cast<int>(maxY - minY));
  return region;
}

cv::Rect& operator<<(cv::Rect& rect, const VOTRegion& region) {
  // The extraction operator takes a non-const region, hence the local copy; it only reads the
  // points.
  VOTRegion view = region;
  view >> rect;
  return rect;
}

}  // namespace korva
