// korva: the tracker as a TraX server for the VOT evaluation toolkit. It takes no arguments and
// reads no configuration; see the README for the exit statuses.

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "KORVA.h"
#include "vot.h"

using korva::BBox;
using korva::KORVA;

namespace {

// Whether the file starts as a JPEG but does not end with the end-of-image marker. libjpeg decodes
// such a file as far as it goes, fills the rest with grey and warns without naming the file.
bool isTruncatedJpeg(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char start[2] = {0, 0};
  char end[2] = {0, 0};
  if (!file.read(start, 2) || start[0] != '\xff' || start[1] != '\xd8') return false;
  file.seekg(-2, std::ios::end);
  return !file.read(end, 2) || end[0] != '\xff' || end[1] != '\xd9';
}

// A frame as OpenCV reads it in 8-bit colour, or an empty matrix with the reason on standard error.
cv::Mat readFrame(const std::string& path) {
  cv::Mat image;
  try {
    image = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    std::cerr << "korva: cannot read frame '" << path << "': " << e.what() << "\n";
    return cv::Mat();
  }
  if (image.empty()) {
    std::cerr << "korva: cannot read frame '" << path << "' (missing, empty or not an image)\n";
  } else if (image.rows < 2 || image.cols < 2) {
    std::cerr << "korva: frame '" << path << "' is smaller than 2 x 2 pixels\n";
    image.release();
  } else if (isTruncatedJpeg(path)) {
    std::cerr << "korva: frame '" << path
              << "' is a truncated JPEG (no end marker); its missing part is decoded as grey\n";
  }
  return image;
}

// Whether every corner survives narrowing to float as a finite number: the toolkit aborts the
// whole evaluation on a reply holding nan or inf.
bool isReportable(const BBox& box) {
  for (const cv::Point2d& c : box.corners) {
    if (!std::isfinite(static_cast<float>(c.x)) || !std::isfinite(static_cast<float>(c.y))) {
      return false;
    }
  }
  return true;
}

void report(korva::VOT& vot, const BBox& box) {
  korva::VOTRegion answer = korva::bbox2region(box);
  vot.vot_report(answer.region);
  korva::vot_region_release(&answer.region);
}

std::string nextPath(korva::VOT& vot) {
  const char* path = vot.vot_frame();
  return path ? path : "";
}

}  // namespace

int main() {
  // Everything runs on the main thread, OpenCV's own loops included.
  cv::setNumThreads(0);
  std::cout << "@@KORVA launched" << std::endl;
  korva::VOT vot;
  korva::VOTRegion region{korva::vot_region_copy(vot.region())};
  cv::Mat image = readFrame(nextPath(vot));
  KORVA tracker(image, korva::region2bbox(region));
  BBox lastBox = korva::region2bbox(region);
  bool rebuilt = false;  // whether the tracker comes from a rebuild, not an initialisation

  for (std::string path = nextPath(vot); !path.empty(); path = nextPath(vot)) {
    korva::vot_region* initialization = vot.vot_initialization();
    image = readFrame(path);
    if (initialization) {
      // A re-initialisation leaves the tracker as a fresh start of the process would, the random
      // sequence included, so that repeated runs on one process give identical results.
      srand(1);
      korva::VOTRegion received{initialization};
      tracker = KORVA(image, korva::region2bbox(received));
      lastBox = korva::region2bbox(received);
      rebuilt = false;
      vot.vot_report(initialization);
      korva::vot_region_release(&initialization);
      continue;
    }
    if (image.empty()) {
      // An unreadable frame never reaches the tracker: its answer repeats the last one.
      report(vot, lastBox);
      continue;
    }

    bool rebuild = false;
    BBox box = lastBox;
    BBox target = lastBox;
    if (image.size() != tracker.image.size()) {
      std::cerr << "korva: frame '" << path << "' is " << image.cols << " x " << image.rows
                << " pixels, the tracker's frames are " << tracker.image.cols << " x "
                << tracker.image.rows << "\n";
      rebuild = true;
    } else {
      const bool firstStepAfterRebuild = rebuilt && tracker.frameCounter == 0;
      box = tracker.track(image);
      rebuild = box.lost || !isReportable(box);
      if (rebuild) {
        target = korva::rebuildBox(tracker, lastBox, firstStepAfterRebuild, image.size());
      }
    }
    if (rebuild) {
      std::cerr << "Rebuilding tracker with target: " << target << "\n" << std::flush;
      tracker = KORVA(image, target);
      rebuilt = true;
      box = lastBox = target;
    } else {
      lastBox = box;
    }
    report(vot, box);
  }

  korva::vot_region_release(&region.region);
  return 0;
}
