#include "synthetic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace korva {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double maxScale = 1.5;              // the scale motion turns back at 1.5 and at 1 / 1.5
constexpr int drawShift = 4;                  // fractional bits of drawn coordinates (1/16 pixel)
constexpr unsigned int maxFrames = 99999999;  // file names have eight digits
constexpr int minTargetSize = 32;             // below this the card's pattern and text merge
constexpr int maxImageSide = 8192;

// Card colours (BGR). The background stays within [backgroundLow, backgroundHigh] in every
// channel, so the card's white rim differs from it by at least 40 grey levels.
const cv::Scalar cardWhite(240, 240, 240);
const cv::Scalar cardBlack(20, 20, 20);
const cv::Scalar stripeBlue(130, 50, 20);
const cv::Scalar triangleRed(40, 40, 210);
const cv::Scalar occluderGreen(60, 100, 80);
constexpr int backgroundLow = 40;
constexpr int backgroundHigh = 200;

int cardHeight(int cardWidth) { return (cardWidth * 3 + 2) / 4; }  // 3/4 of the width, rounded

// splitmix64 of (seed, stream): independent cv::RNG states for the background and for the noise
// of every frame, so a frame's noise does not depend on which frames were rendered before.
uint64_t streamState(unsigned int seed, uint64_t stream) {
  uint64_t z = (static_cast<uint64_t>(seed) << 32) + stream * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// v reflected back and forth into [lo, hi], as a point bouncing between two walls.
double fold(double v, double lo, double hi) {
  const double range = hi - lo;
  if (!(range > 0)) return lo;
  double u = std::fmod(v - lo, 2 * range);
  if (u < 0) u += 2 * range;
  return u <= range ? lo + u : lo + 2 * range - u;
}

// Half extents of the card's bounding box about its centre, bounding the whole motion: the
// largest scale, and with rotation the circumscribed circle.
void largestHalfExtents(double& ex, double& ey, const SequenceOptions& o) {
  const double s = o.scale ? maxScale : 1.0;
  const double w = o.targetSize;
  const double h = cardHeight(o.targetSize);
  ex = o.rotate ? s * std::hypot(w, h) / 2 : s * w / 2;
  ey = o.rotate ? s * std::hypot(w, h) / 2 : s * h / 2;
}

struct Pose {
  double cx;
  double cy;
  double scale;
  double angle;  // radians, clockwise on screen
};

// The card starts upright, at scale 1, centred in the image. Without leave, the centre bounces
// between walls that keep the card's largest extent inside the image.
Pose poseAt(const SequenceOptions& o, unsigned int k) {
  const double t = k;
  Pose p{(o.width - 1) / 2.0, (o.height - 1) / 2.0, 1.0, 0.0};
  if (o.translate) {
    const double a = o.direction * pi / 180;
    p.cx += t * o.translationSpeed * std::cos(a);
    p.cy += t * o.translationSpeed * std::sin(a);
    if (!o.leave) {
      double ex, ey;
      largestHalfExtents(ex, ey, o);
      p.cx = fold(p.cx, ex - 0.5, o.width - 0.5 - ex);
      p.cy = fold(p.cy, ey - 0.5, o.height - 0.5 - ey);
    }
  }
  if (o.rotate) p.angle = t * o.rotationSpeed * pi / 180;
  if (o.scale) p.scale = std::exp(fold(t * o.scaleSpeed, -std::log(maxScale), std::log(maxScale)));
  return p;
}

// The similarity from card pixels to frame pixels at frame k: the card's centre pixel
// ((w - 1) / 2, (h - 1) / 2) goes to the pose's centre.
cv::Matx23d cardToFrame(const SequenceOptions& o, unsigned int k) {
  const Pose p = poseAt(o, k);
  const double c = p.scale * std::cos(p.angle);
  const double s = p.scale * std::sin(p.angle);
  const double mx = (o.targetSize - 1) / 2.0;
  const double my = (cardHeight(o.targetSize) - 1) / 2.0;
  return cv::Matx23d(c, -s, p.cx - (c * mx - s * my), s, c, p.cy - (s * mx + c * my));
}

cv::Scalar backgroundColour(cv::RNG& rng) {
  return cv::Scalar(rng.uniform(backgroundLow, backgroundHigh + 1),
                    rng.uniform(backgroundLow, backgroundHigh + 1),
                    rng.uniform(backgroundLow, backgroundHigh + 1));
}

// Clutter fixed by the seed: rectangles, discs, triangles and lines of random colours, about one
// shape per 3500 pixels.
cv::Mat makeBackground(const SequenceOptions& o) {
  cv::RNG rng(streamState(o.seed, 0));
  cv::Mat background(o.height, o.width, CV_8UC3, backgroundColour(rng));
  const int shapes = std::max(8, o.width * o.height / 3500);
  const int reach = std::max(4, std::max(o.width, o.height) / 8);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point c(rng.uniform(0, o.width), rng.uniform(0, o.height));
    const cv::Scalar colour = backgroundColour(rng);
    const int kind = rng.uniform(0, 4);
    if (kind == 0) {
      const cv::Point corner(c.x + rng.uniform(-reach, reach), c.y + rng.uniform(-reach, reach));
      cv::rectangle(background, c, corner, colour, cv::FILLED);
    } else if (kind == 1) {
      cv::circle(background, c, rng.uniform(2, reach / 2), colour, cv::FILLED, cv::LINE_AA);
    } else if (kind == 2) {
      cv::Point triangle[3] = {c, c, c};
      for (cv::Point& q : triangle)
        q += cv::Point(rng.uniform(-reach, reach), rng.uniform(-reach, reach));
      cv::fillConvexPoly(background, triangle, 3, colour, cv::LINE_AA);
    } else {
      const cv::Point end(c.x + rng.uniform(-2 * reach, 2 * reach),
                          c.y + rng.uniform(-2 * reach, 2 * reach));
      cv::line(background, c, end, colour, rng.uniform(1, 5), cv::LINE_AA);
    }
  }
  return background;
}

// The printed card, w x 3/4 w: a white rim, a black frame, and inside it a checkerboard, diagonal
// stripes, the word KORVA and a right triangle, all drawn with integer coordinates.
cv::Mat makeCard(int w) {
  const int h = cardHeight(w);
  cv::Mat card(h, w, CV_8UC3, cardWhite);
  const int rim = std::max(2, w / 24);
  const int frame = std::max(2, w / 30);
  const int gap = std::max(2, w / 40);
  card(cv::Rect(rim, rim, w - 2 * rim, h - 2 * rim)).setTo(cardBlack);
  const int inner = rim + frame;
  card(cv::Rect(inner, inner, w - 2 * inner, h - 2 * inner)).setTo(cardWhite);
  const cv::Rect inside(inner + gap, inner + gap, w - 2 * (inner + gap), h - 2 * (inner + gap));
  const int topHeight = inside.height * 11 / 20;
  const int halfWidth = (inside.width - gap) / 2;

  const cv::Rect checker(inside.x, inside.y, halfWidth, topHeight);
  constexpr int checkerColumns = 4;
  constexpr int checkerRows = 3;
  for (int i = 0; i < checkerColumns; ++i) {
    for (int j = 0; j < checkerRows; ++j) {
      if ((i + j) % 2 != 0) continue;
      const cv::Point from(checker.x + i * checker.width / checkerColumns,
                           checker.y + j * checker.height / checkerRows);
      const cv::Point to(checker.x + (i + 1) * checker.width / checkerColumns,
                         checker.y + (j + 1) * checker.height / checkerRows);
      card(cv::Rect(from, to)).setTo(cardBlack);
    }
  }

  // Bands at 45 degrees, drawn into the panel's own view so that they end at its border.
  cv::Mat stripes = card(
      cv::Rect(checker.x + halfWidth + gap, inside.y, inside.width - halfWidth - gap, topHeight));
  const int band = std::max(2, stripes.rows / 4);
  for (int x = -stripes.rows; x < stripes.cols; x += 2 * band) {
    const cv::Point parallelogram[4] = {{x, 0},
                                        {x + band, 0},
                                        {x + band + stripes.rows, stripes.rows},
                                        {x + stripes.rows, stripes.rows}};
    cv::fillConvexPoly(stripes, parallelogram, 4, stripeBlue);
  }

  const int bottomY = inside.y + topHeight + gap;
  const int bottomHeight = inside.y + inside.height - bottomY;
  const int textWidth = inside.width * 13 / 20;
  const int thickness = std::max(1, w / 50);
  int baseline = 0;
  const cv::Size unit =
      cv::getTextSize("KORVA", cv::FONT_HERSHEY_SIMPLEX, 1.0, thickness, &baseline);
  const double fontScale = std::min(static_cast<double>(textWidth) / unit.width,
                                    static_cast<double>(bottomHeight) / unit.height);
  const cv::Point origin(inside.x,
                         bottomY + (bottomHeight + static_cast<int>(fontScale * unit.height)) / 2);
  cv::putText(card, "KORVA", origin, cv::FONT_HERSHEY_SIMPLEX, fontScale, cardBlack, thickness,
              cv::LINE_AA);

  const int triangleLeft = inside.x + textWidth + gap;
  const cv::Point triangle[3] = {{triangleLeft, bottomY + bottomHeight - 1},
                                 {inside.x + inside.width - 1, bottomY + bottomHeight - 1},
                                 {inside.x + inside.width - 1, bottomY}};
  cv::fillConvexPoly(card, triangle, 3, triangleRed);
  return card;
}

// Everything of a sequence that does not change from frame to frame.
struct Scene {
  cv::Mat background;
  cv::Mat card;
  cv::Mat cardCover;  // 255 over the card, warped along with it to give the coverage
};

Scene makeScene(const SequenceOptions& o) {
  Scene scene{makeBackground(o), makeCard(o.targetSize), cv::Mat()};
  scene.cardCover = cv::Mat(scene.card.size(), CV_8U, cv::Scalar(255));
  return scene;
}

// An upright bar, 0.3 of the card's width, crossing the card from left to right during the
// middle third of the sequence: at the start of the span it touches the card's left side, at the
// end its right side.
void drawOccluder(cv::Mat& frame, const SequenceOptions& o, unsigned int k) {
  const unsigned int first = o.frames / 3;
  const unsigned int last = 2 * o.frames / 3;
  if (k < first || k > last) return;
  const double u = last > first ? static_cast<double>(k - first) / (last - first) : 0.5;
  const Pose p = poseAt(o, k);
  const double w = o.targetSize * p.scale;
  const double barWidth = 0.3 * w;
  const double barHeight = 1.6 * std::max(w, cardHeight(o.targetSize) * p.scale);
  const double x = p.cx + (u - 0.5) * (w + barWidth);
  constexpr double one = 1 << drawShift;
  const auto fixed = [](double v) { return static_cast<int>(std::lround(v * one)); };
  const int left = fixed(x - barWidth / 2);
  const int right = fixed(x + barWidth / 2);
  const int top = fixed(p.cy - barHeight / 2);
  const int bottom = fixed(p.cy + barHeight / 2);
  const cv::Point bar[4] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  cv::fillConvexPoly(frame, bar, 4, occluderGreen, cv::LINE_AA, drawShift);
}

// Camera effects in order: blur, then a horizontal shading that deepens to its strongest in the
// middle of the sequence (1 - illumination at the right border, half that dimming at the left),
// then Gaussian noise drawn from the frame's own stream.
void applyEffects(cv::Mat& frame, const SequenceOptions& o, unsigned int k) {
  if (o.blur > 0) cv::GaussianBlur(frame, frame, cv::Size(), o.blur, o.blur);
  if (!(o.illumination > 0) && !(o.noise > 0)) return;
  cv::Mat work;
  frame.convertTo(work, CV_32FC3);
  if (o.illumination > 0 && o.frames > 1) {
    const double phase = std::sin(pi * k / (o.frames - 1));
    std::vector<float> gain(o.width);
    for (int x = 0; x < o.width; ++x) {
      gain[x] = static_cast<float>(1 - o.illumination * phase * (0.5 + 0.5 * x / (o.width - 1)));
    }
    for (int y = 0; y < o.height; ++y) {
      float* row = work.ptr<float>(y);
      for (int x = 0; x < o.width; ++x) {
        for (int c = 0; c < 3; ++c) row[3 * x + c] *= gain[x];
      }
    }
  }
  if (o.noise > 0) {
    cv::Mat noise(work.size(), CV_32FC3);
    cv::RNG rng(streamState(o.seed, 1 + static_cast<uint64_t>(k)));
    rng.fill(noise, cv::RNG::NORMAL, 0, o.noise);
    work += noise;
  }
  work.convertTo(frame, CV_8U);
}

void renderScene(cv::Mat& frame, double* polygon, const Scene& scene, const SequenceOptions& o,
                 unsigned int k) {
  const cv::Matx23d m = cardToFrame(o, k);
  const cv::Size size(o.width, o.height);
  cv::Mat card;
  cv::Mat cover;
  cv::warpAffine(scene.card, card, m, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::warpAffine(scene.cardCover, cover, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
  frame.create(size, CV_8UC3);
  for (int y = 0; y < o.height; ++y) {
    const uchar* a = cover.ptr<uchar>(y);
    const uchar* t = card.ptr<uchar>(y);
    const uchar* b = scene.background.ptr<uchar>(y);
    uchar* out = frame.ptr<uchar>(y);
    for (int x = 0; x < o.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int i = 3 * x + c;
        out[i] = static_cast<uchar>((t[i] * a[x] + b[i] * (255 - a[x]) + 127) / 255);
      }
    }
  }
  if (o.occlusion) drawOccluder(frame, o, k);
  applyEffects(frame, o, k);
  groundTruth(polygon, o, k);
}

bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

bool SequenceOptions::isValid(std::string* error) const {
  if (!(frames >= 1 && frames <= maxFrames))
    return fail(error, "frames must be between 1 and 99999999");
  if (width < minTargetSize || width > maxImageSide || height < minTargetSize ||
      height > maxImageSide) {
    return fail(error, "width and height must be between 32 and 8192");
  }
  if (targetSize < minTargetSize || targetSize > width || cardHeight(targetSize) > height) {
    return fail(error, "the target must be at least 32 pixels wide and fit in the image");
  }
  struct Range {
    double value;
    double low;
    double high;
    const char* message;
  };
  const Range ranges[] = {
      {translationSpeed, 0, 1000, "translation speed must be between 0 and 1000 pixels per frame"},
      {direction, -360, 360, "direction must be between -360 and 360 degrees"},
      {rotationSpeed, -45, 45, "rotation speed must be between -45 and 45 degrees per frame"},
      {scaleSpeed, -0.1, 0.1, "scale speed must be between -0.1 and 0.1 per frame"},
      {noise, 0, 64, "noise must be between 0 and 64 grey levels"},
      {blur, 0, 10, "blur must be between 0 and 10 pixels"},
      {illumination, 0, 0.9, "illumination must be between 0 and 0.9"},
  };
  for (const Range& r : ranges) {
    if (!(r.value >= r.low && r.value <= r.high)) return fail(error, r.message);
  }
  if (jpegQuality < 1 || jpegQuality > 100)
    return fail(error, "JPEG quality must be between 1 and 100");
  if (occlusion && frames < 3) return fail(error, "occlusion needs at least 3 frames");
  if (leave && !(translate && translationSpeed > 0)) {
    return fail(error, "leave needs a translation with a positive speed");
  }
  double ex, ey;
  largestHalfExtents(ex, ey, *this);
  if (!leave && (2 * ex > width || 2 * ey > height)) {
    return fail(error, "the target does not fit in the image at its largest scale and rotation");
  }
  return true;
}

const SequencePreset SEQUENCE_PRESETS[] = {
    {"translation", "slow translation, 1.5 pixels per frame", [](SequenceOptions&) {}},
    {"rotation-scale", "rotation 0.75 degrees and scale 0.6 % per frame, no translation",
     [](SequenceOptions& o) {
       o.translate = false;
       o.rotate = true;
       o.rotationSpeed = 0.75;
       o.scale = true;
       o.scaleSpeed = 0.006;
     }},
    {"occlusion", "translation 1 pixel per frame, a bar passes over the middle third",
     [](SequenceOptions& o) {
       o.translationSpeed = 1;
       o.occlusion = true;
     }},
    {"leave", "the target runs out to the right at 8 pixels per frame",
     [](SequenceOptions& o) {
       o.translationSpeed = 8;
       o.direction = 0;
       o.leave = true;
     }},
    {"noisy", "translation and slow rotation with noise, blur and shading",
     [](SequenceOptions& o) {
       o.rotate = true;
       o.rotationSpeed = 0.3;
       o.noise = 6;
       o.blur = 1;
       o.illumination = 0.3;
     }},
};
const unsigned int sequencePresetCount = sizeof(SEQUENCE_PRESETS) / sizeof(SEQUENCE_PRESETS[0]);

bool applyPreset(SequenceOptions& options, const std::string& name) {
  for (const SequencePreset& preset : SEQUENCE_PRESETS) {
    if (name != preset.name) continue;
    SequenceOptions o;
    o.seed = options.seed;
    o.frames = options.frames;
    o.width = options.width;
    o.height = options.height;
    o.targetSize = options.targetSize;
    o.jpegQuality = options.jpegQuality;
    preset.apply(o);
    options = o;
    return true;
  }
  return false;
}

void groundTruth(double* polygon, const SequenceOptions& options, unsigned int k) {
  const cv::Matx23d m = cardToFrame(options, k);
  // The card's outline runs half a pixel outside its outermost pixel centres.
  const double right = options.targetSize - 0.5;
  const double bottom = cardHeight(options.targetSize) - 0.5;
  const double corners[polygonLength] = {-0.5, -0.5, right, -0.5, right, bottom, -0.5, bottom};
  for (unsigned int i = 0; i < polygonLength; i += 2) {
    polygon[i] = m(0, 0) * corners[i] + m(0, 1) * corners[i + 1] + m(0, 2);
    polygon[i + 1] = m(1, 0) * corners[i] + m(1, 1) * corners[i + 1] + m(1, 2);
  }
}

void renderFrame(cv::Mat& frame, double* polygon, const SequenceOptions& options, unsigned int k) {
  if (!options.isValid(nullptr)) throw "invalid sequence options";
  renderScene(frame, polygon, makeScene(options), options, k);
}

bool writeSequence(const std::string& folder, const SequenceOptions& options, std::string* error) {
  if (!options.isValid(error)) return false;
  const std::filesystem::path root(folder);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(error, "cannot create " + folder + ": " + ec.message());
  const Scene scene = makeScene(options);
  const std::vector<int> jpegParameters{cv::IMWRITE_JPEG_QUALITY, options.jpegQuality};
  std::string lines;
  cv::Mat frame;
  double polygon[polygonLength];
  for (unsigned int k = 0; k < options.frames; ++k) {
    renderScene(frame, polygon, scene, options, k);
    char name[16];
    std::snprintf(name, sizeof name, "%08u.jpg", k + 1);
    const std::string path = (root / name).string();
    bool written = false;
    try {
      written = cv::imwrite(path, frame, jpegParameters);
    } catch (const cv::Exception& e) {
      return fail(error, "cannot write " + path + ": " + e.what());
    }
    if (!written) return fail(error, "cannot write " + path);
    char line[256];
    std::snprintf(line, sizeof line, "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f\n", polygon[0],
                  polygon[1], polygon[2], polygon[3], polygon[4], polygon[5], polygon[6],
                  polygon[7]);
    lines += line;
  }
  const std::string path = (root / "groundtruth.txt").string();
  std::ofstream file(path, std::ios::binary);
  file << lines;
  file.close();
  if (!file) return fail(error, "cannot write " + path);
  return true;
}

}  // namespace korva
