/*
 * Checks the conversions between point regions and four-corner boxes, the operators between
 * regions and cv::Rect, and the adapter that answers TraX requests. The conversion tests build a
 * region, convert it with standard error captured, and compare corners position by position,
 * because the corner order is part of the result. The adapter tests queue the whole client side of
 * a session in a FileChannel before they construct VOT, whose constructor does the handshake, and
 * then compare the exact bytes it wrote. Where the adapter ends the process, the session runs as a
 * death test in a child, and the parent reads the replies afterwards.
 */
#include "vot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_channel.h"

namespace {

using korva::BBox;
using korva::VOT;
using korva::vot_region;
using korva::VOTRegion;

// Looked up as a substring of the captured output, so text before or after it on standard error
// does not matter.
const char SWITCH_MESSAGE[] = "******* SWITCHING FROM CLOCKWISE TO CCW BBOX";

// The caller owns the returned record and gives it back with vot_region_release. An empty vector
// yields a record with count 0, whose arrays the loop never touches.
vot_region* makeRegion(const std::vector<cv::Point2f>& points) {
  vot_region* region = korva::vot_region_create(static_cast<int>(points.size()));
  for (size_t i = 0; i < points.size(); ++i) {
    region->x[i] = points[i].x;
    region->y[i] = points[i].y;
  }
  return region;
}

// Corners are compared index by index, so the right rectangle listed from another corner fails. A
// tolerance of 0 demands equal values, and a box marked as lost fails too. The vector must hold at
// least four points.
void expectCorners(const BBox& box, const std::vector<cv::Point2d>& corners, double tolerance) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(box.corners[i].x, corners[static_cast<size_t>(i)].x, tolerance);
    EXPECT_NEAR(box.corners[i].y, corners[static_cast<size_t>(i)].y, tolerance);
  }
  EXPECT_FALSE(box.lost);
}

// region2bbox of the points, with whatever it printed on standard error.
BBox boxOf(const std::vector<cv::Point2f>& points, std::string* diagnostics) {
  vot_region* region = makeRegion(points);
  // The capture starts after the region is built and ends before it is released, so the
  // diagnostics hold the output of region2bbox alone. GoogleTest permits one standard error
  // capture at a time, so the caller must not have one open.
  testing::internal::CaptureStderr();
  BBox box = korva::region2bbox(VOTRegion{region});
  *diagnostics = testing::internal::GetCapturedStderr();
  korva::vot_region_release(&region);
  return box;
}

TEST(VotRegion, CreateCopyRelease) {
  vot_region* region = korva::vot_region_create(3);
  ASSERT_EQ(region->count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(region->x[i], 0.0f);
    EXPECT_EQ(region->y[i], 0.0f);
    // Distinct values, x = 0, 1.5, 3 and y = 0, -1, -2, so that a copy which mixed up the axes or
    // the elements would show.
    region->x[i] = 1.5f * static_cast<float>(i);
    region->y[i] = -static_cast<float>(i);
  }
  vot_region* copy = korva::vot_region_copy(region);
  ASSERT_EQ(copy->count, 3);
  // The copy needs arrays of its own: both records are released separately below, and a write
  // through one must not appear in the other.
  EXPECT_NE(copy->x, region->x);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(copy->x[i], region->x[i]);
    EXPECT_EQ(copy->y[i], region->y[i]);
  }
  korva::vot_region_release(&region);
  korva::vot_region_release(&copy);
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(copy, nullptr);
  korva::vot_region_release(&copy);  // a null record is ignored
  // A negative count is taken as 0. The result is still a record that has to be released.
  vot_region* empty = korva::vot_region_create(-2);
  EXPECT_EQ(empty->count, 0);
  korva::vot_region_release(&empty);
}

TEST(RegionToBox, ToolkitCornerOrderBecomesBottomLeftFirstWithoutSwitching) {
  std::string diagnostics;
  // Top-left, top-right, bottom-right, bottom-left, as the toolkit sends them.
  BBox box = boxOf({{10, 20}, {50, 20}, {50, 60}, {10, 60}}, &diagnostics);
  // The conversion lists the region's points backwards: points 3, 2, 1, 0 become corners 0 to 3.
  // Small whole numbers pass through float unchanged, so the tolerance can be 0.
  expectCorners(box, {{10, 60}, {50, 60}, {50, 20}, {10, 20}}, 0);
  EXPECT_EQ(diagnostics, "");
}

TEST(RegionToBox, OppositeRotationIsSwitchedWithItsMessage) {
  std::string diagnostics;
  // Top-left, bottom-left, bottom-right, top-right: reversed to top-right ... top-left, which is
  // clockwise, so make_counter_clockwise turns it back.
  BBox box = boxOf({{10, 20}, {10, 60}, {50, 60}, {50, 20}}, &diagnostics);
  // The reversal and the switch cancel each other, so the corners come out in the order of the
  // input points.
  expectCorners(box, {{10, 20}, {10, 60}, {50, 60}, {50, 20}}, 0);
  EXPECT_NE(diagnostics.find(SWITCH_MESSAGE), std::string::npos);
}

// With exactly four points no rectangle is fitted, even when the sides are not at right angles:
// the corners are the input points in reverse order, with unchanged values.
TEST(RegionToBox, FourPointsThatAreNoRectangleStayAsGiven) {
  std::string diagnostics;
  BBox box = boxOf({{12, 20}, {50, 24}, {47, 61}, {10, 58}}, &diagnostics);
  expectCorners(box, {{10, 58}, {47, 61}, {50, 24}, {12, 20}}, 0);
}

TEST(RegionToBox, BoxThroughRegionAndBackKeepsFloatCorners) {
  BBox box;
  box.corners[0] = {10.1, 60.2};
  box.corners[1] = {50.3, 60.05};
  box.corners[2] = {50.7, 20.3};
  box.corners[3] = {10.9, 20.01};
  // The round trip restores the corner order for a counter-clockwise box, where the reversal in
  // region2bbox is followed by a switch back. A clockwise box would come back reversed, so the
  // precondition is asserted first.
  ASSERT_TRUE(box.is_counter_clockwise());
  VOTRegion region = korva::bbox2region(box);
  ASSERT_EQ(region.region->count, 4);
  std::string diagnostics;
  testing::internal::CaptureStderr();
  BBox back = korva::region2bbox(region);
  diagnostics = testing::internal::GetCapturedStderr();
  // region2bbox reverses the corners; the reversed box runs clockwise and is switched back.
  EXPECT_NE(diagnostics.find(SWITCH_MESSAGE), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    // A region stores float, so 10.1 returns as the float nearest to it, not as the double that
    // went in. The expected value takes the same detour through float, after which equality is
    // exact.
    EXPECT_EQ(back.corners[i].x, static_cast<double>(static_cast<float>(box.corners[i].x)));
    EXPECT_EQ(back.corners[i].y, static_cast<double>(static_cast<float>(box.corners[i].y)));
  }
  korva::vot_region_release(&region.region);
}

// minAreaRect works in float; its corners are within a few ulps of the exact ones.
constexpr double rectTolerance = 1e-3;

TEST(RegionToBox, PolygonOfMorePointsIsReducedToItsMinimumAreaRectangle) {
  std::string diagnostics;
  // The rectangle 10..50 x 20..60 with its side midpoints, drawn from the top-left corner
  // clockwise (in the image) like a toolkit region: the box of the four corners.
  BBox box = boxOf({{10, 20}, {30, 20}, {50, 20}, {50, 40}, {50, 60}, {30, 60}, {10, 60}, {10, 40}},
                   &diagnostics);
  // Point 0 is the top-left corner and the polygon runs on to the top right, so the fitted
  // rectangle is taken as TL, TR, BR, BL and then reversed, just like a region of four points.
  // That already runs counter-clockwise, hence no message.
  expectCorners(box, {{10, 60}, {50, 60}, {50, 20}, {10, 20}}, rectTolerance);
  EXPECT_EQ(diagnostics, "");
}

// Each polygon and the rectangle planted in it go through the same conversion, so the expected
// corners include the reversal and any switch without being worked out by hand.
TEST(RegionToBox, ReducedRectangleStartsNearPointZeroInThePolygonsSense) {
  struct Case {
    const char* name;
    std::vector<cv::Point2f> polygon;
    std::vector<cv::Point2f> corners;  // the planted rectangle, from the corner nearest point 0
  };
  // In the last case point 0 lies a tenth of the way from (52, 24) to (28, 48), about 3.4 from the
  // former. The rectangle must therefore start at (52, 24), although that is the polygon's last
  // point. The fifth point inside the diamond is there to force the fitting, which four points
  // would bypass.
  const Case cases[] = {
      {"top-right first, the other way round",
       {{50, 20}, {30, 20}, {10, 20}, {10, 60}, {30, 60}, {50, 60}},
       {{50, 20}, {10, 20}, {10, 60}, {50, 60}}},
      {"a diamond (square turned by 45 degrees) with an inner point",
       {{30, 10}, {50, 30}, {30, 50}, {10, 30}, {20, 28}},
       {{30, 10}, {50, 30}, {30, 50}, {10, 30}}},
      {"a rotated rectangle A B C D, point 0 on side B C near B",
       {{49.6f, 26.4f}, {28, 48}, {16, 36}, {40, 12}, {52, 24}},
       {{52, 24}, {28, 48}, {16, 36}, {40, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ignored;
    const BBox reduced = boxOf(c.polygon, &ignored);
    const BBox planted = boxOf(c.corners, &ignored);
    std::vector<cv::Point2d> expected(planted.corners, planted.corners + 4);
    expectCorners(reduced, expected, rectTolerance);
  }
}

TEST(RegionToBox, TriangleBecomesItsMinimumAreaRectangle) {
  std::string diagnostics;
  // Obtuse at (20, 30): the smallest rectangle lies on the long side, 10..50 x 20..30 (area 400,
  // twice the triangle's); drawn clockwise from (10, 20) like the rectangle TL, TR, BR, BL.
  BBox box = boxOf({{10, 20}, {50, 20}, {20, 30}}, &diagnostics);
  // Three points are fitted like five or more. Corners (10, 30) and (50, 30) are no input points,
  // which shows that the result is a rectangle and not a padded triangle.
  expectCorners(box, {{10, 30}, {50, 30}, {50, 20}, {10, 20}}, rectTolerance);
}

// minAreaRect computes in float: from about 1e19 on its squares overflow and its corners come out
// NaN. Rectangles drawn with six points there, and at the float limit, keep finite corners.
TEST(RegionToBox, PolygonsBeyondFloatSquaresGiveFiniteCorners) {
  // The second polygon is 6e38 wide, more than the largest float (about 3.4e38), so even the
  // difference of two of its coordinates does not fit into a float.
  const float limit = 3e38f;
  const std::vector<std::vector<cv::Point2f>> polygons = {
      {{1e19f, 1e19f},
       {2e19f, 1e19f},
       {3e19f, 1e19f},
       {3e19f, 2e19f},
       {2e19f, 2e19f},
       {1e19f, 2e19f}},
      {{-limit, -limit}, {0, -limit}, {limit, -limit}, {limit, limit}, {0, limit}, {-limit, limit}},
  };
  for (const std::vector<cv::Point2f>& polygon : polygons) {
    SCOPED_TRACE(polygon[0].x);
    std::string ignored;
    const BBox box = boxOf(polygon, &ignored);
    // Points 0, 2, 3 and 5 are the corners of each rectangle; 1 and 4 only lie on its sides. As
    // four points are kept as given, this box is an exact reference.
    const BBox planted = boxOf({polygon[0], polygon[2], polygon[3], polygon[5]}, &ignored);
    for (int i = 0; i < 4; ++i) {
      // Stops at the first corner that is not finite. The tolerance below is relative, because at
      // these sizes neighbouring floats are themselves enormous distances apart.
      ASSERT_TRUE(std::isfinite(box.corners[i].x) && std::isfinite(box.corners[i].y)) << i;
      EXPECT_NEAR(box.corners[i].x, planted.corners[i].x, 1e-4 * std::fabs(planted.corners[i].x));
      EXPECT_NEAR(box.corners[i].y, planted.corners[i].y, 1e-4 * std::fabs(planted.corners[i].y));
    }
  }
}

// A triangle whose minimum-area rectangle reaches beyond float: its bounding box stands in.
TEST(RegionToBox, RectangleBeyondFloatFallsBackToTheBoundingBox) {
  std::string ignored;
  const BBox box = boxOf({{-3e38f, -3e38f}, {3e38f, -3e38f}, {3.4e38f, 3.4e38f}}, &ignored);
  for (const cv::Point2d& c : box.corners) {
    // A float widens to double without change, so the comparison with the float limits can be
    // exact. The x and y limits are the smallest and largest coordinates of the three points.
    EXPECT_TRUE(c.x == -3e38f || c.x == 3.4e38f) << c.x;
    EXPECT_TRUE(c.y == -3e38f || c.y == 3.4e38f) << c.y;
  }
  // Opposite corners must differ, which rules out a box collapsed into one point. The order of the
  // corners is left open here.
  EXPECT_NE(box.corners[0], box.corners[2]);
  EXPECT_NE(box.corners[1], box.corners[3]);
}

TEST(RegionToBox, RegionWithoutPointsGivesTheZeroBox) {
  std::string diagnostics;
  BBox box = boxOf({}, &diagnostics);
  expectCorners(box, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0);
  // A null record is accepted and treated like one without points. In both cases the zero box is
  // not marked as lost, which expectCorners checks.
  BBox fromNull = korva::region2bbox(VOTRegion{nullptr});
  expectCorners(fromNull, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0);
}

TEST(RegionToAxisAlignedBox, BoundsAllPoints) {
  vot_region* region = makeRegion({{10, 20}, {50, 25}, {30, 60}, {12, 22}, {11, 59}});
  testing::internal::CaptureStderr();
  BBox box = korva::region2AAbbox(VOTRegion{region});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The limits come from different points: (10, 20) gives both minima, (50, 25) the largest x and
  // (30, 60) the largest y. The corners start at the minimum and go down the left side, which is
  // counter-clockwise already, so nothing is printed.
  expectCorners(box, {{10, 20}, {10, 60}, {50, 60}, {50, 20}}, 0);
  korva::vot_region_release(&region);
}

TEST(RegionToAxisAlignedBox, EmptyRegionKeepsTheStartValues) {
  // (9999, 9999), (9999, -99999), (-9999, -99999), (-9999, 9999): up the right side, left along
  // the top, down the left side, counter-clockwise in the image (the box reaches above y = 0, so
  // its area's sign decides), and the order is kept.
  vot_region* region = korva::vot_region_create(0);
  testing::internal::CaptureStderr();
  BBox box = korva::region2AAbbox(VOTRegion{region});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Read in the corner order of the previous test, the minimum is still (9999, 9999) and the
  // maximum (-9999, -99999), since no point has replaced them. Code that uses such a box has to
  // check the point count itself.
  expectCorners(box, {{9999, 9999}, {9999, -99999}, {-9999, -99999}, {-9999, 9999}}, 0);
  korva::vot_region_release(&region);
}

void expectPoints(const vot_region* region, const std::vector<cv::Point2f>& points) {
  // The counts must agree before the arrays are indexed. A failed ASSERT leaves this helper only;
  // the calling test continues.
  ASSERT_EQ(region->count, static_cast<int>(points.size()));
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(region->x[i], points[i].x);
    EXPECT_EQ(region->y[i], points[i].y);
  }
}

// Within minAreaRect's float rounding, relative to the coordinates' size.
void expectNearPoints(const vot_region* region, const std::vector<cv::Point2f>& points) {
  ASSERT_EQ(region->count, static_cast<int>(points.size()));
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    // The allowed error is 1e-4 for coordinates of size up to 1 and grows with larger ones: for 41
    // it is 0.0041.
    EXPECT_NEAR(region->x[i], points[i].x, 1e-4 * std::max(1.0f, std::fabs(points[i].x)));
    EXPECT_NEAR(region->y[i], points[i].y, 1e-4 * std::max(1.0f, std::fabs(points[i].y)));
  }
}

TEST(RectOperators, WritingARectangleReusesFourPointsAndReplacesOtherSizes) {
  const std::vector<cv::Point2f> corners = {{1, 2}, {4, 2}, {4, 6}, {1, 6}};  // x 1, y 2, 3 x 4
  VOTRegion four{korva::vot_region_create(4)};
  // Remembers the array's address, so that the check after the write can tell reuse from a new
  // allocation.
  const float* arrays = four.region->x;
  four << cv::Rect(1, 2, 3, 4);
  EXPECT_EQ(four.region->x, arrays);
  expectPoints(four.region, corners);

  // A record with another count, or a null one, is replaced by a record of four points. A pointer
  // to the old record kept elsewhere must not be used after such a write.
  VOTRegion three{korva::vot_region_create(3)};
  cv::Rect(1, 2, 3, 4) >> three;
  expectPoints(three.region, corners);

  VOTRegion none{nullptr};
  none << cv::Rect(1, 2, 3, 4);
  expectPoints(none.region, corners);
  // Releases through the regions themselves, because the records of three and none are no longer
  // the ones they started with.
  for (VOTRegion* region : {&four, &three, &none}) korva::vot_region_release(&region->region);
}

TEST(RectOperators, BoundingRectangleTruncatesTowardZero) {
  // x from -10.5 to -2.25 and y from -3 to 7.9: x = -10, y = -3, width 8.25 -> 8, height 10.9 ->
  // 10.
  VOTRegion region{makeRegion({{-2.25f, -3}, {-10.5f, 7.9f}, {-4, 0}})};
  cv::Rect rect;
  region >> rect;
  // Rounding down would give x = -11; cutting off the fraction gives -10, which leaves the
  // leftmost point, at -10.5, just outside the rectangle.
  EXPECT_EQ(rect, cv::Rect(-10, -3, 8, 10));
  cv::Rect other;
  other << region;
  EXPECT_EQ(other, rect);
  korva::vot_region_release(&region.region);

  VOTRegion empty{korva::vot_region_create(0)};
  // Starts from a rectangle that is not zero, so the test passes only if an empty region really
  // overwrites it.
  rect = cv::Rect(5, 5, 5, 5);
  empty >> rect;
  EXPECT_EQ(rect, cv::Rect(0, 0, 0, 0));
  korva::vot_region_release(&empty.region);
}

// The adapter on a FileChannel.
class VotAdapter : public ::testing::Test {
 protected:
  // The full request text is there before the adapter starts, so a session never waits for a
  // client. A test may call this again to begin another session.
  void script(const std::string& requests) { channel_.open(requests); }

  // After a death test: the adapter ran in the child, so this process still holds its copies.
  void closeChannel() { channel_.closeServerDescriptors(); }

  std::string written() const { return channel_.written(); }

  FileChannel channel_;
};

// The frame loop of a stationary tracker; never returns (the adapter ends the process).
void serveUntilTheAdapterExits() {
  VOT vot;
  vot_region* region = korva::vot_region_copy(vot.region());
  // The first frame belongs to the handshake, which has already sent its state, so it gets no
  // report. From the second frame on, each path is answered by one report.
  vot.vot_frame();
  while (vot.vot_frame() != nullptr) vot.vot_report(region);
  // Reached if vot_frame returns null while the process is still alive. No test expects status 99,
  // so the death test then fails.
  std::exit(99);
}

// korva names itself, so that clients can list it.
const char HELLO[] =
    "\n@@TRAX:hello \"trax.version=1\" \"trax.region=polygon\" \"trax.image=path\" "
    "\"trax.name=korva\" \"trax.description=edge-based single-target tracker\" \n";
const std::string INITIALIZE_A =
    "@@TRAX:initialize \"file:///seq/a.jpg\" \"10,20,50,20,50,60,10,60\"\n";
// The state repeats the points of INITIALIZE_A in the same order, with four decimals: 10 becomes
// 10.0000.
const char STATE_A[] =
    "\n@@TRAX:state \"10.0000,20.0000,50.0000,20.0000,50.0000,60.0000,10.0000,"
    "60.0000\" \n";

TEST_F(VotAdapter, HandshakeAnswersTheRegionAndFirstFrameDoesNotRead) {
  script(std::string(INITIALIZE_A) + "@@TRAX:frame \"file:///seq/b.jpg\"\n");
  testing::internal::CaptureStdout();
  VOT vot;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "QORIN -- 2\n");
  ASSERT_EQ(vot.region()->count, 4);
  EXPECT_EQ(vot.region()->x[1], 50.0f);
  EXPECT_EQ(vot.region()->y[2], 60.0f);
  // Compared before the first vot_frame call: greeting and first state both come from the
  // constructor. The line on standard output is separate from these protocol bytes.
  EXPECT_EQ(written(), std::string(HELLO) + STATE_A);
  EXPECT_STREQ(vot.vot_frame(), "/seq/a.jpg");
  // The handshake's region is available through region() and does not count as a new
  // initialization.
  EXPECT_EQ(vot.vot_initialization(), nullptr);
  EXPECT_STREQ(vot.vot_frame(), "/seq/b.jpg");
  EXPECT_EQ(vot.vot_initialization(), nullptr);
  EXPECT_EQ(vot.vot_end(), 0);
}

TEST_F(VotAdapter, InitializeAfterTheHandshakeIsAReinitialisation) {
  const std::string longPath = "/seq/" + std::string(5000, 'd') + "/c.jpg";  // beyond 2024 bytes
  script(std::string(INITIALIZE_A) + "@@TRAX:frame \"file:///seq/b.jpg\"\n" +
         "@@TRAX:initialize \"file://" + longPath + "\" \"1,2,21,2,41,2,41,32,1,32\"\n" +
         "@@TRAX:frame \"file:///seq/d.jpg\"\n");
  testing::internal::CaptureStdout();
  VOT vot;
  testing::internal::GetCapturedStdout();
  // Takes the handshake's frame, which needs no report; the next call is the first to read a
  // request.
  vot.vot_frame();
  ASSERT_STREQ(vot.vot_frame(), "/seq/b.jpg");
  vot_region* report = korva::vot_region_copy(vot.region());
  vot.vot_report(report);
  ASSERT_EQ(vot.vot_frame(), longPath);
  vot_region* initialization = vot.vot_initialization();
  ASSERT_NE(initialization, nullptr);
  // The pentagon is understood as its minimum-area rectangle, four corners from point 0.
  expectNearPoints(initialization, {{1, 2}, {41, 2}, {41, 32}, {1, 32}});
  EXPECT_EQ(vot.vot_initialization(), nullptr);  // handed over once
  vot.vot_report(initialization);
  ASSERT_STREQ(vot.vot_frame(), "/seq/d.jpg");
  EXPECT_EQ(vot.vot_initialization(), nullptr);
  vot.vot_report(initialization);
  const std::string stateC =
      "\n@@TRAX:state \"1.0000,2.0000,41.0000,2.0000,41.0000,32.0000,1.0000,32.0000\" \n";
  // The first STATE_A comes from the handshake and the second from the report for b.jpg; the two
  // stateC answer the new initialization and the frame d.jpg.
  EXPECT_EQ(written(), std::string(HELLO) + STATE_A + STATE_A + stateC + stateC);
  // The copy and the initialization handed over both belong to the caller.
  korva::vot_region_release(&report);
  korva::vot_region_release(&initialization);
}

TEST_F(VotAdapter, ClosedProtocolGivesNoPathAndSendsNothing) {
  script(INITIALIZE_A);
  testing::internal::CaptureStdout();
  VOT vot;
  testing::internal::GetCapturedStdout();
  vot.vot_quit();
  const std::string closed = std::string(HELLO) + STATE_A + "\n@@TRAX:quit \n";
  EXPECT_EQ(written(), closed);
  // After vot_quit the adapter returns null instead of ending the process, and a later report adds
  // no bytes to the channel.
  EXPECT_EQ(vot.vot_frame(), nullptr);
  vot_region* region = korva::vot_region_create(4);
  vot.vot_report(region);
  korva::vot_region_release(&region);
  EXPECT_EQ(written(), closed);
}

// One scripted session and its expected end. The message is a regular expression searched for in
// the child's standard error, so an empty one accepts any output.
struct ExitCase {
  const char* name;
  std::string requests;
  int status;
  const char* message;  // on standard error
  bool quitSent;        // the session ended without the client quitting or its stream ending
};

TEST_F(VotAdapter, EveryEndOfTheSessionHasItsExitStatus) {
  const std::string frame = "@@TRAX:frame \"file:///seq/b.jpg\"\n";
  // Once a valid initialize has been answered, every end has status 0, a broken request included.
  // Before that, only a quit from the client gives 0; the other cases give 1.
  const ExitCase cases[] = {
      {"quit before initialize", "@@TRAX:quit\n", 0, "", false},
      {"quit after frames", INITIALIZE_A + frame + frame + "@@TRAX:quit\n", 0, "", false},
      {"end of input after the handshake", INITIALIZE_A + frame, 0, "trax: end of input", false},
      {"unknown message after the handshake", INITIALIZE_A + "@@TRAX:launch\n", 0,
       "unknown message name 'launch'", true},
      {"broken frame", INITIALIZE_A + frame + "@@TRAX:frame \"file:///x.jpg\n", 0,
       "unterminated quote", true},
      {"state from the client", INITIALIZE_A + "@@TRAX:state \"1\"\n", 0, "a client does not send",
       true},
      {"end of input before initialize", "", 1, "no valid initialize message", false},
      {"frame first", frame, 1, "the first message is a frame, not initialize", true},
      {"unterminated quote first", "@@TRAX:initialize \"file:///a.jpg\n", 1, "unterminated quote",
       true},
      {"region with a value that is not a number",
       "@@TRAX:initialize \"file:///a.jpg\" \"1,2,x,4\"\n", 1, "not a finite number", true},
      {"polygon of fewer than 3 points", "@@TRAX:initialize \"file:///a.jpg\" \"1,2\"\n", 1,
       "fewer than 3 points", true},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.requests);
    EXPECT_EXIT(serveUntilTheAdapterExits(), testing::ExitedWithCode(c.status), c.message);
    closeChannel();
    const std::string replies = written();
    // The greeting goes out before the first request is read, so even a session without any input
    // has it. The -1 leaves out the array's terminating zero.
    EXPECT_EQ(replies.substr(0, sizeof HELLO - 1), HELLO);
    EXPECT_EQ(replies.find("@@TRAX:quit") != std::string::npos, c.quitSent) << replies;
  }
}

TEST_F(VotAdapter, ChannelThatCannotOpenEndsWithStatusOne) {
  setenv("TRAX_IN", "987", 1);
  EXPECT_EXIT(serveUntilTheAdapterExits(), testing::ExitedWithCode(1),
              "TRAX_IN=987 is not an open descriptor.*cannot open the TraX channel");
  // The child inherits the variable when it is started; clearing it here keeps it away from tests
  // that run later in this process.
  unsetenv("TRAX_IN");
}

TEST_F(VotAdapter, NonFiniteReportIsRefusedAndEndsTheRun) {
  script(std::string(INITIALIZE_A) + "@@TRAX:frame \"file:///seq/b.jpg\"\n");
  EXPECT_EXIT(
      {
        VOT vot;
        vot_region* region = korva::vot_region_copy(vot.region());
        region->y[3] = std::nanf("");
        vot.vot_frame();
        vot.vot_frame();
        vot.vot_report(region);
        std::exit(99);
      },
      testing::ExitedWithCode(0), "trax: refusing to send");
  closeChannel();
  EXPECT_EQ(written(), std::string(HELLO) + STATE_A + "\n@@TRAX:quit \n");
}

}  // namespace
