// korva: the tracker as a TraX server for the VOT evaluation toolkit. It takes no arguments and
// reads no configuration; see the README for the exit statuses.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "KORVA.h"
#include "message.h"
#include "parallel.h"
#include "vot.h"

using korva::BBox;
using korva::KORVA;

namespace {

// Peak memory of a run per frame pixel: the tracker, its five stored models and the images of one
// step. Measured as the largest resident size of whole runs on 640 x 480 to 1920 x 1080 sequences
// (small and large targets, eight threads), less the program's own 50 MB: 295 to 350 bytes.
constexpr double trackerBytesPerPixel = 400;
constexpr double megabyte = 1024.0 * 1024.0;

// The first number in the file, or the number after `key` and white space on one of its lines;
// NaN when there is none ("max", the unlimited value of cgroup version 2, is none).
double numberIn(const std::string& file, const std::string& key = "") {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) != 0) continue;
    if (!key.empty() && (line.size() == key.size() || !std::isspace(line[key.size()]))) continue;
    const char* start = line.c_str() + key.size();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    return end != start ? value : std::nan("");
  }
  return std::nan("");
}

// The value of the line "key: value kB" of a /proc file, in bytes; NaN when absent.
double procBytes(const char* file, const std::string& key) {
  return numberIn(file, key + ":") * 1024;
}

// The headroom under the memory limit of a cgroup folder: the limit less the usage, whose page
// cache counts as free (the kernel reclaims it first); infinity without a limit or its files.
double cgroupFolderHeadroom(const std::string& folder, bool version2) {
  const double limit = numberIn(folder + (version2 ? "/memory.max" : "/memory.limit_in_bytes"));
  const double usage = numberIn(folder + (version2 ? "/memory.current" : "/memory.usage_in_bytes"));
  const double cache = numberIn(folder + "/memory.stat", version2 ? "file" : "total_cache");
  if (!std::isfinite(limit) || !std::isfinite(usage))
    return std::numeric_limits<double>::infinity();
  return limit - usage + (std::isfinite(cache) ? cache : 0);
}

// The headroom under the memory limit of korva's cgroup, of version 2 or 1. Its folder is the one
// /proc/self/cgroup names, or the hierarchy's root where a container shows its own cgroup there.
double cgroupHeadroom() {
  double headroom = std::numeric_limits<double>::infinity();
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool version2 = line.compare(0, first, "0") == 0 && controllers.empty();
    if (!version2 && ("," + controllers + ",").find(",memory,") == std::string::npos) continue;
    const std::string root = version2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const std::string own = root + line.substr(second + 1);
    const bool ownExists =
        std::ifstream(own + (version2 ? "/memory.max" : "/memory.limit_in_bytes")).good();
    headroom = std::min(headroom, cgroupFolderHeadroom(ownExists ? own : root, version2));
  }
  return headroom;
}

// The headroom under a resource limit, given what the process already uses of it (NaN: unknown,
// counted as nothing).
double limitHeadroom(int resource, double used) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(limit.rlim_cur) - (std::isfinite(used) ? used : 0);
}

// The bytes korva can still allocate: the least of the memory the system has available, the
// headroom of its cgroup and the headroom under its address-space and data-size limits. A value
// that cannot be read (NaN) limits nothing.
double allocatableBytes() {
  const double bounds[] = {procBytes("/proc/meminfo", "MemAvailable"), cgroupHeadroom(),
                           limitHeadroom(RLIMIT_AS, procBytes("/proc/self/status", "VmSize")),
                           limitHeadroom(RLIMIT_DATA, procBytes("/proc/self/status", "VmData"))};
  double least = std::numeric_limits<double>::infinity();
  for (double bound : bounds) {
    if (bound < least) least = bound;
  }
  return least;
}

// Reads the whole file into `bytes`; returns the reason when it cannot be a frame, else "". Only a
// regular file is opened (a FIFO would block, a device or /dev/stdin would read the protocol's
// own stream), and without blocking, in case the path was replaced since it was checked.
std::string readRegularFile(std::vector<unsigned char>* bytes, const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string failure;
  if (fstat(fd, &info) != 0) {
    failure = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    failure = "not a regular file";
  } else if (info.st_size > INT_MAX) {
    failure = "larger than 2 GB";  // the decoders take an int size
  } else if (static_cast<double>(info.st_size) > allocatableBytes()) {
    failure = "larger than the memory korva can allocate";
  } else {
    bytes->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = n < 0 ? std::strerror(errno) : "the file became shorter while it was read";
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return failure;
}

// Whether the bytes start as a JPEG but do not end with the end-of-image marker. libjpeg decodes
// such a file as far as it goes, fills the rest with grey and warns without naming the file.
bool isTruncatedJpeg(const std::vector<unsigned char>& bytes) {
  const size_t n = bytes.size();
  return n >= 2 && bytes[0] == 0xff && bytes[1] == 0xd8 &&
         (n < 4 || bytes[n - 2] != 0xff || bytes[n - 1] != 0xd9);
}

// A frame as OpenCV decodes it in 8-bit colour, or an empty matrix with the reason on standard
// error. A frame of another size than `trackerSize` (the size the tracker already runs on) is
// refused when tracking it would need more memory than korva can allocate.
cv::Mat readFrame(const std::string& path, cv::Size trackerSize) {
  const std::string name = trax::quoted(path);
  std::vector<unsigned char> bytes;
  cv::Mat image;
  try {
    const std::string failure = readRegularFile(&bytes, path);
    if (!failure.empty()) {
      std::cerr << "korva: cannot read frame " << name << " (" << failure << ")\n";
      return cv::Mat();
    }
    if (!bytes.empty()) image = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const std::exception& e) {
    std::cerr << "korva: cannot read frame " << name << ": " << e.what() << "\n";
    return cv::Mat();
  }
  if (image.empty()) {
    std::cerr << "korva: cannot read frame " << name << " (empty or not an image)\n";
  } else if (image.rows < 2 || image.cols < 2) {
    std::cerr << "korva: frame " << name << " is smaller than 2 x 2 pixels\n";
    image.release();
  } else if (image.size() != trackerSize) {
    const double needed = trackerBytesPerPixel * image.cols * image.rows;
    const double available = allocatableBytes();
    if (needed > available) {
      std::cerr << "korva: cannot track frame " << name << ": its " << image.cols << " x "
                << image.rows << " pixels need about " << std::round(needed / megabyte)
                << " MB, and korva can allocate " << std::round(std::max(available, 0.0) / megabyte)
                << " MB\n";
      image.release();
    }
  }
  if (!image.empty() && isTruncatedJpeg(bytes)) {
    std::cerr << "korva: frame " << name
              << " is a truncated JPEG (no end marker); its missing part is decoded as grey\n";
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

// Builds the tracker on the frame, releasing the previous one first so that the two never hold
// memory together. Should building fail all the same (memory exhausted), the tracker is left on
// an empty frame: it reports the target lost, and the next frame rebuilds it.
void buildTracker(std::optional<KORVA>& tracker, const cv::Mat& frame, const BBox& box) {
  tracker.reset();
  try {
    tracker.emplace(frame, box);
    return;
  } catch (const std::exception& e) {
    std::cerr << "korva: cannot build the tracker: " << e.what()
              << "; the target is reported lost\n";
  }
  tracker.reset();
  tracker.emplace(cv::Mat(), box);
}

// The tracker's step on the frame; an exception from it (memory exhausted) is reported and makes
// the target lost.
BBox trackFrame(KORVA& tracker, const cv::Mat& frame) {
  try {
    return tracker.track(frame);
  } catch (const std::exception& e) {
    std::cerr << "korva: the tracking step failed: " << e.what() << "; the target is lost\n";
  }
  BBox lost = tracker.trackedArea;
  lost.lost = true;
  return lost;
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
  // A client that has closed standard output must not kill korva at its first line: writes to it
  // fail instead, and the handshake reports that.
  std::signal(SIGPIPE, SIG_IGN);
  // The tracking step spreads its work over korva's own pool (KORVA_THREADS threads), whose
  // results do not depend on the thread count; OpenCV's loops stay on the thread that calls them.
  korva::setThreadCount(korva::threadCountFromSetting(std::getenv("KORVA_THREADS"), std::cerr));
  std::cout << "@@KORVA launched" << std::endl;
  korva::VOT vot;
  korva::VOTRegion region{korva::vot_region_copy(vot.region())};
  cv::Mat image = readFrame(nextPath(vot), cv::Size());
  std::optional<KORVA> tracker;
  buildTracker(tracker, image, korva::region2bbox(region));
  BBox lastBox = korva::region2bbox(region);
  bool rebuilt = false;  // whether the tracker comes from a rebuild, not an initialisation

  for (std::string path = nextPath(vot); !path.empty(); path = nextPath(vot)) {
    korva::vot_region* initialization = vot.vot_initialization();
    image = readFrame(path, tracker->image.size());
    if (initialization) {
      // A re-initialisation leaves the tracker as a fresh start of the process would, the random
      // sequence included, so that repeated runs on one process give identical results.
      srand(1);
      korva::VOTRegion received{initialization};
      buildTracker(tracker, image, korva::region2bbox(received));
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
    if (image.size() != tracker->image.size()) {
      std::cerr << "korva: frame " << trax::quoted(path) << " is " << image.cols << " x "
                << image.rows << " pixels, the tracker's frames are " << tracker->image.cols
                << " x " << tracker->image.rows << "\n";
      rebuild = true;
    } else {
      const bool firstStepAfterRebuild = rebuilt && tracker->frameCounter == 0;
      box = trackFrame(*tracker, image);
      rebuild = box.lost || !isReportable(box);
      if (rebuild) {
        target = korva::rebuildBox(*tracker, lastBox, firstStepAfterRebuild, image.size());
      }
    }
    if (rebuild) {
      std::cerr << "Rebuilding tracker with target: " << target << "\n" << std::flush;
      buildTracker(tracker, image, target);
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
