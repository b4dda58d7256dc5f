#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "cvutils.h"

namespace korva {

// Both searches work in place on a correspondence list of n entries (x1, y1, x2, y2), read
// (x2, y2) as the prediction and overwrite only (x2, y2). The starting positions must lie inside
// the images (they are read unclamped). Sampling lines of half-length L in direction phi through
// (x, y) have 2 ceil(L) + 1 samples from (x - dx, y - dy) to (x + dx, y + dy), (dx, dy) the
// rounded L (cos phi, sin phi); each sample is rounded, halves away from zero. A line whose L is
// not positive or not finite (search scale 0) is the single sample (x, y).

// Moves each (x2, y2) along the gradient direction at it to the strongest magnitude weighted by
// exp(-dist^2 / (9 s^2 / 4)) within 3 s, samples clamped into the image, repeating from the new
// position until a pass ends where it began. The best score carries over from pass to pass and
// ties keep the earlier sample. A flat neighbourhood (all magnitudes 0) leaves the point in place.
// Blocks of correspondences run on the threads of parallelFor; the result does not depend on them.
void unguidedEdgeSearch(unsigned int* corrs, Gradient gradient, double s, unsigned int n);

// The frame-2 profiles of guided searches on one frame (loadAppearance at each pixel along its
// gradient orientation, radius s). A profile depends on its pixel alone, and the searches of
// neighbouring edgels, and those of a tracking step and its re-detections, meet the same edge
// pixels again and again: each pixel of `reach` is loaded once and kept, up to 32 MB of profiles
// (other pixels, and those beyond the budget, are loaded whenever asked for). Profiles are kept as
// the frame's bytes, eight times as many as doubles would fit, so that a large target's searches
// rarely go beyond the budget. On a uniform frame (a black one, say), where every profile holds the
// same bytes, one profile is loaded and stands for all. Several threads may read and fill the
// cache at once: a profile is the same bytes whichever thread loads it. The frame must outlive
// the cache.
class ProfileCache {
 public:
  ProfileCache(const cv::Mat& frame, double s, const cv::Rect& reach);
  ProfileCache(const ProfileCache&) = delete;
  ProfileCache& operator=(const ProfileCache&) = delete;

  // Bytes of one profile: (2 ceil(s) + 1) x the frame's channel count.
  std::size_t length() const { return length_; }

  // The profile of pixel (X, Y) along `angle`, which must be the pixel's orientation in the
  // gradient of the frame: loadAppearance's samples as bytes (value 255 x the profile's). A kept
  // profile is valid until the cache is destroyed; a pixel outside the reach or beyond the budget
  // is loaded into `scratch` (length() bytes of the caller's), which is returned.
  const unsigned char* at(int X, int Y, double angle, unsigned char* scratch);

 private:
  static constexpr unsigned int profilesPerBlock = 64;
  // Large targets on large frames reach tens of thousands of edge pixels; a bounded store keeps
  // the memory of a step near what the images themselves take.
  static constexpr std::size_t maxKeptBytes = std::size_t{32} << 20;

  void load(unsigned char* out, int X, int Y, double angle) const;
  unsigned char* block(unsigned int index);

  const cv::Mat& frame_;
  const double radius_;
  const std::size_t length_;
  const cv::Rect reach_;
  const bool uniform_;  // all pixels alike (a black frame): one profile stands for all
  const unsigned int maxKept_;
  // Per pixel of the reach: 0 while not kept, else 1 + the profile's place in the blocks. A place
  // is published only once its bytes are written.
  std::vector<std::atomic<unsigned int>> slot_;
  // Blocks of profilesPerBlock profiles, made when the first of their places is taken; blocks_
  // owns them (changed under blockMutex_ only), blockData_ is read without the lock.
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  std::vector<std::atomic<unsigned char*>> blockData_;
  std::mutex blockMutex_;
  std::atomic<unsigned int> count_{0};         // places taken
  std::vector<unsigned char> uniformProfile_;  // the profile of a uniform frame, else empty
};

// Searches three lines of half-length 3 s through each prediction (the frame-1 gradient direction
// at (x1, y1) turned by `offset`, and +-pi/10) for samples of frame 2 with magnitude >= both line
// neighbours (all three inside frame 2), scored by min(1.125 - 0.375 d / (3 s), 1), agreement of
// gradient direction ((cos + 1) / 2, or |cos| when polarityFree) and appearanceSimilarity of the
// profiles; the best positive score replaces the prediction, else it stays. Both frames are
// continuous 8-bit images of the same channel count; frame 2 and gradient2 have the same size.
// Of gradient1 only the orientation is read (a stored model keeps no more).
// frame2Profiles, when given, is a cache made for frame 2 (or an identical copy of it) with the
// same s and read along gradient2's orientations; searches on one frame may share it. Without it
// the search keeps its own for the call. The correspondences are searched in blocks spread over
// the threads of parallelFor; each writes only its own entries, so the result is the same at any
// thread count.
void guidedEdgeSearchIteration(unsigned int* corrs, Gradient gradient1, Gradient gradient2,
                               const cv::Mat& frame1, const cv::Mat& frame2, double offset,
                               double s, bool polarityFree, unsigned int n,
                               ProfileCache* frame2Profiles = nullptr);

// One search of guidedEdgeSearches: n correspondences at corrs, searched from frame 1 (with
// gradient1's orientation) turned by offset. The images must outlive the call.
struct GuidedSearch {
  unsigned int* corrs;
  Gradient gradient1;
  const cv::Mat* frame1;
  double offset;
  unsigned int n;
};

// guidedEdgeSearchIteration for several searches into the same frame 2 (a re-detection's coarse
// searches from every stored model), spread over the threads as one loop over all their
// correspondences, so that short searches do not each wait for their own slowest block. Each
// search's result is the one guidedEdgeSearchIteration gives it alone.
void guidedEdgeSearches(const std::vector<GuidedSearch>& searches, Gradient gradient2,
                        const cv::Mat& frame2, double s, bool polarityFree,
                        ProfileCache& frame2Profiles);

// The intensity profile across an edge: (2 ceil(r) + 1) samples along `angle` through (x, y),
// clamped into the frame (continuous, 8-bit, cn channels), sample 0 on the side opposite to the
// angle; out[i cn + k] = channel k of sample i / 255. Writes (2 ceil(r) + 1) cn doubles.
void loadAppearance(double* out, const cv::Mat& frame, unsigned int x, unsigned int y, double angle,
                    double r);

// 1 - 5 RMS over the better-matching half (samples 0..rho or rho..2 rho, both holding the edgel)
// of two profiles of (2 rho + 1) cn values: 1 for identical profiles or one identical half, 0 for
// a uniform difference of 0.2, negative beyond.
double appearanceSimilarity(const double* p1, const double* p2, unsigned int rho, unsigned int cn);

// Lines (line array, resized to 3n) at (x2, y2) of each correspondence, shifted by `offset`; see
// getLines. Returns the number of reversed lines. Throws "We didn't get the proper 4*N vector!"
// (const char*) when the list's length is not a multiple of 4.
unsigned int extractLines(std::vector<double>& lines, const std::vector<unsigned int>& corrs,
                          const Gradient& gradient, double offset);
// The same at integer points (x = column, y = row), which must lie inside the image.
unsigned int extractLines(std::vector<double>& lines, const std::vector<cv::Point>& points,
                          const Gradient& gradient, double offset);

}  // namespace korva
