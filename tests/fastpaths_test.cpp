// The fast paths of the per-frame and per-hypothesis work against the plain routines they stand
// in for: each must give the same doubles, bit for bit (NaN and the sign of zero included), on
// data that reaches its special cases. Expected values come from the reference routine run on the
// layout or the data it was written for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "algebra.h"
#include "corrs.h"
#include "cvutils.h"
#include "geometry.h"
#include "parallel.h"
#include "ransacTools.h"

namespace {

using namespace korva;

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bitsOf(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Bit-for-bit equality of n doubles, reporting the first difference.
void expectSameBits(const double* actual, const double* expected, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bitsOf(actual[i]) != bitsOf(expected[i])) {
      ADD_FAILURE() << "element " << i << ": " << actual[i] << " instead of " << expected[i];
      return;
    }
  }
}

void expectSameBits(const cv::Mat& actual, const cv::Mat& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  ASSERT_EQ(actual.type(), CV_64F);
  ASSERT_EQ(expected.type(), CV_64F);
  for (int r = 0; r < actual.rows; ++r) {
    SCOPED_TRACE(r);
    expectSameBits(actual.ptr<double>(r), expected.ptr<double>(r), actual.cols);
  }
}

// Runs check() with the pool at each of these thread counts: one thread is the single-thread form
// itself, the others cut the inputs (large enough for it) into many ranges. Restores the count.
template <typename Check>
void atEveryThreadCount(Check check) {
  const unsigned int before = threadCount();
  for (const unsigned int threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    setThreadCount(threads);
    check();
  }
  setThreadCount(before);
}

cv::Mat randomImage(int rows, int cols, unsigned int seed) {
  cv::Mat m(rows, cols, CV_64F);
  cv::theRNG().state = seed;
  cv::randu(m, cv::Scalar(0), cv::Scalar(1));
  return m;
}

// A field of +0.0 with values in a blob (its outline filled, the inside in part), one corner
// -0.0; the blob is cut by the border when it is placed there.
cv::Mat sparseField(int rows, int cols, cv::Rect blob, unsigned int seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  cv::Mat field = cv::Mat::zeros(rows, cols, CV_64F);
  blob &= cv::Rect(0, 0, cols, rows);
  for (int y = blob.y; y < blob.y + blob.height; ++y) {
    for (int x = blob.x; x < blob.x + blob.width; ++x) {
      const bool outline = y == blob.y || x == blob.x || y == blob.y + blob.height - 1 ||
                           x == blob.x + blob.width - 1;
      if (outline || unit(gen) < 0.3) field.at<double>(y, x) = 0.1 + 3 * unit(gen);
    }
  }
  if (!blob.empty()) field.at<double>(blob.y, blob.x) = -0.0;
  return field;
}

TEST(FastPaths, RowMajorGradientMatchesTheColumnStoredOne) {
  const cv::Size SIZES[] = {{2, 2}, {5, 7}, {64, 48}, {37, 230}};
  atEveryThreadCount([&] {
    for (const cv::Size& size : SIZES) {
      SCOPED_TRACE(size);
      const cv::Mat F = randomImage(size.height, size.width, 3);
      const cv::Mat T = F.t();  // column-stored with leading dimension = rows
      std::vector<cv::Mat> rowMajor(4), columns(4);
      for (int k = 0; k < 4; ++k) {
        rowMajor[k] = cv::Mat(size, CV_64F, cv::Scalar(7));
        columns[k] = cv::Mat(size.width, size.height, CV_64F, cv::Scalar(7));
      }
      const auto view = [](std::vector<cv::Mat>& m) {
        return GradientD{m[0].ptr<double>(), m[1].ptr<double>(), m[2].ptr<double>(),
                         m[3].ptr<double>()};
      };
      unsigned int region[4] = {1, 1, static_cast<unsigned int>(size.width),
                                static_cast<unsigned int>(size.height)};
      getGradient(view(columns), T.ptr<double>(), size.height, size.width, region);
      getGradientRowMajor(view(rowMajor), F.ptr<double>(), size.height, size.width);
      for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        expectSameBits(rowMajor[k], cv::Mat(columns[k].t()));
      }
    }
  });
}

TEST(FastPaths, GradientOfAFrameMatchesTheTransposedComputation) {
  cv::Mat frame(48, 64, CV_8UC3);
  cv::theRNG().state = 11;
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::rectangle(frame, cv::Rect(10, 8, 30, 20), cv::Scalar(250, 240, 230), cv::FILLED);

  // The computation as first written: on the transposed intensity, transposed back.
  cv::Mat grey, intensity;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(intensity, CV_64F);
  intensity.convertTo(intensity, CV_64F, 0.00392156862745098);
  cv::GaussianBlur(intensity, intensity, cv::Size(7, 7), 0.8, 0, cv::BORDER_DEFAULT);
  const cv::Mat T = intensity.t();
  std::vector<cv::Mat> buffers{T.clone(), T.clone(), T.clone(), T.clone()};
  unsigned int region[4] = {1, 1, 64, 48};
  getGradient({buffers[0].ptr<double>(), buffers[1].ptr<double>(), buffers[2].ptr<double>(),
               buffers[3].ptr<double>()},
              T.ptr<double>(), 48, 64, region);
  atEveryThreadCount([&] {
    Gradient fast;
    gradientFromBGR8u(frame, fast);
    expectSameBits(fast.dx, cv::Mat(buffers[0].t()));
    expectSameBits(fast.dy, cv::Mat(buffers[1].t()));
    expectSameBits(fast.orientation, cv::Mat(buffers[2].t()));
    expectSameBits(fast.magnitude, cv::Mat(buffers[3].t()));
  });
}

// The point quality update element by element over the whole field, as its contract states it,
// on row-major images: carry and fade by the inverse motion, then the reinforcement.
cv::Mat referencePtQuality(const cv::Mat& field, const std::vector<unsigned int>& corrs,
                           const std::vector<double>& lines, const cv::Mat& A, double decay,
                           const Evidence& evidence) {
  const int rows = field.rows, cols = field.cols;
  const auto old = [&](int r, int c) { return field.at<double>(r - 1, c - 1); };
  double a[9];
  for (int k = 0; k < 9; ++k) a[k] = A.at<double>(k % 3, k / 3);
  double b[9];
  std::copy(a, a + 9, b);
  inv3(b);
  cv::Mat out(rows, cols, CV_64F);
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      const double x = b[0] * static_cast<double>(c) + b[3] * static_cast<double>(r) + b[6];
      const double y = b[1] * static_cast<double>(c) + b[4] * static_cast<double>(r) + b[7];
      double value = 0;
      if (x >= 1 && x < cols && y >= 1 && y < rows) {
        const int cx = static_cast<int>(x), ry = static_cast<int>(y);
        const double fx = x - cx, fy = y - ry;
        value = decay * ((1 - fx) * (1 - fy) * old(ry, cx) + fx * (1 - fy) * old(ry, cx + 1) +
                         (1 - fx) * fy * old(ry + 1, cx) + fx * fy * old(ry + 1, cx + 1));
      }
      out.at<double>(r - 1, c - 1) = value;
    }
  }
  const double rot = a2rot(a);
  for (size_t k = 0; 4 * k < corrs.size(); ++k) {
    const double x1 = corrs[4 * k], y1 = corrs[4 * k + 1];
    const double l = std::trunc(a[0] * x1 + a[3] * y1 + a[6] + 0.5);
    const double m = std::trunc(a[1] * x1 + a[4] * y1 + a[7] + 0.5);
    if (!(l >= 1 && l <= cols && m >= 1 && m <= rows)) continue;
    const int li = static_cast<int>(l), mi = static_cast<int>(m);
    const bool inside = x1 >= 1 && x1 <= cols && y1 >= 1 && y1 <= rows;
    const double previous = inside ? old(static_cast<int>(y1), static_cast<int>(x1)) : 0.0;
    const double v = (0.5 * std::cos(std::atan2(lines[3 * k + 1], lines[3 * k]) + rot -
                                     evidence.nearestOrientation.at<double>(mi - 1, li - 1)) +
                      0.5) *
                         evidence.proximity.at<double>(mi - 1, li - 1) +
                     decay * previous;
    double& landing = out.at<double>(mi - 1, li - 1);
    if (v > landing) landing = v;
  }
  return out;
}

// updatePtQualityWrapper works on the row-major field and samples only near its values; the
// element-by-element update and the column-stored worker on the transposes are the references.
TEST(FastPaths, PointQualityUpdateMatchesTheColumnStoredWorker) {
  struct Case {
    const char* name;
    cv::Rect blob;
    double angle, scale, tx, ty, decay;
  };
  const Case CASES[] = {
      {"still", {20, 12, 18, 14}, 0, 1, 0, 0, 0.9},
      {"turned and moved", {20, 12, 18, 14}, 0.2, 1.05, 3.4, -2.7, 0.9},
      {"moved out of the field", {2, 2, 10, 10}, 0, 1, -6.5, -5.2, 0.9},
      {"blob on the border", {54, 38, 20, 20}, -0.1, 0.97, 1.3, 0.6, 0.9},
      {"empty field", {0, 0, 0, 0}, 0.1, 1, 2, 2, 0.9},
      {"negative decay", {20, 12, 18, 14}, 0.05, 1, 1.5, 0.5, -0.5},
      {"NaN decay", {20, 12, 18, 14}, 0.05, 1, 1.5, 0.5, NOT_A_NUMBER},
  };
  // The taller field is also copied in strips before the update.
  const int cols = 64;
  for (const int rows : {48, 144}) {
    for (const Case& c : CASES) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << rows << " rows");
      const cv::Mat field = sparseField(rows, cols, c.blob, 5);
      Evidence evidence{randomImage(rows, cols, 6), randomImage(rows, cols, 7) * 6 - 3};
      cv::Mat A = cv::Mat::eye(3, 3, CV_64F);
      A.at<double>(0, 0) = A.at<double>(1, 1) = c.scale * std::cos(c.angle);
      A.at<double>(1, 0) = c.scale * std::sin(c.angle);
      A.at<double>(0, 1) = -A.at<double>(1, 0);
      A.at<double>(0, 2) = c.tx;
      A.at<double>(1, 2) = c.ty;
      std::vector<unsigned int> corrs;
      std::vector<double> lines;
      for (unsigned int k = 0; k < 40; ++k) {
        corrs.insert(corrs.end(), {(7 * k) % cols, (5 * k) % rows, 0, 0});
        lines.insert(lines.end(), {std::cos(0.3 * k), std::sin(0.3 * k), -1.0 * k});
      }

      const cv::Mat old = field.t();
      cv::Mat expected = old.clone();
      const cv::Mat At = A.t();
      const cv::Mat proximity = evidence.proximity.t();
      const cv::Mat orientation = evidence.nearestOrientation.t();
      updatePtQuality(expected.ptr<double>(), old.ptr<double>(), corrs.data(), lines.data(),
                      At.ptr<double>(), c.decay, proximity.ptr<double>(), orientation.ptr<double>(),
                      rows, cols, 40);
      const cv::Mat reference = referencePtQuality(field, corrs, lines, A, c.decay, evidence);
      atEveryThreadCount([&] {
        cv::Mat fast = field.clone();
        updatePtQualityWrapper(fast, corrs, lines, A, c.decay, evidence);
        expectSameBits(fast, cv::Mat(expected.t()));
        expectSameBits(fast, reference);
        // The column-stored worker carries its field in strips too.
        cv::Mat columns = old.clone();
        updatePtQuality(columns.ptr<double>(), old.ptr<double>(), corrs.data(), lines.data(),
                        At.ptr<double>(), c.decay, proximity.ptr<double>(),
                        orientation.ptr<double>(), rows, cols, 40);
        expectSameBits(columns, expected);
      });
    }
  }
}

// The rectangle blurred is that of the values widened once by the kernel radius, in strips of
// rows; the cases put values against the borders, where the border rule reflects them.
TEST(FastPaths, SparseBlurMatchesTheWholeImageBlur) {
  struct Case {
    const char* name;
    cv::Rect blob;
    double sigma;
  };
  const Case CASES[] = {
      {"small sigma", {60, 40, 50, 40}, 0.78},
      {"weights sigma", {60, 40, 50, 40}, 3},
      {"touching the border", {-10, 100, 40, 60}, 2.2},
      {"kernel wider than the image", {70, 50, 10, 10}, 40},
      {"in a corner, wide kernel", {185, 150, 30, 30}, 9},
      {"one row high", {30, 80, 120, 1}, 1.4},
      {"nothing but +0.0", {0, 0, 0, 0}, 3},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const cv::Mat field = sparseField(160, 200, c.blob, 9);
    cv::Mat whole;
    cv::GaussianBlur(field, whole, cv::Size(0, 0), c.sigma, 0, cv::BORDER_DEFAULT);
    atEveryThreadCount([&] {
      cv::Mat sparse(3, 3, CV_64F, cv::Scalar(5));  // reallocated to the field's size
      blurSparseField(field, sparse, c.sigma);
      expectSameBits(sparse, whole);
      // A buffer of the right size is overwritten everywhere.
      cv::Mat reused(field.size(), CV_64F, cv::Scalar(5));
      blurSparseField(field, reused, c.sigma);
      expectSameBits(reused, whole);
    });
  }
}

TEST(FastPaths, SortByAngleGivesTheOrderOfQsortWithCompareAngle) {
  std::mt19937 gen(13);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  std::vector<double> records(200 * recordStride);
  for (unsigned int k = 0; k < 200; ++k) {
    double* r = records.data() + k * recordStride;
    // Repeated angles, opposite polarities and undefined lines give ties and NaN keys.
    const double a = k % 7 == 0 ? 1.0 : angle(gen);
    const double flip = k % 5 == 0 ? -1 : 1;
    r[0] = k % 23 == 0 ? NOT_A_NUMBER : flip * std::cos(a);
    r[1] = flip * std::sin(a);
    for (unsigned int i = 2; i < recordStride; ++i) r[i] = k + 0.01 * i;
  }
  std::vector<double> expected = records;
  std::qsort(expected.data(), 200, recordStride * sizeof(double), compareAngle);
  sortByAngle(records.data(), 200);
  expectSameBits(records.data(), expected.data(), records.size());
}

// Records of n correspondences with the corners of a box in a 64x48 image, the frame-1 points
// partly outside it; one line undefined and one horizontal.
struct ScoringScene {
  std::vector<double> records;
  cv::Mat evidence, orientation;
  double box1[8] = {10, 8, 10, 40, 50, 40, 50, 8};
  double box2[8] = {12, 9, 12, 41, 52, 41, 52, 9};
  unsigned int n = 60;

  ScoringScene() : evidence(randomImage(48, 64, 21)), orientation(randomImage(48, 64, 22) * 6) {
    std::mt19937 gen(23);
    std::uniform_real_distribution<double> unit(0, 1);
    records.resize(n * recordStride);
    for (unsigned int k = 0; k < n; ++k) {
      double* r = records.data() + k * recordStride;
      const double a1 = 6.3 * unit(gen), a2 = a1 + 0.2 * unit(gen);
      const double x = 70 * unit(gen) - 3, y = 52 * unit(gen) - 2;
      r[0] = std::cos(a1);
      r[1] = std::sin(a1);
      r[2] = -(r[0] * x + r[1] * y);
      r[3] = std::cos(a2);
      r[4] = std::sin(a2);
      r[5] = -(r[3] * x + r[4] * y) + unit(gen);
      r[6] = x;
      r[7] = y;
      r[8] = 1;
      r[9] = x + 1;
      r[10] = y;
      r[11] = 1;
      r[12] = k;
    }
    records[5 * recordStride] = records[5 * recordStride + 1] = 0;  // undefined line
    records[7 * recordStride] = 0;                                  // horizontal line
    records[7 * recordStride + 1] = 1;
  }

  // The row-major scoring data of the scene, with the normal angles of its records.
  EvidenceScoring scoring(const double* angles, bool absCos) const {
    return {records.data(),
            angles,
            n,
            recordStride,
            evidence.ptr<double>(),
            orientation.ptr<double>(),
            48,
            64,
            1,
            64,
            1.05,
            box2,
            box1,
            absCos};
  }
};

const double TRANSFORMS[][9] = {
    {1, 0, 0, 0, 1, 0, 0, 0, 1},
    {1.02, 0.05, 0, -0.05, 1.02, 0, 2.5, -1.5, 1},
    {0.9, -0.2, 0, 0.2, 0.9, 0, -40, 30, 1},
};

TEST(FastPaths, ScoringDataGivesTheEvidenceScore) {
  const ScoringScene s;
  const cv::Mat evidenceColumns = s.evidence.t(), orientationColumns = s.orientation.t();
  std::vector<double> angles(s.n);
  normalAnglesOf(angles.data(), s.records.data(), s.n, recordStride);
  for (bool absCos : {false, true}) {
    const EvidenceScoring rowMajor = s.scoring(angles.data(), absCos);
    for (const double* A : TRANSFORMS) {
      const double expected = evidenceScore(A, s.records.data(), evidenceColumns.ptr<double>(),
                                            orientationColumns.ptr<double>(), 1.05, s.box2, s.box1,
                                            48, 64, s.n, recordStride, absCos);
      const double fast = evidenceScore(A, rowMajor);
      EXPECT_EQ(bitsOf(fast), bitsOf(expected)) << fast << " vs " << expected;
    }
  }
}

// A score above the threshold comes out exact; one that cannot pass it may stop early, but never
// above the threshold.
TEST(FastPaths, BoundedScoreIsExactAboveItsThreshold) {
  ScoringScene s;
  s.n = 600;
  s.records.resize(s.n * recordStride);
  for (unsigned int k = 60; k < s.n; ++k) {
    std::copy(s.records.begin() + (k % 60) * recordStride,
              s.records.begin() + (k % 60 + 1) * recordStride,
              s.records.begin() + k * recordStride);
  }
  std::vector<double> angles(s.n);
  normalAnglesOf(angles.data(), s.records.data(), s.n, recordStride);
  const EvidenceScoring scoring = s.scoring(angles.data(), false);
  std::vector<size_t> pixels(s.n);
  std::vector<double> evidenceLeft(s.n);
  // Negative evidence (which proximities never are) must not break the bounds either.
  cv::Mat negative = s.evidence.clone();
  negative(cv::Rect(0, 0, 30, 20)) -= 0.7;
  for (const bool withNegative : {false, true}) {
    EvidenceScoring withEvidence = scoring;
    withEvidence.evidence = (withNegative ? negative : s.evidence).ptr<double>();
    const double maximum = evidenceMaximum(withEvidence.evidence, s.evidence.total());
    EXPECT_EQ(std::isinf(maximum), withNegative);
    for (double evidenceMax : {std::numeric_limits<double>::infinity(), maximum}) {
      const EvidenceScratch scratch{pixels.data(), evidenceLeft.data(), evidenceMax};
      for (const double* A : TRANSFORMS) {
        const double exact = evidenceScore(A, withEvidence);
        for (double threshold : {-0.1, 0.0, exact * 0.5, exact * 0.999, exact, exact * 1.5, 1.0}) {
          SCOPED_TRACE(threshold);
          const double bounded = evidenceScoreAbove(A, withEvidence, threshold, scratch);
          if (exact > threshold) {
            EXPECT_EQ(bitsOf(bounded), bitsOf(exact));
          } else {
            EXPECT_LE(bounded, threshold);
          }
        }
      }
    }
  }
}

TEST(FastPaths, LineDistanceTermsGiveTheLineDistances) {
  const ScoringScene s;
  std::vector<double> terms(3 * s.n);
  lineDistTerms(terms.data(), s.records.data(), s.n, s.box1, recordStride);
  for (const double* A : TRANSFORMS) {
    std::vector<double> expected(s.n), fast(s.n);
    aLineDistSqU(expected.data(), A, s.records.data(), s.n, s.box1, recordStride, nullptr);
    aLineDistSqTerms(fast.data(), A, s.records.data(), terms.data(), s.n, s.box1, recordStride);
    expectSameBits(fast.data(), expected.data(), s.n);
  }
}

// The evidence images as first written, with OpenCV's matrix expressions.
TEST(FastPaths, EvidenceImagesMatchTheMatrixExpressions) {
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(30, 30, 30));
  cv::rectangle(frame, cv::Rect(12, 10, 30, 22), cv::Scalar(220, 200, 210), cv::FILLED);
  cv::circle(frame, cv::Point(50, 30), 8, cv::Scalar(90, 160, 40), cv::FILLED);
  Gradient gradient;
  gradientFromBGR8u(frame, gradient);

  cv::Mat edges, proximity, labels;
  cv::cvtColor(frame, edges, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(edges, edges, cv::Size(13, 13), 2, 0, cv::BORDER_DEFAULT);
  cv::Canny(edges, edges, 15, 30, 3, false);
  edges = 255 - edges;
  cv::distanceTransform(edges, proximity, labels, cv::DIST_L2, 5, cv::DIST_LABEL_PIXEL);
  std::vector<cv::Point> table{{-1, -1}};
  for (int i = 0; i < 48; ++i) {
    for (int j = 0; j < 64; ++j) {
      if (proximity.at<float>(i, j) == 0) table.emplace_back(j, i);
    }
  }
  ASSERT_GT(table.size(), 10u);
  proximity.convertTo(proximity, CV_64F);
  proximity = 1.0 / (proximity + 1);
  cv::Mat nearest = cv::Mat::zeros(48, 64, CV_64F);
  for (int i = 0; i < 48; ++i) {
    for (int j = 0; j < 64; ++j) {
      const cv::Point& e = table[labels.at<int>(i, j)];
      nearest.at<double>(i, j) = gradient.orientation.at<double>(e.y, e.x);
    }
  }
  atEveryThreadCount([&] {
    Evidence fast;
    evidenceFromBGR8u(frame, gradient, fast);
    expectSameBits(fast.proximity, proximity);
    expectSameBits(fast.nearestOrientation, nearest);
    // Found once for the frame's estimations, from the rows' maxima.
    EXPECT_EQ(bitsOf(fast.maximum),
              bitsOf(evidenceMaximum(proximity.ptr<double>(), proximity.total())));
  });
}

// The guided search reads frame-2 profiles from ProfileCache as bytes: each must be
// loadAppearance's profile times 255, whether it is kept, asked for again, outside the cache's
// reach or beyond its budget (a 100 x 100 reach of profiles of 6003 bytes exceeds 32 MB), and on
// a uniform frame, where one profile stands for all (also one that differs only in its last
// byte, or only in its first pixel, is not uniform).
TEST(FastPaths, CachedProfilesAreTheLoadedProfiles) {
  cv::Mat noise(100, 100, CV_8UC3);
  cv::theRNG().state = 41;
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::Mat grey(100, 100, CV_8UC3, cv::Scalar(17, 90, 200));
  cv::Mat lastByte = grey.clone();
  lastByte.at<cv::Vec3b>(99, 99)[2] = 201;
  cv::Mat firstPixel = grey.clone();
  firstPixel.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 0);
  const cv::Mat orientation = randomImage(100, 100, 43) * 7 - 3.5;
  struct Case {
    const char* name;
    const cv::Mat& frame;
    double s;
  };
  const Case cases[] = {{"noise", noise, 2.3},         {"noise", noise, 1000.0},
                        {"uniform", grey, 2.3},        {"uniform", grey, 40.0},
                        {"last byte", lastByte, 40.0}, {"first pixel", firstPixel, 40.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " s " << c.s);
    const cv::Mat& frame = c.frame;
    const double s = c.s;
    ProfileCache cache(frame, s, cv::Rect(0, 0, 100, s < 10 ? 60 : 100));
    const size_t length = (2 * static_cast<size_t>(std::ceil(s)) + 1) * 3;
    std::vector<double> loaded(length);
    std::vector<double> cached(length);
    std::vector<unsigned char> scratch(cache.length());
    for (int pass = 0; pass < 2; ++pass) {
      for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
          const double angle = orientation.at<double>(y, x);
          const unsigned char* bytes = cache.at(x, y, angle, scratch.data());
          for (size_t k = 0; k < length; ++k) cached[k] = bytes[k] / 255.0;
          loadAppearance(loaded.data(), frame, x, y, angle, s);
          expectSameBits(cached.data(), loaded.data(), length);
        }
      }
    }
    // Threads that read and fill one cache at once, each row asked for by two of them.
    const unsigned int before = threadCount();
    setThreadCount(8);
    ProfileCache concurrent(frame, s, cv::Rect(0, 0, 100, s < 10 ? 60 : 100));
    std::vector<std::uint8_t> wrong(200, 0);
    parallelFor(200, 1, [&](std::size_t begin, std::size_t end) {
      std::vector<double> loaded(length);
      std::vector<unsigned char> scratch(concurrent.length());
      for (std::size_t k = begin; k < end; ++k) {
        const int y = static_cast<int>(k < 100 ? k : 199 - k);
        for (int x = 0; x < 100; ++x) {
          const double angle = orientation.at<double>(y, x);
          const unsigned char* bytes = concurrent.at(x, y, angle, scratch.data());
          loadAppearance(loaded.data(), frame, x, y, angle, s);
          for (size_t i = 0; i < length; ++i) {
            if (bitsOf(bytes[i] / 255.0) != bitsOf(loaded[i])) wrong[k] = 1;
          }
        }
      }
    });
    setThreadCount(before);
    EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 1), 0);
  }
}

// The guided search as written, one profile loaded and compared in full for every candidate
// that passes the distance and orientation tests: the search, with its cached byte profiles and
// its comparison stopped where the candidate can no longer win, must move every correspondence
// to the same pixel.
void plainGuidedSearch(unsigned int* corrs, const Gradient& g1, const Gradient& g2,
                       const cv::Mat& frame1, const cv::Mat& frame2, double offset, double s,
                       bool polarityFree, unsigned int n) {
  const double R = 3 * s;
  const int samples = 2 * static_cast<int>(std::ceil(R)) + 1;
  const unsigned int rho = static_cast<unsigned int>(std::ceil(s));
  const unsigned int cn = frame2.channels();
  std::vector<double> p1((2 * rho + 1) * cn);
  std::vector<double> p2((2 * rho + 1) * cn);
  const auto inside = [&](int X, int Y) {
    return X >= 0 && X < frame2.cols && Y >= 0 && Y < frame2.rows;
  };
  for (unsigned int k = 0; k < n; ++k) {
    unsigned int* c = corrs + 4 * k;
    const double theta1 = g1.orientation.at<double>(c[1], c[0]);
    loadAppearance(p1.data(), frame1, c[0], c[1], theta1, s);
    double best = 0;
    const double cx = c[2];
    const double cy = c[3];
    for (int direction = -1; direction <= 1; ++direction) {
      const double phi = theta1 + offset + direction * 0.3141592653589793;
      const double dx = std::round(R * std::cos(phi));
      const double dy = std::round(R * std::sin(phi));
      const auto X = [&](int i) {
        return static_cast<int>(std::round(cx - dx + i * (2 * dx / (samples - 1))));
      };
      const auto Y = [&](int i) {
        return static_cast<int>(std::round(cy - dy + i * (2 * dy / (samples - 1))));
      };
      const auto m = [&](int i) { return g2.magnitude.at<double>(Y(i), X(i)); };
      for (int i = 1; i < samples; ++i) {
        if (!inside(X(i - 1), Y(i - 1)) || !inside(X(i), Y(i)) || !inside(X(i + 1), Y(i + 1)))
          continue;
        if (m(i) < m(i - 1) || m(i) < m(i + 1)) continue;
        const double w = std::min(1.125 - 0.375 * std::hypot(cx - X(i), cy - Y(i)) / R, 1.0);
        if (w < best) continue;
        const double theta2 = g2.orientation.at<double>(Y(i), X(i));
        const double cosine = std::cos(theta1 + offset - theta2);
        double score = (polarityFree ? std::fabs(cosine) : (cosine + 1) / 2) * w;
        if (score < best) continue;
        loadAppearance(p2.data(), frame2, X(i), Y(i), theta2, s);
        score = score * appearanceSimilarity(p1.data(), p2.data(), rho, cn);
        if (score > best) {
          best = score;
          c[2] = X(i);
          c[3] = Y(i);
        }
      }
    }
  }
}

TEST(FastPaths, GuidedSearchMovesCorrespondencesAsThePlainSearch) {
  // Blurred noise: edges everywhere, of every direction, with profiles that differ.
  cv::Mat frame1(120, 160, CV_8UC3);
  cv::theRNG().state = 47;
  cv::randu(frame1, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::GaussianBlur(frame1, frame1, cv::Size(0, 0), 2.5);
  cv::Mat warped;
  cv::warpAffine(frame1, warped, cv::getRotationMatrix2D(cv::Point2f(80, 60), 4, 1.03),
                 frame1.size());
  // Uniform frames: no edges, every sample a candidate, every profile the same; on the grey one
  // near the noise's mean some candidates win, on the black one none.
  const cv::Mat grey(frame1.size(), CV_8UC3, cv::Scalar::all(128));
  const cv::Mat black = cv::Mat::zeros(frame1.size(), CV_8UC3);
  Gradient g1;
  gradientFromBGR8u(frame1, g1);
  std::mt19937 gen(53);
  std::vector<unsigned int> corrs;
  for (int k = 0; k < 300; ++k) {
    const unsigned int x = gen() % 160;
    const unsigned int y = gen() % 120;
    const unsigned int x2 = std::min<unsigned int>(159, x + gen() % 5);
    const unsigned int y2 = std::min<unsigned int>(119, y + gen() % 5);
    corrs.insert(corrs.end(), {x, y, x2, y2});
  }
  const unsigned int n = static_cast<unsigned int>(corrs.size() / 4);
  const struct {
    const char* name;
    const cv::Mat& frame;
  } frames2[] = {{"warped", warped}, {"grey", grey}, {"black", black}};
  for (const auto& f2 : frames2) {
    const cv::Mat& frame2 = f2.frame;
    Gradient g2;
    gradientFromBGR8u(frame2, g2);
    for (const double s : {1.7, 4.0}) {
      for (const bool polarityFree : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << f2.name << " s " << s << " polarity-free " << polarityFree);
        std::vector<unsigned int> expected = corrs;
        plainGuidedSearch(expected.data(), g1, g2, frame1, frame2, 0.05, s, polarityFree, n);
        atEveryThreadCount([&] {
          std::vector<unsigned int> own = corrs;
          guidedEdgeSearchIteration(own.data(), g1, g2, frame1, frame2, 0.05, s, polarityFree, n);
          EXPECT_EQ(own, expected);
          // A cache shared with an earlier search on the same frame gives the same moves.
          ProfileCache shared(frame2, s, cv::Rect(0, 0, 160, 120));
          std::vector<unsigned int> first = corrs;
          guidedEdgeSearchIteration(first.data(), g1, g2, frame1, frame2, -0.1, s, polarityFree, n,
                                    &shared);
          std::vector<unsigned int> again = corrs;
          guidedEdgeSearchIteration(again.data(), g1, g2, frame1, frame2, 0.05, s, polarityFree, n,
                                    &shared);
          EXPECT_EQ(again, expected);
        });
        if (frame2.data == black.data) {
          EXPECT_EQ(expected, corrs);
        } else {
          EXPECT_NE(expected, corrs);
        }
      }
    }
  }
}

// Searches from several first frames into one second frame, as one loop over the threads, move
// each search's correspondences as that search alone does; blocks span the searches' borders,
// and a search may be empty or shorter than a block.
TEST(FastPaths, GuidedSearchesTogetherMoveAsEachAlone) {
  cv::theRNG().state = 71;
  cv::Mat frames1[2] = {cv::Mat(120, 160, CV_8UC3), cv::Mat(120, 160, CV_8UC3)};
  Gradient gradients1[2];
  for (int k = 0; k < 2; ++k) {
    cv::randu(frames1[k], cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(frames1[k], frames1[k], cv::Size(0, 0), 2.5);
    gradientFromBGR8u(frames1[k], gradients1[k]);
  }
  cv::Mat frame2;
  cv::warpAffine(frames1[0], frame2, cv::getRotationMatrix2D(cv::Point2f(80, 60), 4, 1.03),
                 frames1[0].size());
  Gradient g2;
  gradientFromBGR8u(frame2, g2);
  const struct {
    int frame1;
    double offset;
    unsigned int n;
  } cases[] = {{0, 0.05, 413}, {1, -0.1, 0}, {1, 0.3, 7}, {0, -0.2, 290}, {1, 0.0, 65}};
  std::mt19937 gen(73);
  std::vector<std::vector<unsigned int>> corrs;
  for (const auto& c : cases) {
    std::vector<unsigned int> list;
    for (unsigned int k = 0; k < c.n; ++k) {
      const unsigned int x = gen() % 160;
      const unsigned int y = gen() % 120;
      list.insert(list.end(), {x, y, std::min<unsigned int>(159, x + gen() % 5),
                               std::min<unsigned int>(119, y + gen() % 5)});
    }
    corrs.push_back(list);
  }
  for (const double s : {1.7, 4.0}) {
    SCOPED_TRACE(testing::Message() << "s " << s);
    std::vector<std::vector<unsigned int>> expected = corrs;
    for (std::size_t j = 0; j < expected.size(); ++j) {
      const int f = cases[j].frame1;
      plainGuidedSearch(expected[j].data(), gradients1[f], g2, frames1[f], frame2, cases[j].offset,
                        s, true, cases[j].n);
    }
    atEveryThreadCount([&] {
      std::vector<std::vector<unsigned int>> together = corrs;
      std::vector<GuidedSearch> searches;
      for (std::size_t j = 0; j < together.size(); ++j) {
        const int f = cases[j].frame1;
        searches.push_back(GuidedSearch{together[j].data(), gradients1[f], &frames1[f],
                                        cases[j].offset, cases[j].n});
      }
      ProfileCache profiles(frame2, s, cv::Rect(0, 0, 160, 120));
      guidedEdgeSearches(searches, g2, frame2, s, true, profiles);
      EXPECT_EQ(together, expected);
    });
    EXPECT_NE(expected, corrs);
  }
}

// The unguided search in blocks of correspondences on several threads moves each one as the
// search on one thread does.
TEST(FastPaths, UnguidedSearchMovesCorrespondencesAsOnOneThread) {
  cv::Mat frame(120, 160, CV_8UC3);
  cv::theRNG().state = 59;
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::GaussianBlur(frame, frame, cv::Size(0, 0), 2);
  Gradient gradient;
  gradientFromBGR8u(frame, gradient);
  std::mt19937 gen(61);
  std::vector<unsigned int> corrs;
  for (int k = 0; k < 2000; ++k) {
    const unsigned int x = gen() % 160, y = gen() % 120;
    corrs.insert(corrs.end(), {x, y, x, y});
  }
  for (const double s : {0.8, 3.0}) {
    SCOPED_TRACE(s);
    std::vector<unsigned int> expected = corrs;
    unguidedEdgeSearch(expected.data(), gradient, s, 2000);
    EXPECT_NE(expected, corrs);
    atEveryThreadCount([&] {
      std::vector<unsigned int> moved = corrs;
      unguidedEdgeSearch(moved.data(), gradient, s, 2000);
      EXPECT_EQ(moved, expected);
    });
  }
}

// WeightsF inverts with cv::Matx33d; the values must be those of cv::Mat::inv with DECOMP_LU.
TEST(FastPaths, FixedSizeInverseMatchesTheMatrixInverse) {
  std::mt19937 gen(31);
  std::uniform_real_distribution<double> unit(-2, 2);
  for (int k = 0; k < 2000; ++k) {
    const double x[4] = {unit(gen), unit(gen), 200 * unit(gen), 200 * unit(gen)};
    const cv::Matx33d M(x[0], -x[1], x[2], x[1], x[0], x[3], 0, 0, 1);
    const cv::Matx33d fast = M.inv(cv::DECOMP_LU);
    const cv::Mat expected = cv::Mat(M).inv(cv::DECOMP_LU);
    expectSameBits(fast.val, expected.ptr<double>(), 9);
  }
  const cv::Matx33d singular(1, 2, 3, 2, 4, 6, 0, 0, 0);
  expectSameBits(singular.inv(cv::DECOMP_LU).val,
                 cv::Mat(cv::Mat(singular).inv(cv::DECOMP_LU)).ptr<double>(), 9);
}

}  // namespace
