#include "peers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/tracking/tracking_legacy.hpp>
#include <opencv2/video/tracking.hpp>

namespace korva {

namespace {

// The trackers of the current interface take and give integer rectangles; the legacy ones give
// sub-pixel rectangles, which are kept.
struct PeerKind {
  const char* name;
  cv::Ptr<cv::Tracker> (*create)();
  cv::Ptr<cv::legacy::Tracker> (*createLegacy)();
};

const PeerKind PEERS[] = {
    {"kcf", [] { return cv::Ptr<cv::Tracker>(cv::TrackerKCF::create()); }, nullptr},
    {"csrt", [] { return cv::Ptr<cv::Tracker>(cv::TrackerCSRT::create()); }, nullptr},
    {"mil", [] { return cv::Ptr<cv::Tracker>(cv::TrackerMIL::create()); }, nullptr},
    {"mosse", nullptr,
     [] { return cv::Ptr<cv::legacy::Tracker>(cv::legacy::TrackerMOSSE::create()); }},
    {"medianflow", nullptr,
     [] { return cv::Ptr<cv::legacy::Tracker>(cv::legacy::TrackerMedianFlow::create()); }},
    {"tld", nullptr, [] { return cv::Ptr<cv::legacy::Tracker>(cv::legacy::TrackerTLD::create()); }},
    {"boosting", nullptr,
     [] { return cv::Ptr<cv::legacy::Tracker>(cv::legacy::TrackerBoosting::create()); }},
};

// The initial state of OpenCV's generator in a fresh thread.
constexpr uint64_t rngStart = 0xffffffff;

class PeerTracker : public SequenceTracker {
 public:
  explicit PeerTracker(const PeerKind& kind) : kind_(kind) {}

  bool initialize(Answer* answer, std::string* error, const Sequence& sequence, unsigned int k,
                  const Polygon& region) override {
    const auto begin = std::chrono::steady_clock::now();
    cv::Mat frame;
    if (!read(&frame, error, sequence, k)) return false;
    double minX = region[0], maxX = region[0], minY = region[1], maxY = region[1];
    for (size_t i = 2; i + 1 < region.size(); i += 2) {
      minX = std::min(minX, region[i]);
      maxX = std::max(maxX, region[i]);
      minY = std::min(minY, region[i + 1]);
      maxY = std::max(maxY, region[i + 1]);
    }
    // Every peer starts from whole pixels (the legacy Boosting tracker crashes on a fractional
    // box), at least one of them inside the image: a sliver at the border becomes one pixel. The
    // bounds' last column and row are the rectangle's own (rectanglePolygon's convention).
    const cv::Rect2d inside = cv::Rect2d(minX, minY, maxX - minX + 1, maxY - minY + 1) &
                              cv::Rect2d(0, 0, frame.cols, frame.rows);
    const int left = std::min(static_cast<int>(std::round(inside.x)), frame.cols - 1);
    const int top = std::min(static_cast<int>(std::round(inside.y)), frame.rows - 1);
    const int right = std::max(left + 1, static_cast<int>(std::round(inside.x + inside.width)));
    const int bottom = std::max(top + 1, static_cast<int>(std::round(inside.y + inside.height)));
    const cv::Rect box(left, top, right - left, bottom - top);
    // Some peers draw from OpenCV's generator, some from rand(): both start afresh, so that a
    // peer's answers do not depend on the runs before it in this process. korva itself runs in
    // its own process and never sees this.
    cv::theRNG() = cv::RNG(rngStart);
    std::srand(1);
    try {
      if (kind_.create) {
        tracker_ = kind_.create();
        legacy_.release();
        tracker_->init(frame, box);
      } else {
        legacy_ = kind_.createLegacy();
        tracker_.release();
        if (!legacy_->init(frame, cv::Rect2d(box))) {
          *error = std::string(kind_.name) + ": initialisation refused at frame " +
                   std::to_string(k + 1);
          return false;
        }
      }
    } catch (const cv::Exception& e) {
      return openCvFailure(error, e, k);
    }
    last_ = rectanglePolygon(box.x, box.y, box.width, box.height);
    answer->region = last_;
    answer->ms = elapsedMs(begin);
    return true;
  }

  bool track(Answer* answer, std::string* error, const Sequence& sequence,
             unsigned int k) override {
    const auto begin = std::chrono::steady_clock::now();
    cv::Mat frame;
    if (!read(&frame, error, sequence, k)) return false;
    try {
      if (tracker_) {
        cv::Rect box;
        if (tracker_->update(frame, box))
          last_ = rectanglePolygon(box.x, box.y, box.width, box.height);
      } else {
        cv::Rect2d box;
        if (legacy_->update(frame, box))
          last_ = rectanglePolygon(box.x, box.y, box.width, box.height);
      }
    } catch (const cv::Exception& e) {
      return openCvFailure(error, e, k);
    }
    answer->region = last_;
    answer->ms = elapsedMs(begin);
    return true;
  }

  bool finish(std::string*) override {
    tracker_.release();
    legacy_.release();
    return true;
  }

 private:
  bool read(cv::Mat* frame, std::string* error, const Sequence& sequence, unsigned int k) {
    *frame = cv::imread(sequence.frames[k], cv::IMREAD_COLOR);
    if (!frame->empty()) return true;
    *error = std::string(kind_.name) + ": cannot read frame " + sequence.frames[k];
    return false;
  }

  bool openCvFailure(std::string* error, const cv::Exception& e, unsigned int k) {
    *error = std::string(kind_.name) + ": OpenCV error at frame " + std::to_string(k + 1) + ": " +
             e.what();
    return false;
  }

  static double elapsedMs(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
        .count();
  }

  const PeerKind& kind_;
  cv::Ptr<cv::Tracker> tracker_;
  cv::Ptr<cv::legacy::Tracker> legacy_;
  Polygon last_;
};

}  // namespace

std::vector<std::string> peerNames() {
  std::vector<std::string> names;
  for (const PeerKind& kind : PEERS) names.push_back(kind.name);
  return names;
}

std::unique_ptr<SequenceTracker> createPeer(const std::string& name) {
  for (const PeerKind& kind : PEERS) {
    if (name == kind.name) return std::make_unique<PeerTracker>(kind);
  }
  return nullptr;
}

}  // namespace korva
