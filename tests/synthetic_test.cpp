/*
 * Checks the generator of synthetic tracking sequences: where the target card is, how it is drawn,
 * which options are accepted and what is written to disk. Most tests change a few options from the
 * defaults, ask for the ground-truth polygon or a rendered frame, and compare measurements with
 * values worked out by hand. Frames are indexed from 0 when rendered, while the image files are
 * numbered from 1. Pixel centres lie at whole coordinates, so a 640-pixel row spans -0.5 to 639.5,
 * and several expected values depend on that.
 */
#include "synthetic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace korva {
namespace {

namespace fs = std::filesystem;

// A small sequence with every motion and effect on, for the determinism and file tests.
SequenceOptions busyOptions() {
  // The numbers must pass validation together: a 40 x 30 card has a diagonal of 50, and grown by
  // 1.5 it needs a circle 75 wide, which fits the image height of 120. Tests that take these
  // options and change the target size have to keep to the same limit.
  SequenceOptions o;
  o.frames = 6;
  o.width = 160;
  o.height = 120;
  o.targetSize = 40;
  o.rotate = true;
  o.scale = true;
  o.noise = 5;
  o.blur = 0.8;
  o.illumination = 0.3;
  o.occlusion = true;
  return o;
}

// A fresh folder under the system's temporary directory, removed again with the test.
class TempFolder {
 public:
  // Test name and process id make the path, so tests running at once in separate processes do not
  // collide. It is only cleared here, not created; writeSequence makes the folders. A second
  // TempFolder in the same test would get the same path and delete the first one's files.
  TempFolder() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ =
        fs::temp_directory_path() / ("korva_synthetic_" + test + "_" + std::to_string(::getpid()));
    fs::remove_all(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, so two
// missing files would compare equal; callers check for emptiness first.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Converted to doubles because bilinear reads elements as double.
cv::Mat greyOf(const cv::Mat& frame) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, CV_64F);
  return grey;
}

// Mixes the four pixels around (x, y) by distance: at x = 2.25 column 2 weighs 0.75 and column 3
// weighs 0.25. There is no bounds check, so the point must lie at least one pixel before the last
// row and column, and not before the first.
double bilinear(const cv::Mat& grey, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0;
  const double fy = y - y0;
  // Takes column then row, the order of x and y, and swaps them for cv::Mat, which wants the row
  // first.
  const auto at = [&grey](int c, int r) { return grey.at<double>(r, c); };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
         fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

struct Shape {
  double cx, cy, width, height, angle;  // angle of the top side, degrees, clockwise on screen
};

// Expects the corners in the order top left, top right, bottom right, bottom left. The polygon
// (0,0, 4,0, 4,3, 0,3) gives centre (2, 1.5), width 4, height 3 and angle 0. Since y grows
// downwards, a positive atan2 means a clockwise turn on the screen.
Shape shapeOf(const double* p) {
  Shape s;
  s.cx = (p[0] + p[2] + p[4] + p[6]) / 4;
  s.cy = (p[1] + p[3] + p[5] + p[7]) / 4;
  s.width = std::hypot(p[2] - p[0], p[3] - p[1]);
  s.height = std::hypot(p[6] - p[0], p[7] - p[1]);
  s.angle = std::atan2(p[3] - p[1], p[2] - p[0]) * 180 / M_PI;
  return s;
}

// Strictly inside only: pointPolygonTest returns 0 on an edge, and such pixels are left out so
// that the blended outline does not disturb counts.
bool insidePolygon(const double* p, double x, double y) {
  std::vector<cv::Point2f> contour;
  for (unsigned int i = 0; i < polygonLength; i += 2) contour.emplace_back(p[i], p[i + 1]);
  return cv::pointPolygonTest(contour, cv::Point2f(x, y), false) > 0;
}

TEST(Synthetic, SameOptionsGiveIdenticalFramesAndFiles) {
  const SequenceOptions o = busyOptions();
  cv::Mat a, b;
  double pa[polygonLength], pb[polygonLength];
  renderFrame(a, pa, o, 3);
  renderFrame(b, pb, o, 3);
  // The infinity norm is the largest difference in any channel, so 0 means that the images are
  // identical.
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
  for (unsigned int i = 0; i < polygonLength; ++i) EXPECT_EQ(pa[i], pb[i]);

  TempFolder folder;
  std::string error;
  ASSERT_TRUE(writeSequence((folder.path() / "one").string(), o, &error)) << error;
  ASSERT_TRUE(writeSequence((folder.path() / "two").string(), o, &error)) << error;
  // The file 00000004.jpg holds frame 3, the one rendered twice above, here after a trip through
  // the JPEG encoder.
  for (const char* name : {"00000001.jpg", "00000004.jpg", "00000006.jpg", "groundtruth.txt"}) {
    SCOPED_TRACE(name);
    const std::string first = readFile(folder.path() / "one" / name);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, readFile(folder.path() / "two" / name));
  }
}

TEST(Synthetic, SeedChangesTheBackgroundOnly) {
  SequenceOptions o;
  cv::Mat one, two;
  double p[polygonLength];
  renderFrame(one, p, o, 0);
  o.seed = 2;
  renderFrame(two, p, o, 0);
  // At frame 0 the 120 x 90 card covers pixels 260..379 x 195..284 exactly.
  const cv::Rect card(260, 195, 120, 90);
  EXPECT_EQ(cv::norm(one(card), two(card), cv::NORM_INF), 0);
  cv::Mat channels[3];
  // The comparison gives a mask per channel; joining the three marks a pixel that differs in any
  // of them. The card's area, already shown to be equal, is then cleared through a view on the
  // same data, and more than 153600 of the 307200 pixels must remain marked.
  cv::split(one != two, channels);
  cv::Mat differs = channels[0] | channels[1] | channels[2];
  differs(card).setTo(0);
  EXPECT_GT(cv::countNonZero(differs), 640 * 480 / 2);
}

// Measures the drawn edge with sub-pixel precision instead of trusting the polygon. At five places
// on each side it samples brightness along the normal and finds where it passes halfway between
// background and rim, which should be on the polygon side itself.
TEST(Synthetic, CardOutlineLiesOnTheGroundTruth) {
  struct Case {
    const char* name;
    bool rotate;
    bool scale;
    double scaleSpeed;
    unsigned int k;
  };
  const Case CASES[] = {
      {"upright", false, false, 0, 0},
      {"rotated and grown", true, true, 0.01, 25},
      {"rotated and shrunk", true, true, -0.01, 38},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    SequenceOptions o;
    o.rotate = c.rotate;
    o.scale = c.scale;
    o.scaleSpeed = c.scaleSpeed;
    cv::Mat frame;
    double p[polygonLength];
    renderFrame(frame, p, o, c.k);
    const cv::Mat grey = greyOf(frame);
    for (unsigned int side = 0; side < 4; ++side) {
      const double x0 = p[2 * side], y0 = p[2 * side + 1];
      // The modulo closes the polygon: for side 3 the indices 8 and 9 wrap to 0 and 1, the first
      // corner.
      const double dx = p[(2 * side + 2) % 8] - x0, dy = p[(2 * side + 3) % 8] - y0;
      const double length = std::hypot(dx, dy);
      // For the top side dx > 0 and dy = 0, so the normal is (0, 1), which points down into the
      // card.
      const double nx = -dy / length, ny = dx / length;  // inwards: the corners run clockwise
      // Takes t = 0.2, 0.35, 0.5, 0.65 and 0.8, which stays clear of the corners, where the
      // adjoining side would affect the samples.
      for (double t = 0.2; t < 0.85; t += 0.15) {
        const double x = x0 + t * dx, y = y0 + t * dy;
        // The card's white rim (240) is at least 3 pixels wide, the background at most 200.
        const double inside = bilinear(grey, x + 2 * nx, y + 2 * ny);
        const double outside = bilinear(grey, x - 2 * nx, y - 2 * ny);
        EXPECT_GE(inside, 225);
        EXPECT_LE(outside, 205);
        // If no step reaches the halfway level this remains NaN, and EXPECT_NEAR then fails rather
        // than passing on a default value.
        double crossing = std::numeric_limits<double>::quiet_NaN();
        // Walks from two pixels outside to two pixels inside and stops at the first crossing. With
        // 200 outside and 240 inside the level sought is 220.
        for (double d = -2; d <= 2; d += 0.01) {
          if (bilinear(grey, x + d * nx, y + d * ny) >= (inside + outside) / 2) {
            crossing = d;
            break;
          }
        }
        // The outline is a ramp about a pixel wide; a half-pixel slip would show as 0.5.
        EXPECT_NEAR(crossing, 0, 0.25) << "side " << side << " at " << t;
      }
    }
  }
}

TEST(Synthetic, GroundTruthFollowsThePlantedMotion) {
  // Frame 0: a 120 x 90 card centred on the pixel grid's middle (319.5, 239.5), upright.
  struct Case {
    const char* name;
    bool translate, rotate, scale;
    unsigned int k;
    Shape expected;
  };
  // Growth is exponential: exp(0.2) is about 1.221, so the card measures about 146.6 x 109.9. That
  // is below the factor of 1.5, so no limit on the size interferes.
  const double grown = std::exp(0.005 * 40);  // scale speed 0.005 per frame for 40 frames
  const Case CASES[] = {
      {"still", false, false, false, 37, {319.5, 239.5, 120, 90, 0}},
      // 1.5 pixels per frame at 30 degrees for 20 frames: (30 cos 30, 30 sin 30) = (15 sqrt 3, 15).
      {"translation", true, false, false, 20, {319.5 + 25.98076211353316, 239.5 + 15, 120, 90, 0}},
      {"rotation", false, true, false, 40, {319.5, 239.5, 120, 90, 20}},
      {"scale", false, false, true, 40, {319.5, 239.5, 120 * grown, 90 * grown, 0}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    SequenceOptions o;
    o.translate = c.translate;
    o.rotate = c.rotate;
    o.scale = c.scale;
    // In the rotation case 40 frames give 20 degrees, half a degree per frame at the default
    // speed.
    double p[polygonLength];
    groundTruth(p, o, c.k);
    const Shape s = shapeOf(p);
    EXPECT_NEAR(s.cx, c.expected.cx, 1e-9);
    EXPECT_NEAR(s.cy, c.expected.cy, 1e-9);
    EXPECT_NEAR(s.width, c.expected.width, 1e-9);
    EXPECT_NEAR(s.height, c.expected.height, 1e-9);
    EXPECT_NEAR(s.angle, c.expected.angle, 1e-9);
    // A rectangle: the diagonals are equally long.
    EXPECT_NEAR(std::hypot(p[4] - p[0], p[5] - p[1]), std::hypot(p[6] - p[2], p[7] - p[3]), 1e-9);
  }

  // With all motion off, frames 0 and 37 must be identical, so the background may not depend on
  // the frame index either.
  SequenceOptions still;
  still.translate = false;
  cv::Mat first, later;
  double p[polygonLength];
  renderFrame(first, p, still, 0);
  renderFrame(later, p, still, 37);
  EXPECT_EQ(cv::norm(first, later, cv::NORM_INF), 0);
}

// Uses speeds high enough for the card to meet the image borders and its size limits many times in
// 400 frames. Each corner must stay within the outer pixel edges throughout, while the extremes
// recorded on the way show that the limits were really approached.
TEST(Synthetic, MotionKeepsTheTargetInsideUnlessItLeaves) {
  SequenceOptions o;
  o.frames = 400;
  o.translationSpeed = 25;
  o.direction = 37;
  o.rotate = true;
  o.rotationSpeed = 3;
  o.scale = true;
  o.scaleSpeed = 0.05;
  double lowest = 1e9, highest = -1e9, smallest = 1e9, largest = 0;
  for (unsigned int k = 0; k < o.frames; ++k) {
    double p[polygonLength];
    groundTruth(p, o, k);
    for (unsigned int i = 0; i < polygonLength; i += 2) {
      ASSERT_GE(p[i], -0.5) << "frame " << k;
      ASSERT_LE(p[i], 639.5) << "frame " << k;
      ASSERT_GE(p[i + 1], -0.5) << "frame " << k;
      ASSERT_LE(p[i + 1], 479.5) << "frame " << k;
    }
    const Shape s = shapeOf(p);
    lowest = std::min(lowest, s.cx);
    highest = std::max(highest, s.cx);
    smallest = std::min(smallest, s.width);
    largest = std::max(largest, s.width);
  }
  // The walls were reached: the circle around the largest card has radius 1.5 * 75.
  EXPECT_LT(lowest, 112.5 + 13);
  // The default 120 x 90 card has a half diagonal of 75, hence 112.5 when largest. The centre
  // moves 25 cos 37, about 20 pixels, in x per frame, so a frame rarely falls exactly on the
  // turning point; the 13 pixels allow for that.
  EXPECT_GT(highest, 639 - 112.5 - 13);
  // The width ranges from 80 to 180, with 6 pixels of tolerance because the size changes by about
  // 5 percent between frames and can pass its extreme between two of them.
  EXPECT_NEAR(smallest, 120 / 1.5, 120 * 0.05);
  EXPECT_NEAR(largest, 120 * 1.5, 120 * 0.05);

  SequenceOptions leaving;
  ASSERT_TRUE(applyPreset(leaving, "leave"));
  double first[polygonLength], last[polygonLength];
  groundTruth(first, leaving, 0);
  // Frames count from 0, so the last one is frames - 1. All four corners must be past the border
  // there, not just the centre.
  groundTruth(last, leaving, leaving.frames - 1);
  for (unsigned int i = 0; i < polygonLength; i += 2) {
    EXPECT_GT(first[i], 0);
    EXPECT_GT(last[i], 639.5);  // wholly beyond the right border
  }
}

TEST(Synthetic, OcclusionCoversPartOfTheTargetDuringTheMiddleThird) {
  SequenceOptions clear;
  ASSERT_TRUE(applyPreset(clear, "occlusion"));
  // Copied before occlusion is switched off, so the two option sets differ in that flag alone and
  // any difference between their frames comes from the bar.
  SequenceOptions occluded = clear;
  clear.occlusion = false;
  // 60 frames: the bar crosses during frames 20..40, touching the card at both ends of the span.
  for (unsigned int k : {0u, 19u, 30u, 41u, 59u}) {
    SCOPED_TRACE(k);
    cv::Mat a, b;
    double pa[polygonLength], pb[polygonLength];
    renderFrame(a, pa, clear, k);
    renderFrame(b, pb, occluded, k);
    // The ground truth follows the target even while it is hidden.
    for (unsigned int i = 0; i < polygonLength; ++i) EXPECT_EQ(pa[i], pb[i]);
    int cardPixels = 0, covered = 0;
    // The card stays upright at 120 x 90.
    const cv::Rect bounds(static_cast<int>(pa[0]) - 1, static_cast<int>(pa[1]) - 1, 124, 94);
    for (int y = bounds.y; y < bounds.br().y; ++y) {
      for (int x = bounds.x; x < bounds.br().x; ++x) {
        // The bounds reach a little past the card, and this test picks out the pixels that really
        // belong to it.
        if (!insidePolygon(pa, x, y)) continue;
        ++cardPixels;
        if (a.at<cv::Vec3b>(y, x) != b.at<cv::Vec3b>(y, x)) ++covered;
      }
    }
    if (k == 30) {
      // At the middle of the span the whole bar lies on the card, so about 30 percent of the
      // card's pixels should change; 20 and 40 percent leave room for the edges.
      EXPECT_GT(covered, cardPixels / 5);  // the bar is 0.3 of the card wide
      EXPECT_LT(covered, cardPixels * 2 / 5);
    } else {
      EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
    }
  }
}

TEST(Synthetic, IlluminationAndNoiseChangeTheFrameAsAsked) {
  SequenceOptions clean;
  clean.translate = false;
  // The middle of 61 frames is index 30, with 30 frames on either side, so the deepest dimming
  // falls on a whole frame.
  clean.frames = 61;  // the dimming is deepest at frame 30
  SequenceOptions dimmed = clean;
  dimmed.illumination = 0.4;
  cv::Mat a, b;
  double p[polygonLength];
  renderFrame(a, p, clean, 0);
  renderFrame(b, p, dimmed, 0);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
  renderFrame(a, p, clean, 30);
  renderFrame(b, p, dimmed, 30);
  // Gain 1 - 0.4 * (0.5 + 0.5 x / 639): 0.8 in the first column, 0.6 in the last.
  for (int y = 0; y < a.rows; y += 7) {
    for (int c = 0; c < 3; ++c) {
      // Rounding to a whole 8-bit value is off by at most 0.5; the extra 0.01 covers
      // floating-point error in the product.
      EXPECT_NEAR(b.at<cv::Vec3b>(y, 0)[c], 0.8 * a.at<cv::Vec3b>(y, 0)[c], 0.51);
      EXPECT_NEAR(b.at<cv::Vec3b>(y, 639)[c], 0.6 * a.at<cv::Vec3b>(y, 639)[c], 0.51);
    }
  }

  SequenceOptions noisy = clean;
  noisy.noise = 8;
  renderFrame(b, p, noisy, 5);
  // The same frame index as the noisy image, so that subtracting the two leaves only the noise.
  renderFrame(a, p, clean, 5);
  double sum = 0, squares = 0;
  int n = 0;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols * 3; ++x) {
      const int v = a.ptr<uchar>(y)[x];
      // 40 is five standard deviations of the noise, so for the values kept practically no sample
      // is cut off at 0 or 255, which would shift the mean and shrink the spread.
      if (v < 40 || v > 215) continue;  // away from clipping at 0 and 255
      const double d = b.ptr<uchar>(y)[x] - v;
      sum += d;
      squares += d * d;
      ++n;
    }
  }
  EXPECT_NEAR(sum / n, 0, 0.1);
  // Rounding to whole values adds a variance of about 1/12, which raises the deviation from 8 only
  // to about 8.005, well within 0.2.
  EXPECT_NEAR(std::sqrt(squares / n), 8, 0.2);
}

TEST(Synthetic, OptionsValidation) {
  struct Case {
    // Each case starts from the defaults and applies one change. The lambdas capture nothing, so
    // they convert to plain function pointers.
    const char* name;
    void (*change)(SequenceOptions&);
    const char* error;  // a fragment of the reason, null when valid
  };
  const Case CASES[] = {
      {"defaults", [](SequenceOptions&) {}, nullptr},
      {"no frames", [](SequenceOptions& o) { o.frames = 0; }, "frames"},
      {"narrow image", [](SequenceOptions& o) { o.width = 31; }, "width and height"},
      {"tiny target", [](SequenceOptions& o) { o.targetSize = 31; }, "target must be"},
      {"target wider than the image", [](SequenceOptions& o) { o.targetSize = 641; },
       "target must be"},
      {"backwards translation", [](SequenceOptions& o) { o.translationSpeed = -1; },
       "translation speed"},
      {"NaN translation",
       [](SequenceOptions& o) { o.translationSpeed = std::numeric_limits<double>::quiet_NaN(); },
       "translation speed"},
      {"infinite rotation",
       [](SequenceOptions& o) { o.rotationSpeed = std::numeric_limits<double>::infinity(); },
       "rotation speed"},
      {"NaN direction",
       [](SequenceOptions& o) { o.direction = std::numeric_limits<double>::quiet_NaN(); },
       "direction"},
      {"fast scale", [](SequenceOptions& o) { o.scaleSpeed = -0.2; }, "scale speed"},
      {"negative noise", [](SequenceOptions& o) { o.noise = -0.1; }, "noise"},
      {"large blur", [](SequenceOptions& o) { o.blur = 11; }, "blur"},
      {"near darkness", [](SequenceOptions& o) { o.illumination = 0.95; }, "illumination"},
      {"JPEG quality 0", [](SequenceOptions& o) { o.jpegQuality = 0; }, "JPEG quality"},
      {"occlusion in 2 frames",
       [](SequenceOptions& o) {
         o.occlusion = true;
         o.frames = 2;
       },
       "occlusion"},
      {"leave without translation",
       [](SequenceOptions& o) {
         o.leave = true;
         o.translate = false;
       },
       "leave"},
      {"leave at speed 0",
       [](SequenceOptions& o) {
         o.leave = true;
         o.translationSpeed = 0;
       },
       "leave"},
      // Rotation needs the circumscribed circle inside: 320 x 240 has diameter 400 <= 480.
      {"rotating card just fits",
       [](SequenceOptions& o) {
         o.targetSize = 320;
         o.rotate = true;
       },
       nullptr},
      {"rotating and growing card too large",
       [](SequenceOptions& o) {
         // A 320 x 240 card has a diagonal of 400, and growth by 1.5 makes that 600, more than the
         // image height of 480. Without growth, in the case above, it fits.
         o.targetSize = 320;
         o.rotate = true;
         o.scale = true;
       },
       "does not fit"},
      {"too large but leaving",
       [](SequenceOptions& o) {
         o.targetSize = 320;
         o.rotate = true;
         o.scale = true;
         // The same card as in the case before: once the target is meant to leave the image, the
         // size no longer has to fit inside the walls.
         o.leave = true;
       },
       nullptr},
      // Scale alone: 1.5 * 440 = 660 > 640.
      {"growing card too wide",
       [](SequenceOptions& o) {
         o.targetSize = 440;
         o.scale = true;
       },
       "does not fit"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    SequenceOptions o;
    c.change(o);
    std::string error;
    EXPECT_EQ(o.isValid(&error), c.error == nullptr);
    // The reason is optional, so a null pointer must give the same verdict without being written
    // through.
    EXPECT_EQ(o.isValid(nullptr), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }

  SequenceOptions bad;
  bad.frames = 0;
  cv::Mat frame;
  double p[polygonLength];
  // The inner handler checks the text and throws again, since EXPECT_THROW sees only the type of
  // what leaves the block.
  EXPECT_THROW(
      {
        try {
          renderFrame(frame, p, bad, 0);
        } catch (const char* message) {
          EXPECT_STREQ(message, "invalid sequence options");
          throw;
        }
      },
      const char*);
  std::string error;
  // Rendering reports bad options by throwing, whereas writing returns false and puts the reason
  // in the string.
  EXPECT_FALSE(writeSequence("unused", bad, &error));
  EXPECT_NE(error.find("frames"), std::string::npos);
}

// A preset may change motion and effects but not the seed, length, image or target size already
// chosen. The 48 x 36 card has a diagonal of 60, or 90 when grown, so it still fits 120 rows
// whichever motion a preset turns on.
TEST(Synthetic, PresetsKeepTheSequenceFrame) {
  for (unsigned int i = 0; i < sequencePresetCount; ++i) {
    SCOPED_TRACE(SEQUENCE_PRESETS[i].name);
    SequenceOptions o = busyOptions();
    o.seed = 9;
    o.targetSize = 48;
    ASSERT_TRUE(applyPreset(o, SEQUENCE_PRESETS[i].name));
    EXPECT_EQ(o.seed, 9u);
    EXPECT_EQ(o.frames, 6u);
    EXPECT_EQ(o.width, 160);
    EXPECT_EQ(o.targetSize, 48);
    EXPECT_TRUE(o.isValid(nullptr));
  }
  SequenceOptions o = busyOptions();
  // An unknown name is refused and must leave the options as they were; rotate is on in
  // busyOptions, so a reset to other values would show.
  EXPECT_FALSE(applyPreset(o, "sideways"));
  EXPECT_TRUE(o.rotate);  // unchanged
}

TEST(Synthetic, WritesTheVotLayout) {
  TempFolder folder;
  SequenceOptions o = busyOptions();
  o.frames = 3;
  // Neither folder exists yet, so writeSequence has to create the whole path.
  const fs::path out = folder.path() / "nested" / "seq";
  std::string error;
  ASSERT_TRUE(writeSequence(out.string(), o, &error)) << error;
  for (const char* name : {"00000001.jpg", "00000002.jpg", "00000003.jpg"}) {
    SCOPED_TRACE(name);
    const cv::Mat frame = cv::imread((out / name).string(), cv::IMREAD_COLOR);
    EXPECT_EQ(frame.cols, 160);
    EXPECT_EQ(frame.rows, 120);
  }
  EXPECT_FALSE(fs::exists(out / "00000004.jpg"));
  EXPECT_FALSE(fs::exists(out / "00000000.jpg"));

  std::ifstream file(out / "groundtruth.txt");
  std::string line;
  unsigned int k = 0;
  while (std::getline(file, line)) {
    SCOPED_TRACE(line);
    double expected[polygonLength];
    // Line k of the text file, counted from 0, belongs to frame k, which is stored in the image
    // numbered k + 1.
    groundTruth(expected, o, k);
    std::istringstream fields(line);
    std::string field;
    unsigned int n = 0;
    while (std::getline(fields, field, ',')) {
      char* end = nullptr;
      const double v = std::strtod(field.c_str(), &end);
      // strtod stops at the first character it cannot use, so reaching the terminator means that
      // the whole field was a number.
      EXPECT_EQ(*end, '\0');
      // An ASSERT, because a ninth field would otherwise read past the end of expected.
      ASSERT_LT(n, polygonLength);
      // Rounding to three decimals moves a value by at most half of 0.001.
      EXPECT_NEAR(v, expected[n], 5e-4);  // three decimals
      ++n;
    }
    EXPECT_EQ(n, polygonLength);
    ++k;
  }
  EXPECT_EQ(k, 3u);

  // A folder that cannot be made: its parent is a plain file.
  const fs::path blocker = folder.path() / "file";
  // The parent folder exists by now because the sequence above was written inside it; without that
  // the blocking file could not be made.
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(writeSequence((blocker / "seq").string(), o, &error));
  EXPECT_NE(error.find((blocker / "seq").string()), std::string::npos) << error;
}

// Noise, blur and occlusion are all on here, so this also covers their share of the work: whatever
// randomness they need must come from somewhere other than rand(). Otherwise making a sequence
// would shift the random numbers of code that runs after it in the same process.
TEST(Synthetic, LeavesTheRandSequenceAlone) {
  std::srand(1);
  const int expected = std::rand();
  std::srand(1);
  TempFolder folder;
  const SequenceOptions o = busyOptions();
  cv::Mat frame;
  double p[polygonLength];
  renderFrame(frame, p, o, 2);
  std::string error;
  ASSERT_TRUE(writeSequence(folder.path().string(), o, &error)) << error;
  EXPECT_EQ(std::rand(), expected);
}

}  // namespace
}  // namespace korva
