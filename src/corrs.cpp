#include "corrs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "geometry.h"
#include "parallel.h"

namespace korva {

namespace {

// Angle between the three guided search directions (pi / 10).
constexpr double directionStep = 0.3141592653589793;
// Correspondences below which a block of a search is not worth handing to another thread: about
// 130 us of work either way (BM_GuidedEdgeSearch2000, BM_UnguidedEdgeSearch2000), several times
// what handing a range to a waiting thread costs.
constexpr std::size_t guidedPerRange = 32;
constexpr std::size_t unguidedPerRange = 128;

// ceil(halfLength) as a sample count; a half-length that is not positive or not finite (a
// degenerate search scale) counts as 0, so its line is the single centre sample.
unsigned int halfCount(double halfLength) {
  if (!(halfLength > 0) || !std::isfinite(halfLength)) return 0;
  return static_cast<unsigned int>(std::ceil(halfLength));
}

unsigned int sampleCount(double halfLength) { return 2 * halfCount(halfLength) + 1; }

// std::round followed by the conversion to int, without the library call that dominated the
// sampling: below 2^30 in magnitude the fraction v - trunc(v) is exact, so comparing it with
// +-0.5 rounds halves away from zero exactly as std::round does. The comparisons are added as
// 0 or 1 rather than branched on, since sample positions fall on either side at random. Larger
// and non-finite values take std::round itself.
int roundToInt(double v) {
  if (!(std::fabs(v) < 1073741824.0)) return static_cast<int>(std::round(v));
  const int t = static_cast<int>(v);
  const double fraction = v - t;
  return t + static_cast<int>(fraction >= 0.5) - static_cast<int>(fraction <= -0.5);
}

// byte / 255 for every byte value: the profiles' intensities, looked up instead of divided.
const double* unitIntensities() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (unsigned int b = 0; b < t.size(); ++b) t[b] = b / 255.0;
    return t;
  }();
  return table.data();
}

// Sampling line of n samples through (x, y) in direction angle: it runs from (x - dx, y - dy) to
// (x + dx, y + dy) with (dx, dy) the rounded end offsets, sample i at the rounded
// (x - dx) + i * (2 dx / (n - 1)) and likewise in y. Sample i = n lies one step beyond the end.
struct SampleLine {
  double startX;
  double startY;
  double stepX;
  double stepY;

  int x(unsigned int i) const { return roundToInt(startX + i * stepX); }
  int y(unsigned int i) const { return roundToInt(startY + i * stepY); }
};

// A single-sample line, or one whose direction is not finite, collapses onto its centre: the
// general rule would divide by n - 1 = 0 or round NaN.
SampleLine sampleLine(unsigned int x, unsigned int y, double angle, double halfLength,
                      unsigned int n) {
  double dx = std::round(halfLength * std::cos(angle));
  double dy = std::round(halfLength * std::sin(angle));
  if (n < 2 || !std::isfinite(dx) || !std::isfinite(dy)) {
    dx = 0;
    dy = 0;
  }
  const double span = n < 2 ? 1 : n - 1;
  return {static_cast<double>(x) - dx, static_cast<double>(y) - dy, 2 * dx / span, 2 * dy / span};
}

int clampIndex(int v, int size) { return std::min(std::max(v, 0), size - 1); }

double squaredDistance(double ax, double ay, double bx, double by) {
  return (ax - bx) * (ax - bx) + (ay - by) * (ay - by);
}

// The pixels of a rows x cols image that lines of half-length R through the predictions (x2, y2)
// of n correspondences can reach, with a pixel's margin for the rounding of the samples.
cv::Rect searchReach(const unsigned int* corrs, unsigned int n, double R, int rows, int cols) {
  if (n == 0) return cv::Rect();
  unsigned int minX = corrs[2], maxX = corrs[2], minY = corrs[3], maxY = corrs[3];
  for (unsigned int k = 1; k < n; ++k) {
    const unsigned int* corr = corrs + corrStride * k;
    minX = std::min(minX, corr[2]);
    maxX = std::max(maxX, corr[2]);
    minY = std::min(minY, corr[3]);
    maxY = std::max(maxY, corr[3]);
  }
  const double margin = halfCount(R) + 2.0;
  const cv::Rect2d around(minX - margin, minY - margin, maxX - minX + 2 * margin + 1,
                          maxY - minY + 2 * margin + 1);
  return cv::Rect(around & cv::Rect2d(0, 0, cols, rows));
}

// Calls work(channels) with the channel count as a compile-time constant for colour frames, the
// common case, so that the loops over a sample's channels unroll.
template <typename Work>
auto withChannels(unsigned int cn, Work work) {
  if (cn == 3) return work(std::integral_constant<unsigned int, 3>());
  return work(cn);
}

// The samples of loadAppearance, each channel byte stored as `convert` gives it.
template <typename Value, typename Convert>
void sampleProfile(Value* out, const cv::Mat& frame, unsigned int x, unsigned int y, double angle,
                   double r, Convert convert) {
  const unsigned int samples = sampleCount(r);
  const std::size_t cols = static_cast<std::size_t>(frame.cols);
  const SampleLine line = sampleLine(x, y, angle, r, samples);
  withChannels(static_cast<unsigned int>(frame.channels()), [&](auto cn) {
    for (unsigned int i = 0; i < samples; ++i) {
      const std::size_t X = static_cast<std::size_t>(clampIndex(line.x(i), frame.cols));
      const std::size_t Y = static_cast<std::size_t>(clampIndex(line.y(i), frame.rows));
      const unsigned char* pixel = frame.data + (Y * cols + X) * cn;
      for (unsigned int k = 0; k < cn; ++k) out[i * cn + k] = convert(pixel[k]);
    }
  });
}

// appearanceSimilarity with p2's values read through `value`, the near and far halves summed side
// by side, each in its own order. Sums of squares only grow, so once both reach `rejectFrom`
// neither can end below it: the similarity is then known to be at most that of rejectFrom, and
// NaN is returned instead of finishing the sums. A NaN rejectFrom never rejects.
template <typename Profile2, typename Value>
double similarity(const double* p1, const Profile2* p2, unsigned int rho, unsigned int channels,
                  Value value, double rejectFrom) {
  return withChannels(channels, [&](auto cn) {
    const unsigned int half = (rho + 1) * cn;
    const unsigned int far = rho * cn;
    double lower = 0;
    double upper = 0;
    for (unsigned int k = 0; k < half;) {
      for (const unsigned int end = k + cn; k < end; ++k) {
        const double e = p1[k] - value(p2[k]);
        lower += e * e;
        const double f = p1[far + k] - value(p2[far + k]);
        upper += f * f;
      }
      if (lower >= rejectFrom && upper >= rejectFrom) return std::nan("");
    }
    return 1 - 5 * std::sqrt(std::min(lower, upper) / half);
  });
}

// A sum of squares m from which weight x similarity(m) <= best for certain, or NaN when there is
// none to rely on: the estimate from the inverted formula is raised a little and then checked with
// the rounding of the formula itself (which keeps the order of m).
double rejectionSum(double weight, double best, unsigned int rho, unsigned int cn) {
  const double half = (rho + 1.0) * cn;
  const double q = (1 - best / weight) / 5;
  const double m = q * q * half * (1 + 1e-9) + 1e-300;
  if (weight * (1 - 5 * std::sqrt(m / half)) <= best) return m;
  return std::nan("");
}

// Whether every pixel of the (non-empty, 8-bit) frame holds the same channel values. Frames with
// any texture differ within their first pixels, so the scan costs nothing on them.
bool isUniform(const cv::Mat& frame) {
  if (frame.empty()) return false;
  const std::size_t cn = static_cast<std::size_t>(frame.channels());
  const unsigned char* first = frame.ptr<unsigned char>(0);
  for (int y = 0; y < frame.rows; ++y) {
    const unsigned char* row = frame.ptr<unsigned char>(y);
    for (std::size_t i = 0; i < static_cast<std::size_t>(frame.cols) * cn; ++i) {
      if (row[i] != first[i % cn]) return false;
    }
  }
  return true;
}

}  // namespace

ProfileCache::ProfileCache(const cv::Mat& frame, double s, const cv::Rect& reach)
    : frame_(frame),
      radius_(s),
      length_((2 * static_cast<std::size_t>(halfCount(s)) + 1) * frame.channels()),
      reach_(reach & cv::Rect(0, 0, frame.cols, frame.rows)),
      uniform_(isUniform(frame)),
      maxKept_(static_cast<unsigned int>(
          std::min<std::size_t>(maxKeptBytes / std::max<std::size_t>(length_, 1), ~0u - 1))),
      slot_(uniform_ ? 0 : static_cast<std::size_t>(reach_.area())),
      blocks_(uniform_ ? 0 : (maxKept_ + profilesPerBlock - 1) / profilesPerBlock),
      blockData_(blocks_.size()),
      uniformProfile_(uniform_ ? length_ : 0) {
  if (uniform_) load(uniformProfile_.data(), 0, 0, 0);
}

unsigned char* ProfileCache::block(unsigned int index) {
  unsigned char* data = blockData_[index].load(std::memory_order_acquire);
  if (data != nullptr) return data;
  std::lock_guard<std::mutex> lock(blockMutex_);
  if (!blocks_[index]) {
    blocks_[index] = std::make_unique<unsigned char[]>(profilesPerBlock * length_);
    blockData_[index].store(blocks_[index].get(), std::memory_order_release);
  }
  return blocks_[index].get();
}

const unsigned char* ProfileCache::at(int X, int Y, double angle, unsigned char* scratch) {
  // Every sample of a uniform frame holds the same bytes, so every profile is the one loaded.
  if (uniform_) return uniformProfile_.data();
  if (!reach_.contains(cv::Point(X, Y))) {
    load(scratch, X, Y, angle);
    return scratch;
  }
  std::atomic<unsigned int>& slot =
      slot_[static_cast<std::size_t>(Y - reach_.y) * reach_.width + (X - reach_.x)];
  unsigned int kept = slot.load(std::memory_order_acquire);
  if (kept != 0) {
    --kept;
    return block(kept / profilesPerBlock) + (kept % profilesPerBlock) * length_;
  }
  load(scratch, X, Y, angle);
  if (count_.load(std::memory_order_relaxed) >= maxKept_) return scratch;
  const unsigned int place = count_.fetch_add(1, std::memory_order_relaxed);
  if (place >= maxKept_) return scratch;
  unsigned char* profile = block(place / profilesPerBlock) + (place % profilesPerBlock) * length_;
  std::copy(scratch, scratch + length_, profile);
  // A thread that loaded the same pixel first has published its place; both hold the same bytes.
  unsigned int expected = 0;
  slot.compare_exchange_strong(expected, place + 1, std::memory_order_release,
                               std::memory_order_relaxed);
  return profile;
}

void ProfileCache::load(unsigned char* out, int X, int Y, double angle) const {
  sampleProfile(out, frame_, static_cast<unsigned int>(X), static_cast<unsigned int>(Y), angle,
                radius_, [](unsigned char byte) { return byte; });
}

void unguidedEdgeSearch(unsigned int* corrs, Gradient gradient, double s, unsigned int n) {
  const double R = 3 * s;
  const unsigned int samples = sampleCount(R);
  const double h = R * R / 4;
  const int rows = gradient.magnitude.rows;
  const int cols = gradient.magnitude.cols;
  // The weight exp(-d^2 / h) depends only on the whole-pixel squared distance d^2 of a sample,
  // which stays below 2 (ceil(R) + 2)^2 (clamping into the image only brings a sample closer):
  // the weights are tabulated once per call, beyond that bound they are computed.
  constexpr double maxTabulated = 1 << 20;
  const double reach = halfCount(R) + 2.0;
  std::vector<double> weights(
      2 * reach * reach < maxTabulated ? static_cast<std::size_t>(2 * reach * reach) + 1 : 0);
  for (std::size_t d2 = 0; d2 < weights.size(); ++d2) {
    weights[d2] = std::exp(-static_cast<double>(d2) / h);
  }
  const auto weight = [&weights, h](double d2) {
    return d2 < weights.size() ? weights[static_cast<std::size_t>(d2)] : std::exp(-d2 / h);
  };

  parallelFor(n, unguidedPerRange, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      unsigned int* corr = corrs + corrStride * k;
      unsigned int x = corr[2];
      unsigned int y = corr[3];
      // Carried over all passes: a later pass moves the point only by beating every earlier score,
      // which is what makes the climb stop.
      double best = 0;
      unsigned int px;
      unsigned int py;
      do {
        px = x;
        py = y;
        unsigned int bx = x;
        unsigned int by = y;
        const double theta = gradient.orientation.ptr<double>(y)[x];
        const SampleLine line = sampleLine(x, y, theta, R, samples);
        for (unsigned int i = 0; i < samples; ++i) {
          const int X = clampIndex(line.x(i), cols);
          const int Y = clampIndex(line.y(i), rows);
          const double score =
              gradient.magnitude.ptr<double>(Y)[X] * weight(squaredDistance(x, y, X, Y));
          if (score > best) {
            best = score;
            bx = static_cast<unsigned int>(X);
            by = static_cast<unsigned int>(Y);
          }
        }
        x = bx;
        y = by;
      } while (x != px || y != py);
      corr[2] = x;
      corr[3] = y;
    }
  });
}

void guidedEdgeSearches(const std::vector<GuidedSearch>& searches, Gradient gradient2,
                        const cv::Mat& frame2, double s, bool polarityFree,
                        ProfileCache& frame2Profiles) {
  const double R = 3 * s;
  const unsigned int samples = sampleCount(R);
  const unsigned int rho = halfCount(s);
  const unsigned int cn = static_cast<unsigned int>(frame2.channels());
  // Sized for the larger channel count: frames whose channel counts differ (against the
  // contract) give meaningless scores but neither loading nor comparing runs past a buffer.
  int maxChannels = frame2.channels();
  // starts[j]: the first index of search j in the one index range of all searches.
  std::vector<std::size_t> starts(searches.size() + 1, 0);
  for (std::size_t j = 0; j < searches.size(); ++j) {
    maxChannels = std::max(maxChannels, searches[j].frame1->channels());
    starts[j + 1] = starts[j] + searches[j].n;
  }
  const std::size_t profileLength = (2 * rho + 1) * static_cast<unsigned int>(maxChannels);
  const int rows = gradient2.magnitude.rows;
  const int cols = gradient2.magnitude.cols;
  auto inside = [rows, cols](int X, int Y) { return X >= 0 && X < cols && Y >= 0 && Y < rows; };
  auto magnitude = [&gradient2](int X, int Y) { return gradient2.magnitude.ptr<double>(Y)[X]; };
  const double* unit = unitIntensities();

  parallelFor(starts.back(), guidedPerRange, [&](std::size_t begin, std::size_t end) {
    std::vector<double> profile1(profileLength);
    std::vector<unsigned char> scratch(frame2Profiles.length());
    std::size_t j = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) -
                                             starts.begin() - 1);
    for (std::size_t index = begin; index < end; ++index) {
      while (index >= starts[j + 1]) ++j;
      const GuidedSearch& search = searches[j];
      const double offset = search.offset;
      unsigned int* corr = search.corrs + corrStride * (index - starts[j]);
      const unsigned int x1 = corr[0];
      const unsigned int y1 = corr[1];
      const double theta1 = search.gradient1.orientation.ptr<double>(y1)[x1];
      loadAppearance(profile1.data(), *search.frame1, x1, y1, theta1, s);
      double best = 0;
      const unsigned int cx = corr[2];
      const unsigned int cy = corr[3];
      // Scores the candidate (X, Y) and raises best when it wins. The distance and orientation
      // tests come first because the factors after them are at most 1: a rejected candidate could
      // never win, and the frame-2 profile is loaded only for the rest.
      auto improves = [&](int X, int Y) {
        const double d = std::sqrt(squaredDistance(cx, cy, X, Y));
        const double w = std::min(1.125 - 0.375 * d / R, 1.0);
        if (!(w >= best)) return false;
        const double theta2 = gradient2.orientation.ptr<double>(Y)[X];
        const double c = std::cos(theta1 + offset - theta2);
        const double factor = polarityFree ? std::fabs(c) : (c + 1) / 2;
        double score = factor * w;
        if (!(score >= best)) return false;
        const double similar = similarity(
            profile1.data(), frame2Profiles.at(X, Y, theta2, scratch.data()), rho, cn,
            [unit](unsigned char byte) { return unit[byte]; }, rejectionSum(score, best, rho, cn));
        score = score * similar;
        if (!(score > best)) return false;
        best = score;
        return true;
      };
      double phi = theta1 + offset - directionStep;
      for (int direction = 0; direction < 3; ++direction, phi += directionStep) {
        const SampleLine line = sampleLine(cx, cy, phi, R, samples);
        // Window (i - 1, i, i + 1) along the line; magnitudes are read only for inside samples.
        int xPrev = line.x(0);
        int yPrev = line.y(0);
        bool inPrev = inside(xPrev, yPrev);
        double mPrev = inPrev ? magnitude(xPrev, yPrev) : 0;
        int xCur = line.x(1);
        int yCur = line.y(1);
        bool inCur = inside(xCur, yCur);
        double mCur = inCur ? magnitude(xCur, yCur) : 0;
        for (unsigned int i = 1; i < samples; ++i) {
          const int xNext = line.x(i + 1);
          const int yNext = line.y(i + 1);
          const bool inNext = inside(xNext, yNext);
          const double mNext = inNext ? magnitude(xNext, yNext) : 0;

          if (inPrev && inCur && inNext && mCur >= mPrev && mCur >= mNext && improves(xCur, yCur)) {
            corr[2] = static_cast<unsigned int>(xCur);
            corr[3] = static_cast<unsigned int>(yCur);
          }

          xPrev = xCur;
          yPrev = yCur;
          inPrev = inCur;
          mPrev = mCur;
          xCur = xNext;
          yCur = yNext;
          inCur = inNext;
          mCur = mNext;
        }
      }
    }
  });
}

void guidedEdgeSearchIteration(unsigned int* corrs, Gradient gradient1, Gradient gradient2,
                               const cv::Mat& frame1, const cv::Mat& frame2, double offset,
                               double s, bool polarityFree, unsigned int n,
                               ProfileCache* frame2Profiles) {
  std::unique_ptr<ProfileCache> ownProfiles;
  if (frame2Profiles == nullptr) {
    const int rows = gradient2.magnitude.rows;
    const int cols = gradient2.magnitude.cols;
    ownProfiles =
        std::make_unique<ProfileCache>(frame2, s, searchReach(corrs, n, 3 * s, rows, cols));
    frame2Profiles = ownProfiles.get();
  }
  guidedEdgeSearches({GuidedSearch{corrs, gradient1, &frame1, offset, n}}, gradient2, frame2, s,
                     polarityFree, *frame2Profiles);
}

void loadAppearance(double* out, const cv::Mat& frame, unsigned int x, unsigned int y, double angle,
                    double r) {
  const double* unit = unitIntensities();
  sampleProfile(out, frame, x, y, angle, r, [unit](unsigned char byte) { return unit[byte]; });
}

double appearanceSimilarity(const double* p1, const double* p2, unsigned int rho, unsigned int cn) {
  return similarity(
      p1, p2, rho, cn, [](double v) { return v; }, std::nan(""));
}

unsigned int extractLines(std::vector<double>& lines, const std::vector<unsigned int>& corrs,
                          const Gradient& gradient, double offset) {
  if (corrs.size() % corrStride != 0) throw "We didn't get the proper 4*N vector!";
  const unsigned int n = static_cast<unsigned int>(corrs.size() / corrStride);
  lines.resize(3 * static_cast<std::size_t>(n));
  std::vector<unsigned int> positions(2 * static_cast<std::size_t>(n));
  for (unsigned int k = 0; k < n; ++k) {
    positions[2 * k] = corrs[corrStride * k + 2];
    positions[2 * k + 1] = corrs[corrStride * k + 3];
  }
  return getLines(lines.data(), positions.data(), gradient, n, offset);
}

unsigned int extractLines(std::vector<double>& lines, const std::vector<cv::Point>& points,
                          const Gradient& gradient, double offset) {
  const unsigned int n = static_cast<unsigned int>(points.size());
  lines.resize(3 * static_cast<std::size_t>(n));
  std::vector<unsigned int> positions(2 * static_cast<std::size_t>(n));
  for (unsigned int k = 0; k < n; ++k) {
    positions[2 * k] = static_cast<unsigned int>(points[k].x);
    positions[2 * k + 1] = static_cast<unsigned int>(points[k].y);
  }
  return getLines(lines.data(), positions.data(), gradient, n, offset);
}

}  // namespace korva
