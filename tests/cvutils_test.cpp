#include "cvutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korva {
namespace {

constexpr double PI = 3.14159265358979323846;
const double NaN = std::numeric_limits<double>::quiet_NaN();

BBox makeBox(cv::Point2d c0, cv::Point2d c1, cv::Point2d c2, cv::Point2d c3) {
  BBox box;
  box.corners[0] = c0;
  box.corners[1] = c1;
  box.corners[2] = c2;
  box.corners[3] = c3;
  return box;
}

void expectSameCorners(const BBox& actual, const BBox& expected) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual.corners[i], expected.corners[i]);
  }
}

TEST(BBox, MakeCounterClockwiseReversesAClockwiseBoxOnce) {
  // Top-left, top-right, bottom-right, bottom-left: clockwise as seen in the image.
  BBox box = makeBox({10, 20}, {50, 20}, {50, 60}, {10, 60});
  box.lost = true;
  EXPECT_FALSE(box.is_counter_clockwise());

  testing::internal::CaptureStderr();
  box.make_counter_clockwise();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "******* SWITCHING FROM CLOCKWISE TO CCW BBOX\n");
  expectSameCorners(box, makeBox({10, 60}, {50, 60}, {50, 20}, {10, 20}));
  EXPECT_TRUE(box.lost);
  EXPECT_TRUE(box.is_counter_clockwise());

  // Already counter-clockwise: untouched and silent.
  testing::internal::CaptureStderr();
  box.make_counter_clockwise();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  expectSameCorners(box, makeBox({10, 60}, {50, 60}, {50, 20}, {10, 20}));
}

TEST(BBox, CounterClockwiseTestFollowsTheEdgeSum) {
  struct Case {
    const char* name;
    BBox box;
    bool ccw;
  };
  const double c = std::cos(0.3);
  const double s = std::sin(0.3);
  // A 40 x 20 rectangle rotated by 0.3 rad about (100, 100), corners listed like the upright
  // top-left, bottom-left, bottom-right, top-right.
  auto rotated = [&](double x, double y) {
    return cv::Point2d(100 + c * x - s * y, 100 + s * x + c * y);
  };
  const Case cases[] = {
      {"top side on y = 0", makeBox({0, 0}, {0, 40}, {50, 40}, {50, 0}), true},
      {"upright from bottom-left", makeBox({10, 60}, {50, 60}, {50, 20}, {10, 20}), true},
      {"rotated counter-clockwise",
       makeBox(rotated(-20, -10), rotated(-20, 10), rotated(20, 10), rotated(20, -10)), true},
      {"rotated clockwise",
       makeBox(rotated(-20, -10), rotated(20, -10), rotated(20, 10), rotated(-20, 10)), false},
      // (0,0) -> (0,0) contributes 0 / 0.
      {"zero-length edge on y = 0", makeBox({0, 0}, {0, 0}, {50, 40}, {50, 0}), false},
      {"not-a-number corner", makeBox({NaN, 20}, {10, 60}, {50, 60}, {50, 20}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.box.is_counter_clockwise(), k.ccw);
  }
}

// The edge sum of the orientation test as it stands for boxes inside the image: the reference the
// test must keep there.
bool edgeSumCounterClockwise(const BBox& box) {
  double sum = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d& from = box.corners[(i + 3) % 4];
    const cv::Point2d& to = box.corners[i];
    sum += (to.x - from.x) / (to.y + from.y);
  }
  return sum < 0;
}

// The parallelogram p, p + u, p + u + v, p + v.
BBox parallelogram(cv::Point2d p, cv::Point2d u, cv::Point2d v) {
  return makeBox(p, p + u, p + u + v, p + v);
}

TEST(BBox, CounterClockwiseTestKeepsTheEdgeSumAtOrBelowTheTop) {
  // Rectangles and parallelograms of every turn, both senses and several shapes, from the top row
  // down; among them thin parallelograms that the edge sum judges against their area's sign.
  unsigned int cases = 0;
  unsigned int againstArea = 0;
  for (double top : {0.0, 0.5, 30.0, 400.0}) {
    for (int step = 0; step < 72; ++step) {
      const double t = step * PI / 36;
      const cv::Point2d u(std::cos(t), std::sin(t));
      for (double length : {1.0, 40.0, 300.0}) {
        for (cv::Point2d v : {cv::Point2d(-u.y, u.x), cv::Point2d(u.y, -u.x),
                              cv::Point2d(-u.y + 0.9 * u.x, u.x + 0.9 * u.y),
                              cv::Point2d(0.02 * u.x - 0.01 * u.y, 0.02 * u.y + 0.01 * u.x)}) {
          BBox box = parallelogram({0, 0}, length * u, 20 * v);
          double minY = box.corners[0].y;
          for (const cv::Point2d& c : box.corners) minY = std::min(minY, c.y);
          for (cv::Point2d& c : box.corners) c += cv::Point2d(100, top - minY);
          SCOPED_TRACE(testing::Message() << "top " << top << ", turn " << step << ", box " << box);
          const bool reference = edgeSumCounterClockwise(box);
          EXPECT_EQ(box.is_counter_clockwise(), reference);
          double twiceArea = 0;
          for (int i = 0; i < 4; ++i) {
            const cv::Point2d& a = box.corners[i];
            const cv::Point2d& b = box.corners[(i + 1) % 4];
            twiceArea += a.x * b.y - b.x * a.y;
          }
          againstArea += reference != (twiceArea < 0);
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(againstArea, 0u) << "the table should hold boxes where only the edge sum decides";
  EXPECT_LT(againstArea, cases / 10);
}

TEST(BBox, CounterClockwiseTestIsRightForBoxesReachingAboveTheImage) {
  struct Case {
    const char* name;
    BBox box;
    bool ccw;
  };
  const Case cases[] = {
      // The edge sum gives 50 / 80 + 50 / 20 > 0 here: clockwise, and the box would be reversed.
      {"upright from top-left across y = 0", makeBox({0, -10}, {0, 40}, {50, 40}, {50, -10}), true},
      {"the same reversed", makeBox({50, -10}, {50, 40}, {0, 40}, {0, -10}), false},
      {"upright from bottom-left across y = 0", makeBox({0, 40}, {50, 40}, {50, -10}, {0, -10}),
       true},
      {"wholly above", makeBox({10, -60}, {10, -20}, {50, -20}, {50, -60}), true},
      {"wholly above, reversed", makeBox({50, -60}, {50, -20}, {10, -20}, {10, -60}), false},
      {"turned, one corner above", parallelogram({20, -5}, {-10, 30}, {40, 12}), true},
      {"turned, one corner above, reversed", parallelogram({20, -5}, {40, 12}, {-10, 30}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.box.is_counter_clockwise(), k.ccw);
    BBox repaired = k.box;
    testing::internal::CaptureStderr();
    repaired.make_counter_clockwise();
    EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), k.ccw);
    EXPECT_TRUE(repaired.is_counter_clockwise());
  }
}

TEST(BBox, PrintsCornersAndPoseInDefaultFormat) {
  BBox box = makeBox({10, 20}, {10, 60}, {50, 60}, {50, 20});
  box.lost = true;
  std::ostringstream text;
  text << box << "|" << poseFromBox(box);
  EXPECT_EQ(text.str(), "[[10, 20], [10, 60], [50, 60], [50, 20]]|[40, 60, 3.18888, 0]");
}

TEST(BBox, PoseUsesFirstCornerPlusHalfSumAndShorterSide) {
  // Top-left first: x = 10 + (10 + 50) / 2, y = 20 + (20 + 60) / 2, angle along the top side.
  const Pose4 topLeft = poseFromBox(makeBox({10, 20}, {10, 60}, {50, 60}, {50, 20}));
  EXPECT_DOUBLE_EQ(topLeft.x, 40);
  EXPECT_DOUBLE_EQ(topLeft.y, 60);
  EXPECT_DOUBLE_EQ(topLeft.logScale, std::log(40.0) - 0.5);
  EXPECT_DOUBLE_EQ(topLeft.angle, 0);

  // The same square from its bottom-left corner: y = 60 + (60 + 20) / 2, c0 -> c3 points up.
  const Pose4 bottomLeft = poseFromBox(makeBox({10, 60}, {50, 60}, {50, 20}, {10, 20}));
  EXPECT_DOUBLE_EQ(bottomLeft.x, 40);
  EXPECT_DOUBLE_EQ(bottomLeft.y, 100);
  EXPECT_DOUBLE_EQ(bottomLeft.angle, -PI / 2);

  // 50 wide, 30 high: the shorter side (c0-c1) sets the scale, whichever of the two it is.
  EXPECT_DOUBLE_EQ(poseFromBox(makeBox({0, 10}, {0, 40}, {50, 40}, {50, 10})).logScale,
                   std::log(30.0) - 0.5);
  EXPECT_DOUBLE_EQ(poseFromBox(makeBox({0, 10}, {0, 80}, {50, 80}, {50, 10})).logScale,
                   std::log(50.0) - 0.5);

  // A collapsed side gives ln 0.
  EXPECT_EQ(poseFromBox(makeBox({0, 0}, {0, 0}, {50, 40}, {50, 0})).logScale,
            -std::numeric_limits<double>::infinity());
}

TEST(BBox, RelativeShiftIsRmsCornerMoveOverMeanSize) {
  const BBox square = makeBox({100, 100}, {100, 140}, {140, 140}, {140, 100});
  EXPECT_EQ(square.getRelativeShift(square), 0);
  // Every corner moves by (3, 4), length 5; both sizes are 40.
  const BBox moved = makeBox({103, 104}, {103, 144}, {143, 144}, {143, 104});
  EXPECT_DOUBLE_EQ(square.getRelativeShift(moved), 0.125);
  EXPECT_DOUBLE_EQ(moved.getRelativeShift(square), 0.125);
  // Against a 20-side square sharing c0: corners move 0, 20, 20 sqrt 2, 20, so
  // sqrt((0 + 400 + 800 + 400) / 4) = 20 over the mean size 30.
  const BBox small = makeBox({100, 100}, {100, 120}, {120, 120}, {120, 100});
  EXPECT_DOUBLE_EQ(square.getRelativeShift(small), 20.0 / 30.0);
  // Two collapsed boxes: 0 / 0.
  EXPECT_TRUE(std::isnan(BBox().getRelativeShift(BBox())));
}

TEST(BBox, ProjectPtsUsesFirstTwoRowsAndKeepsLost) {
  BBox box = makeBox({1, 2}, {1, 5}, {4, 5}, {4, 2});
  box.lost = true;
  // The third row is deliberately not (0, 0, 1): it must not be read.
  const cv::Mat A = (cv::Mat_<double>(3, 3) << 2, 1, 10, -1, 3, 20, 5, 6, 7);
  const BBox out = projectPts(A, box);
  // x' = 2x + y + 10, y' = -x + 3y + 20.
  expectSameCorners(out, makeBox({14, 25}, {17, 34}, {23, 31}, {20, 22}));
  EXPECT_TRUE(out.lost);
  box.lost = false;
  EXPECT_FALSE(projectPts(A, box).lost);
}

TEST(BBox, U2aRecoversAPlantedAffineTransform) {
  // A general quadrilateral (not a parallelogram), so the fit is a real least-squares problem.
  const BBox box = makeBox({12, 30}, {15, 80}, {70, 75}, {60, 22});
  const cv::Mat identity = u2a(box, box, 'a');
  ASSERT_EQ(identity.type(), CV_64F);
  ASSERT_EQ(identity.size(), cv::Size(3, 3));
  EXPECT_LT(cv::norm(identity, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-9);

  const cv::Mat A = (cv::Mat_<double>(3, 3) << 1.1, -0.3, 12.5, 0.25, 0.9, -7.0, 0, 0, 1);
  const cv::Mat recovered = u2a(box, projectPts(A, box), 'a');
  EXPECT_LT(cv::norm(recovered, A, cv::NORM_INF), 1e-9);
}

TEST(BBox, U2aRejectsOtherTransformTypes) {
  const BBox box = makeBox({0, 0}, {0, 10}, {10, 10}, {10, 0});
  struct Case {
    char type;
    const char* message;
  };
  const Case cases[] = {
      {'s', "Error: Not implemented yet!"},
      {'p', "Error: Unknown transform type ('a' and 's' accepted)!"},
      {'A', "Error: Unknown transform type ('a' and 's' accepted)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    try {
      u2a(box, box, c.type);
      ADD_FAILURE() << "no exception";
    } catch (const char* message) {
      EXPECT_STREQ(message, c.message);
    }
  }
}

TEST(ComparePoints, OrdersByXThenY) {
  struct Case {
    cv::Point a, b;
    bool less;
  };
  const Case cases[] = {
      {{1, 5}, {2, 0}, true}, {{2, 0}, {1, 5}, false}, {{1, 3}, {1, 2}, false},
      {{1, 2}, {1, 3}, true}, {{1, 2}, {1, 2}, false}, {{-4, 9}, {-3, -9}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " < " << c.b);
    EXPECT_EQ(comparePoints(c.a, c.b), c.less);
  }

  // Sort plus unique de-duplicates a point list.
  std::vector<cv::Point> pts = {{3, 1}, {1, 2}, {3, 0}, {1, 2}, {0, 9}, {3, 1}};
  std::sort(pts.begin(), pts.end(), comparePoints);
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  EXPECT_EQ(pts, (std::vector<cv::Point>{{0, 9}, {1, 2}, {3, 0}, {3, 1}}));
}

// 64 x 48 frame whose grey value is `left` in columns 0..31 and `right` in columns 32..63.
cv::Mat stepFrame(int left, int right) {
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(left));
  frame.colRange(32, 64).setTo(cv::Scalar::all(right));
  return frame;
}

TEST(Gradient, RampsGiveTheirSlopeAlongTheRightAxis) {
  // Equal channels make the grey value exact; the blur keeps a linear ramp linear away from the
  // border (symmetric kernel of sum 1), so the interior derivative is the slope / 255.
  cv::Mat xRamp(48, 64, CV_8UC3);
  cv::Mat yRamp(48, 64, CV_8UC3);
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) {
      xRamp.at<cv::Vec3b>(r, c) = cv::Vec3b::all(static_cast<uchar>(2 * c));
      yRamp.at<cv::Vec3b>(r, c) = cv::Vec3b::all(static_cast<uchar>(3 * r));
    }
  }
  Gradient gx;
  gradientFromBGR8u(xRamp, gx);
  Gradient gy;
  gradientFromBGR8u(yRamp, gy);
  for (const cv::Mat* m : {&gx.dx, &gx.dy, &gx.magnitude, &gx.orientation, &gy.dx}) {
    EXPECT_EQ(m->type(), CV_64F);
    EXPECT_EQ(m->size(), cv::Size(64, 48));
    EXPECT_TRUE(m->isContinuous());
  }
  // The 7x7 kernel reaches 3 pixels; the central difference one more.
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) {
      SCOPED_TRACE(testing::Message() << "row " << r << " col " << c);
      ASSERT_EQ(gx.dy.at<double>(r, c), 0);
      ASSERT_EQ(gy.dx.at<double>(r, c), 0);
      if (c >= 4 && c < 60) {
        ASSERT_NEAR(gx.dx.at<double>(r, c), 2.0 / 255, 1e-12);
        ASSERT_NEAR(gx.magnitude.at<double>(r, c), 2.0 / 255, 1e-12);
        ASSERT_EQ(gx.orientation.at<double>(r, c), 0);
      }
      if (r >= 4 && r < 44) {
        ASSERT_NEAR(gy.dy.at<double>(r, c), 3.0 / 255, 1e-12);
        ASSERT_NEAR(gy.magnitude.at<double>(r, c), 3.0 / 255, 1e-12);
        ASSERT_DOUBLE_EQ(gy.orientation.at<double>(r, c), PI / 2);
      }
    }
  }
}

TEST(Gradient, VerticalStepEdgePointsTowardsTheBrightSide) {
  struct Case {
    const char* name;
    int left, right;
    double orientation;
  };
  const Case cases[] = {{"dark to bright", 40, 200, 0}, {"bright to dark", 200, 40, PI}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Gradient g;
    gradientFromBGR8u(stepFrame(k.left, k.right), g);
    for (int r = 0; r < 48; ++r) {
      for (int c = 31; c <= 32; ++c) {
        SCOPED_TRACE(testing::Message() << "row " << r << " col " << c);
        const double dx = g.dx.at<double>(r, c);
        ASSERT_GT(k.right > k.left ? dx : -dx, 0.1);
        ASSERT_EQ(g.dy.at<double>(r, c), 0);
        ASSERT_EQ(g.orientation.at<double>(r, c), k.orientation);
        ASSERT_EQ(g.magnitude.at<double>(r, c), std::fabs(dx));
      }
    }
  }
}

TEST(Gradient, CloneSharesNothingWithTheSource) {
  Gradient source;
  source.dx = cv::Mat(3, 4, CV_64F, cv::Scalar(1));
  source.dy = cv::Mat(3, 4, CV_64F, cv::Scalar(2));
  source.magnitude = cv::Mat(3, 4, CV_64F, cv::Scalar(3));
  source.orientation = cv::Mat(3, 4, CV_64F, cv::Scalar(4));
  Gradient copy = source.clone();
  copy.dx.setTo(-1);
  copy.dy.setTo(-1);
  copy.magnitude.setTo(-1);
  copy.orientation.setTo(-1);
  EXPECT_EQ(cv::countNonZero(source.dx != 1), 0);
  EXPECT_EQ(cv::countNonZero(source.dy != 2), 0);
  EXPECT_EQ(cv::countNonZero(source.magnitude != 3), 0);
  EXPECT_EQ(cv::countNonZero(source.orientation != 4), 0);
}

struct FrameMeasures {
  Gradient gradient;
  Evidence evidence;
};

FrameMeasures measure(const cv::Mat& frame) {
  FrameMeasures m;
  gradientFromBGR8u(frame, m.gradient);
  evidenceFromBGR8u(frame, m.gradient, m.evidence);
  EXPECT_EQ(m.evidence.proximity.type(), CV_64F);
  EXPECT_EQ(m.evidence.proximity.size(), frame.size());
  EXPECT_EQ(m.evidence.nearestOrientation.type(), CV_64F);
  EXPECT_EQ(m.evidence.nearestOrientation.size(), frame.size());
  return m;
}

// The columns of `row` where proximity is exactly 1 (edge pixels).
std::vector<int> edgeColumns(const Evidence& e, int row) {
  std::vector<int> cols;
  for (int c = 0; c < e.proximity.cols; ++c) {
    if (e.proximity.at<double>(row, c) == 1) cols.push_back(c);
  }
  return cols;
}

TEST(Evidence, ProximityIsOneOverOnePlusDistanceToTheEdge) {
  const FrameMeasures m = measure(stepFrame(40, 200));
  const cv::Mat& p = m.evidence.proximity;
  for (int r = 0; r < 48; ++r) {
    SCOPED_TRACE(testing::Message() << "row " << r);
    const std::vector<int> cols = edgeColumns(m.evidence, r);
    ASSERT_EQ(cols.size(), 1u);
    const int e = cols[0];
    ASSERT_TRUE(e == 31 || e == 32);
    // Along a row the 5x5 mask measures whole horizontal steps: d = 1, 2, 3.
    EXPECT_EQ(p.at<double>(r, e + 1), 0.5);
    EXPECT_EQ(p.at<double>(r, e - 2), 1.0 / 3);
    EXPECT_EQ(p.at<double>(r, e + 3), 0.25);
    EXPECT_EQ(p.at<double>(r, e - 3), 0.25);
  }
  double lo, hi;
  cv::minMaxLoc(p, &lo, &hi);
  EXPECT_GT(lo, 0);
  EXPECT_EQ(hi, 1);
}

TEST(Evidence, NearestOrientationIsTheOrientationAtTheLabelledEdgePixel) {
  // A bright disc and rectangle on grey: edge pixels with many different orientations, so a
  // label numbering that disagreed with the row-major scan of the edge table would show.
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(90));
  cv::circle(frame, {20, 24}, 13, cv::Scalar::all(230), cv::FILLED);
  cv::rectangle(frame, cv::Rect(40, 8, 16, 32), cv::Scalar::all(20), cv::FILLED);
  const FrameMeasures m = measure(frame);
  const cv::Mat& orientation = m.gradient.orientation;
  std::set<double> seen;
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) {
      if (m.evidence.proximity.at<double>(r, c) != 1) continue;
      SCOPED_TRACE(testing::Message() << "row " << r << " col " << c);
      ASSERT_EQ(m.evidence.nearestOrientation.at<double>(r, c), orientation.at<double>(r, c));
      seen.insert(orientation.at<double>(r, c));
    }
  }
  EXPECT_GT(seen.size(), 20u);
}

TEST(Evidence, OffEdgePixelsTakeTheNearestEdgeOrientation) {
  // A bright 24-wide rectangle: its left side has orientation 0, its right side pi, and mid-height
  // pixels 3 columns off a side have their nearest edge pixel in the same row.
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(30));
  cv::rectangle(frame, cv::Rect(20, 8, 24, 32), cv::Scalar::all(210), cv::FILLED);
  const FrameMeasures m = measure(frame);
  const Evidence& e = m.evidence;
  for (int r = 20; r < 28; ++r) {
    SCOPED_TRACE(testing::Message() << "row " << r);
    const std::vector<int> cols = edgeColumns(e, r);
    ASSERT_EQ(cols.size(), 2u);
    const int left = cols[0];
    const int right = cols[1];
    ASSERT_EQ(m.gradient.orientation.at<double>(r, left), 0);
    ASSERT_EQ(m.gradient.orientation.at<double>(r, right), PI);
    EXPECT_EQ(e.nearestOrientation.at<double>(r, left - 3), 0);
    EXPECT_EQ(e.nearestOrientation.at<double>(r, left + 3), 0);
    EXPECT_EQ(e.nearestOrientation.at<double>(r, right - 3), PI);
    EXPECT_EQ(e.nearestOrientation.at<double>(r, right + 3), PI);
    EXPECT_EQ(e.proximity.at<double>(r, right + 3), 0.25);
  }
}

TEST(Evidence, FrameWithoutEdgesLeavesNearestOrientationAtZero) {
  const FrameMeasures m = measure(cv::Mat(48, 64, CV_8UC3, cv::Scalar(70, 120, 200)));
  EXPECT_EQ(cv::countNonZero(m.evidence.nearestOrientation), 0);
  double lo, hi;
  cv::minMaxLoc(m.evidence.proximity, &lo, &hi);
  EXPECT_GT(lo, 0);
  EXPECT_LT(hi, 1);
}

TEST(Interpolation, GreyIsBilinearInsideAndClampedOrExtrapolatedOutside) {
  // f(x, y) = 10 x + 100 y + x y is bilinear, so every in-cell sample and the linear
  // extrapolation between -1 and 0 reproduce it exactly (up to rounding).
  const int cols = 5, rows = 4;
  auto f = [](double x, double y) { return 10 * x + 100 * y + x * y; };
  cv::Mat image(rows, cols, CV_64F);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) image.at<double>(r, c) = f(c, r);
  }
  struct Case {
    const char* name;
    cv::Point2d p;
    double value;
  };
  const Case cases[] = {
      {"integer position", {2, 1}, f(2, 1)},
      {"inside a cell", {1.25, 2.5}, f(1.25, 2.5)},
      {"first pixel", {0, 0}, f(0, 0)},
      {"half past the last column", {cols - 1 + 0.5, 2}, f(cols - 1, 2)},
      {"half past the last row", {1.5, rows - 1 + 0.5}, f(1.5, rows - 1)},
      {"far beyond both", {40.75, 17.25}, f(cols - 1, rows - 1)},
      {"half before column 0", {-0.5, 1}, 1.5 * f(0, 1) - 0.5 * f(1, 1)},
      {"half before row 0", {3, -0.5}, 1.5 * f(3, 0) - 0.5 * f(3, 1)},
      // Truncation gives -3 and the fraction -0.5 again: the unit cell repeats.
      {"three and a half before column 0", {-3.5, 1}, 1.5 * f(0, 1) - 0.5 * f(1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(interpolateGrayscale(image, c.p), c.value, 1e-12);
  }
}

TEST(Interpolation, OneColumnImageInterpolatesOnlyVertically) {
  const cv::Mat column = (cv::Mat_<double>(3, 1) << 1, 3, 7);
  EXPECT_DOUBLE_EQ(interpolateGrayscale(column, {0, 1}), 3);
  EXPECT_DOUBLE_EQ(interpolateGrayscale(column, {5.3, 1.5}), 5);
  EXPECT_DOUBLE_EQ(interpolateGrayscale(column, {-0.4, 0.25}), 1.5);
  EXPECT_DOUBLE_EQ(interpolateGrayscale(column, {0.9, 2.5}), 7);
}

TEST(Interpolation, ColourRoundsHalvesAwayFromZeroAndSaturates) {
  cv::Mat image(2, 2, CV_8UC3);
  image.at<cv::Vec3b>(0, 0) = {2, 255, 0};
  image.at<cv::Vec3b>(0, 1) = {3, 0, 255};
  image.at<cv::Vec3b>(1, 0) = {10, 100, 50};
  image.at<cv::Vec3b>(1, 1) = {20, 100, 60};
  // Midway along row 0: 2.5 (rounds to 3, not to the even 2), 127.5, 127.5.
  EXPECT_EQ(interpolateColour(image, {0.5, 0}), cv::Vec3b(3, 128, 128));
  // Cell centre: (2 + 3 + 10 + 20) / 4 = 8.75, (255 + 200) / 4 = 113.75, 365 / 4 = 91.25.
  EXPECT_EQ(interpolateColour(image, {0.5, 0.5}), cv::Vec3b(9, 114, 91));
  // Half before column 0: 1.5 a - 0.5 b = 1.5, 382.5 and -127.5.
  EXPECT_EQ(interpolateColour(image, {-0.5, 0}), cv::Vec3b(2, 255, 0));
  EXPECT_EQ(interpolateColour(image, {1, 1}), cv::Vec3b(20, 100, 60));
}

TEST(PosePrior, AngleWrapsAroundPlusMinusPi) {
  // Variances 4, 9, 0.25, 1 in the order x, y, logScale, angle; offsets of one standard deviation
  // in each of the first three components make the quadratic form 3 + (angle offset)^2.
  const double covariance[16] = {4, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1};
  const Pose4 mean{100, 50, 3, -PI + 0.01};
  const Pose4 pose{102, 53, 3.5, PI - 0.01};
  const double norm = std::sqrt(std::pow(2 * PI, 4) * 4 * 9 * 0.25);
  auto term = [&](double da) { return std::exp(-0.5 * (3 + da * da)) / norm; };
  // The pose's angle is 2 pi - 0.02 above the mean; the shifted copies sit at 4 pi - 0.02 and
  // -0.02.
  const double expected = term(2 * PI - 0.02) + term(4 * PI - 0.02) + term(-0.02);
  EXPECT_NEAR(getPoseProbabilityCircRot(pose, mean, covariance), expected, 1e-12 * expected);

  // As probable as an unwrapped angle difference of 0.02 (the other copies add ~1e-9 of it).
  Pose4 near = pose;
  near.angle = mean.angle + 0.02;
  const double direct = getPoseProbabilityCircRot(near, mean, covariance);
  EXPECT_NEAR(getPoseProbabilityCircRot(pose, mean, covariance), direct, 1e-6 * direct);
}

}  // namespace
}  // namespace korva
