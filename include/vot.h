#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "cvutils.h"
#include "trax.h"

namespace korva {

// A polygon as the protocol carries it: `count` points, x and y in two float arrays of `count`
// elements each. Records live on the heap and are released only through vot_region_release.
struct vot_region {
  float* x;
  float* y;
  int count;
};

// A record of n points, every coordinate 0 (a negative n gives 0 points).
vot_region* vot_region_create(int n);
// A record with the count and every point of r.
vot_region* vot_region_copy(const vot_region* r);
// Frees the arrays and the record and sets *r to null; a null *r is ignored.
void vot_region_release(vot_region** r);

// The one-pointer form in which the conversions pass regions around. It does not own the record.
struct VOTRegion {
  vot_region* region;
};

// The server side of the evaluation protocol for the frame loop: announces polygon regions and
// image paths, answers the initialisation with the received region as korva understands it (see
// vot_initialize) and every later request with one reported polygon. One object lives for the
// whole run.
//
// Process exits made here (the protocol is closed first, the reason is on standard error):
//   status 0: the client quit (at any time), or after the handshake the input ended, a request
//             did not parse or did not fit, or a reply could not be sent;
//   status 1: the handshake failed: no channel, or a first message that is not a valid initialize
//             (a frame, a broken line, end of input).
class VOT {
 public:
  // Runs vot_initialize and keeps its region.
  VOT();
  // Closes the protocol if it is still open and releases the regions it holds.
  ~VOT();
  VOT(const VOT&) = delete;
  VOT& operator=(const VOT&) = delete;

  // The handshake: set-up with polygon and path formats, the first wait, the line "QORIN -- "
  // with the wait's result on standard output, the reply of the received region as korva
  // understands it: a four-point polygon as received (a rectangle arrives as its four corners),
  // any other polygon as the four corners region2bbox puts in its place, so that no region is
  // echoed at more than four points. Returns that region as a new record owned by the caller.
  // Ignores SIGPIPE for the process, so a client that goes away ends the run through the
  // end-of-input path above instead of a signal. Exits as listed above when the handshake fails.
  vot_region* vot_initialize();
  // The path of the next image: on the first call the handshake's, without reading; afterwards
  // the path of the next frame or of a re-initialisation (see vot_initialization). Null once the
  // protocol is closed. Every other request ends the process as listed above. The text is valid
  // until the next call.
  const char* vot_frame();
  // After vot_frame: the region of the initialize it returned, as korva understands it (four
  // points, as in vot_initialize), a new record owned by the caller (release it with
  // vot_region_release), or null when that request was a frame. The caller
  // answers an initialize with vot_report of this region, like any frame.
  vot_region* vot_initialization();
  // Answers the current request with the polygon `region`. Nothing is sent once the protocol is
  // closed. A reply that cannot be sent (the write fails, or a value is not finite and the
  // library refuses it) ends the process with status 0.
  void vot_report(vot_region* region);
  // Closes the protocol if it is open.
  void vot_quit();
  // Returns 0.
  int vot_end();

  // The initial region as received in the handshake, owned by this object.
  const vot_region* region() const { return region_; }

 private:
  vot_region* region_;
  int firstFrame_;
  trax_handle* handle_;
  std::string imagePath_;  // grows to fit any path
  vot_region* initialization_ = nullptr;
};

// The tracker's box for a region. A four-point region gives corners 0 to 3 = points 3, 2, 1, 0,
// `lost` clear, then make_counter_clockwise (which may reverse the order, with its message). Any
// other point count (a null record counts as 0) is first replaced by the four corners of the
// points' minimum-area rectangle, starting at the corner nearest point 0 and running in the
// polygon's own rotational sense, so that a polygon drawn from its top-left corner clockwise gives
// the box of the rectangle drawn the same way. Finite points give finite corners: where the
// rectangle cannot be computed in float, it is computed on the points scaled by a power of two,
// and where its corners are beyond float, the axis-aligned bounding box stands in.
BBox region2bbox(VOTRegion region);
// A new four-point region (owned by the caller) whose point i is corner i narrowed to float.
VOTRegion bbox2region(const BBox& box);
// The axis-aligned box of all points, corners (minX, minY), (minX, maxY), (maxX, maxY),
// (maxX, minY), then make_counter_clockwise. The folds start from 9999, 9999, -9999 and -99999
// (minX, minY, maxX, maxY), which a region without points keeps.
BBox region2AAbbox(VOTRegion region);

// Write `rect` into the region as (x, y), (x+width, y), (x+width, y+height), (x, y+height); a
// region of any count other than 4 is replaced by a new four-point record first.
VOTRegion& operator<<(VOTRegion& region, const cv::Rect& rect);
const cv::Rect& operator>>(const cv::Rect& rect, VOTRegion& region);
// Store the region's bounding rectangle in `rect`: x = minX, y = minY, width = maxX - minX,
// height = maxY - minY over the float coordinates, each truncated toward zero. A region without
// points gives (0, 0, 0, 0).
VOTRegion& operator>>(VOTRegion& region, cv::Rect& rect);
cv::Rect& operator<<(cv::Rect& rect, const VOTRegion& region);

}  // namespace korva
