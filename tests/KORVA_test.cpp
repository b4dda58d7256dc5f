/*
 * Exercises a box tracker on small synthetic frames, from construction and edge-point seeding
 * through model storage, pose prior and re-detection to the resizing and rebuilding of its box. A
 * test that builds a tracker first calls srand(1), because seeding draws from rand(), and, except
 * in the rebuild test, installs a CerrCapture before construction so that the constructor's
 * messages can be read back. The striped frame and the two corner lists are shared fixtures, and
 * the order of a box's corners matters because several results depend on the corner the list
 * starts from. Many tests read the tracker's fields directly or overwrite them to set up one
 * state, and the decision functions are checked through tables with values on both sides of each
 * limit.
 */
#include "KORVA.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>

namespace korva {
namespace {

// Captures what the code under test writes to std::cerr.
class CerrCapture {
 public:
  // The rdbuf call installs the new buffer and returns the one it replaces, so a single expression
  // both redirects the stream and saves what the destructor needs.
  CerrCapture() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  // The old buffer goes back before buffer_ is destroyed, since members die after this body;
  // otherwise std::cerr would keep a pointer to a dead buffer. Nested captures must end in reverse
  // order of creation.
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  // Returns a copy of all text written so far and clears nothing, so it can be called while the
  // capture is still running.
  std::string text() const { return buffer_.str(); }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and the
  // initialiser of old_ already uses this stream's buffer.
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// The parameter is a reference to an array of four, so a list of another length does not compile.
// The corner order is kept as given.
BBox makeBox(const cv::Point2d (&c)[4]) {
  BBox box;
  for (int i = 0; i < 4; ++i) box.corners[i] = c[i];
  return box;
}

// A 160 x 120 dark ground with a striped target over (40,30)-(120,90): vertical stripes of 8
// pixels alternating between two grey levels, so every point of the target lies within 4 pixels
// of an edge along x or next to its top or bottom side.
cv::Mat targetFrame() {
  // cv::Mat takes rows before columns, so this is 120 high and 160 wide.
  cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(30, 30, 30));
  // Ten stripes start at x = 40, 48, ..., 112. The last one ends at column 119, and rows 30 to 89
  // are painted.
  for (int x = 40, k = 0; x < 120; x += 8, ++k) {
    const int level = k % 2 ? 110 : 200;
    cv::rectangle(frame, cv::Rect(x, 30, 8, 60), cv::Scalar(level, level, level), cv::FILLED);
  }
  return frame;
}

// The upright box 2 pixels larger than the target, listed from its top-left corner.
const cv::Point2d TOP_LEFT_BOX[4] = {{38, 28}, {38, 92}, {122, 92}, {122, 28}};
// The same rectangle listed from its bottom-left corner, as protocol regions give it.
const cv::Point2d BOTTOM_LEFT_BOX[4] = {{38, 92}, {122, 92}, {122, 28}, {38, 28}};

// Distance from p to the nearest edge of the target (the boundaries lie between pixels).
double distanceToTargetEdge(const cv::Point& p) {
  // Stays at 1e9 for a point outside both bands below, which makes any reasonable bound on the
  // distance fail.
  double best = 1e9;
  // The band reaches one row beyond the painted rows on each side, so pixels just outside the
  // target still count as near a vertical edge.
  if (p.y >= 29 && p.y <= 90) {
    // The edge before column x lies at x - 0.5, between two pixel centres. For p.x = 42 the
    // nearest is 39.5, at distance 2.5. The loop includes x = 120, the right side of the target.
    for (int x = 40; x <= 120; x += 8) best = std::min(best, std::abs(p.x - (x - 0.5)));
  }
  if (p.x >= 39 && p.x <= 120) {
    best = std::min(best, std::min(std::abs(p.y - 29.5), std::abs(p.y - 89.5)));
  }
  return best;
}

// Both boxes give sizes that can be checked by hand. The second has its shorter side first and is
// not upright, so a size taken from coordinate differences instead of side lengths would fail.
TEST(KORVA, ConstructorDerivesParametersFromTheFirstTwoSides) {
  struct Case {
    const char* name;
    cv::Point2d corners[4];
    double shorterSide;
  };
  // The rotated box: a 60 x 30 rectangle turned by atan(3/4), sides (36,48) and (-18,24).
  const Case CASES[] = {
      {"upright", {{38, 28}, {38, 92}, {122, 92}, {122, 28}}, 64},
      {"rotated", {{50, 40}, {32, 64}, {68, 112}, {86, 88}}, 30},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    srand(1);
    CerrCapture capture;
    const KORVA tracker(targetFrame(), makeBox(c.corners));
    // Gives 64 / 15 = 4.26667 for the upright box and 30 / 15 = 2 for the rotated one.
    const double fine = c.shorterSide / 15;
    EXPECT_NEAR(tracker.biPrefLenFine, fine, 1e-12);
    EXPECT_NEAR(tracker.biPrefLenCoarse, 2 * fine, 1e-12);
    EXPECT_NEAR(tracker.ptWeightsSigma, 0.5 * fine, 1e-12);
    // For the rotated box this is (6 * 2)^2 = 144, so the spread allowed in position grows with
    // the box.
    const double positionVariance = (6 * fine) * (6 * fine);
    // Row by row, with the variances at indices 0, 5, 10 and 15 and zeros elsewhere. The last two
    // variances are the same for both boxes, so they do not depend on the box size.
    const double expectedCov[16] = {positionVariance,    0, 0, 0, 0, positionVariance,   0, 0, 0, 0,
                                    0.03324115007177121, 0, 0, 0, 0, 0.12184696791468343};
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(tracker.poseCov[k], expectedCov[k], 1e-9) << k;
    const Pose4 pose = poseFromBox(makeBox(c.corners));
    EXPECT_EQ(tracker.poseMean.x, pose.x);
    EXPECT_EQ(tracker.poseMean.angle, pose.angle);
  }
}

TEST(KORVA, ConstructorSetsImageWindowAndStoresOneModel) {
  srand(1);
  CerrCapture capture;
  const KORVA tracker(targetFrame(), makeBox(TOP_LEFT_BOX));
  // The window ends at 120 and 160, the frame's full extent, not at the last pixel indices 119 and
  // 159. Its corners run in the same order as TOP_LEFT_BOX.
  const cv::Point2d window[4] = {{0, 0}, {0, 120}, {160, 120}, {160, 0}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tracker.imageWindow.corners[i], window[i]) << i;
  const cv::Point2d square[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tracker.unitSquare.corners[i], square[i]) << i;
  EXPECT_EQ(capture.text().find("SWITCHING"), std::string::npos);

  // ASSERT stops the test here, because the next line would index an empty vector.
  ASSERT_EQ(tracker.models.size(), 1u);
  const TrackerState& model = tracker.models[0];
  EXPECT_EQ(model.frameNumber, 0u);
  EXPECT_EQ(model.edgels, tracker.edgels);
  EXPECT_EQ(model.lines, tracker.lines);
  // The model owns its pixels.
  EXPECT_NE(model.image.data, tracker.image.data);
  // Copying a cv::Mat shares its buffer, so a plain member copy would give equal pointers here,
  // and later writes into the tracker's field would also change the stored model.
  EXPECT_NE(model.ptQuality.data, tracker.ptQuality.data);
  EXPECT_NE(model.gradient.orientation.data, tracker.gradient.orientation.data);
  // NORM_INF is the largest absolute difference, so 0 means that the separate buffer holds the
  // same values.
  EXPECT_EQ(cv::norm(model.gradient.orientation, tracker.gradient.orientation, cv::NORM_INF), 0);
  // Nothing reads the rest of a model's gradient: it is not kept.
  EXPECT_TRUE(model.gradient.dx.empty() && model.gradient.dy.empty() &&
              model.gradient.magnitude.empty());
}

TEST(KORVA, SeedingPutsEdgelsOnTheDrawnEdgesInsideTheBox) {
  srand(1);
  CerrCapture capture;
  const KORVA tracker(targetFrame(), makeBox(TOP_LEFT_BOX));
  // Keeps the loops below from passing on an empty or nearly empty list.
  ASSERT_GT(tracker.edgels.size(), 50u);
  for (const cv::Point& p : tracker.edgels) {
    // Distances along x or y to an edge are 0.5, 1.5, 2.5 and so on, so the bound of 1.0 admits
    // just the two pixels that touch an edge.
    EXPECT_LE(distanceToTargetEdge(p), 1.0) << p;
    EXPECT_TRUE(p.x >= 38 && p.x <= 122 && p.y >= 28 && p.y <= 92) << p;
  }
  // Sorted by x then y, without repeats.
  for (size_t i = 1; i < tracker.edgels.size(); ++i) {
    EXPECT_TRUE(comparePoints(tracker.edgels[i - 1], tracker.edgels[i])) << i;
  }
  // The quality field is 3 at every edgel and 0 elsewhere.
  EXPECT_EQ(cv::countNonZero(tracker.ptQuality), static_cast<int>(tracker.edgels.size()));
  // The number of non-zero pixels already equals the number of distinct edgels, so a 3 at each
  // edgel leaves no other pixel that could be non-zero.
  for (const cv::Point& p : tracker.edgels) EXPECT_EQ(tracker.ptQuality.at<double>(p), 3.0);
  const unsigned int n = static_cast<unsigned int>(tracker.edgels.size());
  // Integer arithmetic that multiplies before it divides: 51 edgels give 153 / 2 = 76.
  EXPECT_EQ(tracker.desiredEdgels, 3 * n / 2);
  EXPECT_EQ(tracker.lines.size(), 3 * tracker.edgels.size());
  // Half a flip per hundred edgels: 60 edgels give 0.3. The variance starts equal to the mean.
  EXPECT_DOUBLE_EQ(tracker.flipCountMean, n / 100.0 * 0.5);
  EXPECT_EQ(tracker.flipCountVar, tracker.flipCountMean);
  // The weight map is the blurred field normalised by the model window's mean.
  const double windowMean = cv::mean(tracker.modelWindow)[0];
  cv::Mat blurred;
  // An empty kernel size makes OpenCV derive it from sigma, and a second sigma of 0 repeats the
  // first. The expected field has to be built with the same arguments as the map.
  cv::GaussianBlur(tracker.ptQuality, blurred, cv::Size(0, 0), tracker.ptWeightsSigma, 0);
  // Multiplying the map by the window mean undoes the normalisation, so the result can be compared
  // directly with the plain blurred field.
  EXPECT_NEAR(cv::norm(tracker.ptWeightsMap * windowMean, blurred, cv::NORM_INF), 0, 1e-9);
}

TEST(KORVA, ConstructorWritesItsDiagnosticLines) {
  srand(1);
  CerrCapture capture;
  const KORVA tracker(targetFrame(), makeBox(TOP_LEFT_BOX));
  const std::string text = capture.text();
  const std::string n = std::to_string(tracker.edgels.size());
  // Listed in the order they must appear. Numbers carry a stream's default six significant digits,
  // so 64 / 15 is written as 4.26667.
  const char* FRAGMENTS[] = {
      "*** poseMean=[118, 88, 3.65888, 0] trackedArea=[[38, 28], [38, 92], [122, 92], [122, 28]] "
      "imageWindow=[[0, 0], [0, 120], [160, 120], [160, 0]] biPrefLenFine=4.26667 "
      "biPrefLenCoarse=8.53333 ptWeightsSigma=2.13333 pose=[118, 88, 3.65888, 0]\n",
      "Gradient image size=[160 x 120]\n",
      "Tracked area: L=38 R=122 T=28 B=92\n",
      "Generating random points from =38,28 to 122,92\n",
      "Creating edge quality field of size=[160 x 120]\n",
      "edge points\n",
      "unique edge points\n",
      "Extracting model window\n",
      "Blurring with a gaussian of sigma=",
      " and modelWindowSize=64)\n",
      "Meanmodel=",
      "Blurred\nlines extracted\n",
  };
  size_t at = 0;
  for (const char* fragment : FRAGMENTS) {
    // Searching from the start of the previous match enforces the order. If the first "edge
    // points" line were absent, that fragment would match inside "unique edge points", and the
    // next search, starting past the word "unique", would then fail.
    const size_t found = text.find(fragment, at);
    EXPECT_NE(found, std::string::npos) << fragment;
    // After a miss the position stays where it was. Storing npos would make every later fragment
    // fail too and hide which one was absent.
    if (found != std::string::npos) at = found;
  }
  // The count runs straight into the next word, as in "kept 80unique edge points".
  EXPECT_NE(text.find("kept " + n + "unique edge points\n"), std::string::npos);
  EXPECT_NE(text.find("Starting with " + n + " edgels.\n"), std::string::npos);
}

// The model window's first unit-square coordinate (its columns) runs along c0 -> c3 and the second
// (its rows) along c0 -> c1.
TEST(KORVA, ModelWindowFollowsTheCornerOrder) {
  struct Case {
    const char* name;
    const cv::Point2d (&corners)[4];
    bool leftSideInFirstColumn;
  };
  // From the top-left the left side is c0 -> c1 and so fills the first column. From the
  // bottom-left it is c0 -> c3 and fills the first row.
  const Case CASES[] = {{"listed from the top-left", TOP_LEFT_BOX, true},
                        {"listed from the bottom-left", BOTTOM_LEFT_BOX, false}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    srand(1);
    CerrCapture capture;
    KORVA tracker(targetFrame(), makeBox(c.corners));
    // Quality only along the box's left side.
    tracker.ptQuality.setTo(0);
    // One pixel wide and 65 high, which covers column 38 from row 28 to row 92 with both corners
    // included.
    tracker.ptQuality(cv::Rect(38, 28, 1, 65)).setTo(1.0);
    // Samples the window again from the altered field; without this call it would still hold what
    // the constructor extracted.
    tracker.extractModelWindow();
    const cv::Mat& window = tracker.modelWindow;
    const double firstColumn = cv::mean(window.col(0))[0];
    const double firstRow = cv::mean(window.row(0))[0];
    const double lastColumn = cv::mean(window.col(63))[0];
    const double lastRow = cv::mean(window.row(63))[0];
    if (c.leftSideInFirstColumn) {
      // The first row meets the bright side only near one corner. If one of its 64 samples were 1,
      // its mean would be about 0.016 against about 1 for the full column, so a factor of 10
      // leaves ample room for interpolation.
      EXPECT_GT(firstColumn, 10 * firstRow);
      EXPECT_GT(firstColumn, 10 * lastColumn);
    } else {
      EXPECT_GT(firstRow, 10 * firstColumn);
      EXPECT_GT(firstRow, 10 * lastRow);
    }
  }
}

// A full store holds five models. Model 0 is exempt from replacement, so the search for a victim
// covers indices 1 to 4.
TEST(KORVA, AddModelReplacesTheLowestScoredThenOldestButNeverTheFirst) {
  struct Case {
    const char* name;
    double scores[5];
    unsigned int frames[5];
    unsigned int victim;
  };
  // In the first case models 2 and 3 tie at 0.5, and frame 20 is older than frame 30, so index 3
  // goes. In the last case comparisons with NaN are false, which leaves 1 and 0.5 to compare.
  const Case CASES[] = {
      {"lowest score, older on a tie", {9, 2.0, 0.5, 0.5, 1.0}, {0, 10, 30, 20, 40}, 3},
      {"equal scores: oldest", {9, 1, 1, 1, 1}, {0, 40, 30, 10, 20}, 3},
      {"equal scores and frames: first", {9, 1, 1, 1, 1}, {0, 5, 5, 5, 5}, 1},
      {"model 0 lowest is kept", {-5, 1, 2, 3, 0.5}, {0, 1, 2, 3, 4}, 4},
      {"NaN never becomes the victim", {9, 1, NAN, 0.5, NAN}, {0, 1, 2, 3, 4}, 3},
  };
  srand(1);
  CerrCapture capture;
  const KORVA prototype(targetFrame(), makeBox(TOP_LEFT_BOX));
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the one seeded prototype, so seeding runs once, and changes made
    // for one case do not add up in the next.
    KORVA tracker = prototype;
    TrackerState stored = tracker.models[0];
    for (int k = 1; k < 5; ++k) tracker.models.push_back(stored);
    for (int k = 0; k < 5; ++k) {
      tracker.models[k].score = c.scores[k];
      tracker.models[k].frameNumber = c.frames[k];
    }
    TrackerState newcomer = stored;
    // No case uses frame 77, so this number identifies the newcomer wherever it ends up.
    newcomer.frameNumber = 77;
    tracker.addModel(newcomer);
    ASSERT_EQ(tracker.models.size(), 5u);
    for (unsigned int k = 0; k < 5; ++k) {
      // Compares two truth values, so it fails both when the newcomer is in a wrong slot and when
      // the expected slot still holds its old model.
      EXPECT_EQ(tracker.models[k].frameNumber == 77, k == c.victim) << k;
    }
    // The newcomer starts from 0 and does not inherit the score of the model it replaced.
    EXPECT_EQ(tracker.models[c.victim].score, 0.0);
  }
}

TEST(KORVA, AddModelAppendsUpToFive) {
  srand(1);
  CerrCapture capture;
  KORVA tracker(targetFrame(), makeBox(TOP_LEFT_BOX));
  // Starts with the one model stored by the constructor and adds four. Each lands at the back, so
  // below the limit of five nothing is replaced.
  for (unsigned int k = 1; k < 5; ++k) {
    TrackerState model = tracker.models[0];
    model.frameNumber = k;
    tracker.addModel(model);
    ASSERT_EQ(tracker.models.size(), k + 1);
    EXPECT_EQ(tracker.models.back().frameNumber, k);
  }
}

TEST(KORVA, AssignmentFromAFreshTrackerKeepsNothingOfTheOld) {
  srand(1);
  CerrCapture capture;
  KORVA tracker(targetFrame(), makeBox(TOP_LEFT_BOX));
  // These two changes give the old tracker state that a fresh one cannot have, so anything carried
  // over by the assignment shows up below.
  tracker.frameCounter = 12;
  tracker.models.push_back(tracker.models[0]);
  // These headers share the old buffers and keep them allocated. That way the new tracker cannot
  // be given the same addresses, which would spoil the pointer comparisons, and the old pixels can
  // still be inspected afterwards.
  const cv::Mat oldImage = tracker.image;
  const cv::Mat oldField = tracker.ptQuality;
  const cv::Mat oldModelImage = tracker.models[0].image;

  // Has the size and type of the first frame. A copyTo into buffers that already fit does not
  // reallocate, so an assignment working in place would overwrite the old pixels and be caught.
  cv::Mat other(120, 160, CV_8UC3, cv::Scalar(10, 10, 10));
  cv::circle(other, cv::Point(80, 60), 30, cv::Scalar(250, 250, 250), cv::FILLED);
  tracker = KORVA(other, makeBox(BOTTOM_LEFT_BOX));

  EXPECT_EQ(tracker.frameCounter, 0u);
  ASSERT_EQ(tracker.models.size(), 1u);
  EXPECT_NE(tracker.image.data, oldImage.data);
  EXPECT_NE(tracker.ptQuality.data, oldField.data);
  EXPECT_NE(tracker.models[0].image.data, oldModelImage.data);
  EXPECT_EQ(cv::norm(tracker.image, other, cv::NORM_INF), 0.0);
  // Nothing of the new tracker writes into the old buffers.
  EXPECT_EQ(cv::norm(oldImage, targetFrame(), cv::NORM_INF), 0.0);
  EXPECT_EQ(tracker.trackedArea.corners[0], BOTTOM_LEFT_BOX[0]);
}

TEST(KORVA, UnseedableInputGivesATrackerThatReportsLost) {
  struct Case {
    const char* name;
    cv::Mat frame;
    cv::Point2d corners[4];
    const char* message;
  };
  // In the first case two neighbouring corners coincide; in the second all four lie on the line y
  // = 28. Both boxes must be refused before their size is used.
  const Case CASES[] = {
      {"side of zero length",
       targetFrame(),
       {{38, 28}, {38, 28}, {122, 92}, {122, 28}},
       "is degenerate"},
      {"no area", targetFrame(), {{38, 28}, {60, 28}, {90, 28}, {122, 28}}, "is degenerate"},
      {"non-finite corner",
       targetFrame(),
       {{NAN, 28}, {38, 92}, {122, 92}, {122, 28}},
       "is degenerate"},
      {"empty frame", cv::Mat(), {{38, 28}, {38, 92}, {122, 92}, {122, 28}}, "frame is empty"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    srand(1);
    CerrCapture capture;
    KORVA tracker(c.frame, makeBox(c.corners));
    EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
    EXPECT_TRUE(tracker.edgels.empty());
    // Even a tracker that could not be seeded holds one model, so code that reads models[0] finds
    // an entry.
    ASSERT_EQ(tracker.models.size(), 1u);
    // The empty frame is checked for construction only; track is not called with it.
    if (c.frame.empty()) continue;
    const BBox& result = tracker.track(c.frame);
    EXPECT_TRUE(result.lost);
  }
}

TEST(KORVA, SeedingWithoutEdgelsKeepsTheWeightMapFinite) {
  srand(1);
  CerrCapture capture;
  // Every seed is clamped into the frame and climbs there, outside the box: no edgel is kept.
  const cv::Point2d outside[4] = {{200, 150}, {200, 200}, {260, 200}, {260, 150}};
  KORVA tracker(targetFrame(), makeBox(outside));
  EXPECT_TRUE(tracker.edgels.empty());
  // Without edgels the quality field is 0 everywhere and so is the window mean; dividing by that
  // mean would fill the map with NaN. checkRange rejects NaN and infinite values.
  EXPECT_TRUE(cv::checkRange(tracker.ptWeightsMap));
  EXPECT_TRUE(tracker.track(targetFrame()).lost);
}

TEST(KORVA, BoxReachingOutsideTheFrameSeedsOnlyInsideIt) {
  srand(1);
  CerrCapture capture;
  // The box starts 60 pixels left of the frame and 40 above it, while its lower right corner lies
  // at the target, so seeds can still reach edges.
  const cv::Point2d corners[4] = {{-60, -40}, {-60, 92}, {122, 92}, {122, -40}};
  const KORVA tracker(targetFrame(), makeBox(corners));
  ASSERT_FALSE(tracker.edgels.empty());
  for (const cv::Point& p : tracker.edgels) {
    EXPECT_TRUE(p.x >= 0 && p.x < 160 && p.y >= 0 && p.y < 120) << p;
  }
}

TEST(KORVA, PointInsideTAMeasuresTheMarginInSideLengths) {
  srand(1);
  CerrCapture capture;
  // An upright 100 x 40 box: the margin 0.1 reaches 4 px beyond the 40 px sides and 10 px beyond
  // the 100 px sides.
  const cv::Point2d corners[4] = {{30, 40}, {30, 80}, {130, 80}, {130, 40}};
  KORVA tracker(targetFrame(), makeBox(corners));
  struct Case {
    cv::Point p;
    double margin;
    bool inside;
  };
  // Neighbouring points straddle the limits: x = 26 is 4 pixels beyond the side at 30 and still
  // inside, x = 25 is not; y = 30 is 10 pixels above the side at 40 and inside, y = 29 is not.
  // With margin 0 the border itself counts as inside.
  const Case CASES[] = {
      {{30, 40}, 0, true},    {{130, 80}, 0, true},    {{80, 40}, 0, true},
      {{29, 60}, 0, false},   {{26, 60}, 0.1, true},   {{25, 60}, 0.1, false},
      {{80, 30}, 0.1, true},  {{80, 29}, 0.1, false},  {{80, 90}, 0.1, true},
      {{134, 60}, 0.1, true}, {{135, 60}, 0.1, false},
  };
  for (const Case& c : CASES) {
    EXPECT_EQ(tracker.pointInsideTA(c.p, c.margin), c.inside) << c.p << " margin " << c.margin;
  }
}

TEST(KORVA, AddEdgelsDrawsOnlyWhatIsAsked) {
  srand(1);
  CerrCapture capture;
  KORVA tracker(targetFrame(), makeBox(TOP_LEFT_BOX));
  // The next number of the sequence once seeding is done. The second tracker is built from the
  // same seed, so after its two refused requests the sequence must stand at this same point.
  const int afterSeeding = rand();
  srand(1);
  KORVA again(targetFrame(), makeBox(TOP_LEFT_BOX));
  EXPECT_TRUE(again.addEdgels(0).empty());
  // Refused as a whole, not cut down to a smaller number, whereas the request for 3000 further on
  // is served.
  EXPECT_TRUE(again.addEdgels(3001).empty());
  EXPECT_EQ(rand(), afterSeeding);  // neither request drew a random number

  const std::vector<cv::Point> fresh = tracker.addEdgels(3000);
  ASSERT_FALSE(fresh.empty());
  for (size_t i = 1; i < fresh.size(); ++i) EXPECT_TRUE(comparePoints(fresh[i - 1], fresh[i]));
  for (const cv::Point& p : fresh) EXPECT_TRUE(p.x >= 0 && p.x < 160 && p.y >= 0 && p.y < 120);
}

TEST(KORVA, CombineNearPointsKeepsOrderAndDuplicates) {
  srand(1);
  CerrCapture capture;
  KORVA tracker(targetFrame(), makeBox(TOP_LEFT_BOX));
  const std::vector<cv::Point> first = {{50, 50}, {10, 10}, {122, 92}};
  const std::vector<cv::Point> second = {{50, 50}, {123, 60}, {40, 30}};
  // With margin 0, (10, 10) and (123, 60) fall outside and are dropped, while the corner (122, 92)
  // stays. (50, 50) comes once from each list, and the first list comes first.
  const std::vector<cv::Point> both = tracker.combineNearPoints(first, 0, second, 0);
  const std::vector<cv::Point> expected = {{50, 50}, {122, 92}, {50, 50}, {40, 30}};
  EXPECT_EQ(both, expected);
  // The right side is 64 pixels long, so a margin of 0.1 reaches 6.4 pixels beyond it and now
  // admits (123, 60), one pixel outside.
  const std::vector<cv::Point> onlySecond = tracker.combineNearPoints({}, 0, second, 0.1);
  const std::vector<cv::Point> expectedSecond = {{50, 50}, {123, 60}, {40, 30}};
  EXPECT_EQ(onlySecond, expectedSecond);
}

TEST(KORVA, PosePriorLearnsARunningMeanAndCovariance) {
  srand(1);
  CerrCapture capture;
  KORVA tracker(targetFrame(), makeBox(TOP_LEFT_BOX));
  const Pose4 start = tracker.poseMean;
  const double startVariance = tracker.poseCov[0];
  Pose4 sample = start;
  sample.x += 4;
  // The count 2 includes this sample; the pose from the constructor stands for the first.
  tracker.updatePoseProbabilityDistribution(sample, 2);
  // Two samples: the mean moves halfway, the variance is (cov + d^2 / 2) / 2.
  EXPECT_DOUBLE_EQ(tracker.poseMean.x, start.x + 2);
  EXPECT_DOUBLE_EQ(tracker.poseMean.y, start.y);
  // With d = 4 and a starting variance of 25.6^2 = 655.36 this gives (655.36 + 8) / 2 = 331.68.
  EXPECT_DOUBLE_EQ(tracker.poseCov[0], (startVariance + 8) / 2);
  // The sample does not differ in y, so this variance gets no new share and simply halves, to
  // 327.68.
  EXPECT_DOUBLE_EQ(tracker.poseCov[5], startVariance / 2);
}

TEST(KORVA, AttemptIsAcceptedWithInliersAndAPlausiblePose) {
  struct Case {
    unsigned int inliers;
    double density;
    bool accepted;
  };
  // One inlier is enough, and the density limit lies at 1e-30 with the limit itself accepted. A
  // NaN density is refused however many inliers there are.
  const Case cases[] = {{1, 1e-30, true},
                        {500, 0.2, true},
                        {0, 0.2, false},
                        {1, 9e-31, false},
                        {500, std::nan(""), false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.inliers << " inliers, density " << k.density);
    EXPECT_EQ(acceptsAttempt(k.inliers, k.density), k.accepted);
  }
}

TEST(KORVA, RedetectionRunsOnFailureALowScoreOrAPowerOfTwoFrame) {
  struct Case {
    bool failed;
    double score, mean;
    unsigned int frame;
    bool redetects;
  };
  // Where a failure or the score is under test the frame is 3, 5, 6 or 7, none of them a power of
  // two, so the frame number cannot cause the re-detection. 0.9 * 0.5 is only a halving, which is
  // exact, so 0.45 hits the limit and must not trigger.
  const Case cases[] = {
      {true, 1.0, 1.0, 3, true},      {false, 0.89, 1.0, 3, true},
      {false, 0.6, 1.0, 5, true},     {false, 0.45, 0.5, 6, false},  // exactly 0.9 of the mean
      {false, 0.95, 1.0, 7, false},   {false, 1.0, 1.0, 1, true},
      {false, 1.0, 1.0, 2, true},     {false, 1.0, 1.0, 1024, true},
      {false, 1.0, 1.0, 1023, false}, {false, std::nan(""), 1.0, 3, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "failed " << k.failed << ", score " << k.score << " of "
                                    << k.mean << ", frame " << k.frame);
    EXPECT_EQ(triggersRedetection(k.failed, k.score, k.mean, k.frame), k.redetects);
  }
}

TEST(KORVA, CandidateWinsWithAStrictlyHigherScoreAndAPlausiblePose) {
  struct Case {
    double score, best, density;
    bool wins;
  };
  // A best score of -1 means that no candidate has won yet, so even a score of 0 beats it. The
  // density limit here is 1e-15, far stricter than the 1e-30 for accepting an attempt.
  const Case cases[] = {
      {0.0, -1.0, 1e-15, true},  // the first candidate that passes the prior wins whatever it
                                 // scores
      {2.0, 2.0, 0.5, false},    // a tie keeps the earlier model
      {2.1, 2.0, 0.5, true},
      {9.0, -1.0, 9e-16, false},
      {std::nan(""), -1.0, 0.5, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << k.score << " against " << k.best << ", density " << k.density);
    EXPECT_EQ(isBetterCandidate(k.score, k.best, k.density), k.wins);
  }
}

TEST(KORVA, RedetectionOutcomeFollowsTheShiftThenTheScores) {
  // The tracking result's score: sqrt(25 / 100) * min(weight score, 30) * evidence score.
  EXPECT_DOUBLE_EQ(trackingResultScore(25, 100, 20, 0.8), 8);
  // The weight score is capped at 30, so this is 0.5 * 30 * 0.8 = 12, not 0.5 * 45 * 0.8 = 18.
  EXPECT_DOUBLE_EQ(trackingResultScore(25, 100, 45, 0.8), 12);
  struct Case {
    double shift, tracking, best;
    RedetectionOutcome outcome;
  };
  // A shift below 0.03 stores a model and one below 0.06 is agreement, whatever the scores. From
  // 0.06 on, the best model wins only with a strictly higher score. A NaN shift is below neither
  // limit, so the scores decide there too.
  const Case cases[] = {
      {0.0, 1, 9, RedetectionOutcome::newModel},
      {0.02, 9, 1, RedetectionOutcome::newModel},
      {0.03, 1, 9, RedetectionOutcome::agreement},  // exactly 0.03 stores no model
      {0.059, 1, 9, RedetectionOutcome::agreement},
      {0.06, 1, 9, RedetectionOutcome::correction},  // exactly 0.06 is no agreement
      {0.1, 1, 9, RedetectionOutcome::correction},
      {0.1, 9, 9, RedetectionOutcome::keep},
      {0.1, 9, 1, RedetectionOutcome::keep},
      {0.1, 0, -1, RedetectionOutcome::keep},  // no candidate passed the prior
      {std::nan(""), 1, 9, RedetectionOutcome::correction},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << "shift " << k.shift << ", scores " << k.tracking << " and " << k.best);
    EXPECT_EQ(redetectionOutcome(k.shift, k.tracking, k.best), k.outcome);
  }
}

// One step on the target frame itself, from a tracker whose box was moved by dx pixels along x
// after seeding (its edgels stay on the target) or whose pose prior was moved far away: the
// re-detection of frame 1 then confirms, stores, corrects or keeps the result.
TEST(KORVA, RedetectionConfirmsStoresCorrectsOrKeepsTheResult) {
  struct Case {
    const char* name;
    double dx;
    bool farPrior;
    const char* outcome;
    bool storesModel;
  };
  const Case cases[] = {
      {"box in place", 0, false, "Corr.m.:0|Tracking :)|We have new model!|", true},
      {"box a pixel off", 1, false, "Corr.m.:0|Tracking :)|", false},
      {"box six pixels off", 6, false, "Corr.m.:0|Correction|", false},
      {"prior far away", 0, true, "Corr.m.:0|Tracking :(|Prior prob. too low!|", false},
  };
  const cv::Mat frame = targetFrame();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    srand(1);
    CerrCapture capture;
    KORVA tracker(frame, makeBox(TOP_LEFT_BOX));
    for (cv::Point2d& c : tracker.trackedArea.corners) c.x += k.dx;
    // The prior's standard deviation in x is 25.6 pixels, so 10000 pixels is about 390 deviations.
    // The density underflows to 0 and every attempt fails the limit.
    if (k.farPrior) tracker.poseMean.x += 1e4;
    const BBox result = tracker.track(frame);
    const std::string text = capture.text();
    EXPECT_NE(text.find(k.outcome), std::string::npos) << text;
    EXPECT_EQ(tracker.models.size(), k.storesModel ? 2u : 1u);
    if (std::string(k.outcome).find("Correction|") != std::string::npos) {
      // The model's candidate is adopted: the box is back on the target, not six pixels off.
      for (int i = 0; i < 4; ++i) {
        // A box left where it was put would be 6 pixels off at every corner, so a bound of 3
        // separates an adopted candidate from an unchanged box.
        EXPECT_LT(cv::norm(result.corners[i] - TOP_LEFT_BOX[i]), 3.0) << i;
      }
    }
    if (k.farPrior) {
      // No pose passes the prior: all ten attempts are made, and the box stays.
      EXPECT_EQ(countOf(text, "|SAr:"), 10u);
      EXPECT_NE(text.find("Warning: No good solution found by RANSAC(s)!\n"), std::string::npos);
    }
  }
}

TEST(KORVA, ModelScoresFadeAtEveryRedetectionAndTheChosenGainsOne) {
  srand(1);
  CerrCapture capture;
  const cv::Mat frame = targetFrame();
  KORVA tracker(frame, makeBox(TOP_LEFT_BOX));
  tracker.track(frame);  // frames 1 and 2 re-detect
  tracker.track(frame);
  // Model 0 scores 1 after frame 1; at frame 2 it fades to 0.995 and one model gains 1 (a model
  // stored at frame 1 starts at 0).
  double sum = 0;
  // The sum does not depend on which model wins at frame 2: either model 0 reaches 1.995, or it
  // keeps 0.995 and another model gets the 1.
  for (const TrackerState& m : tracker.models) sum += m.score;
  EXPECT_DOUBLE_EQ(sum, 1.995);
}

// Compares coordinates for exact equality, so it suits only values that are computed by the same
// operations in the same order, or given directly.
void expectCorners(const BBox& box, const cv::Point2d (&expected)[4]) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(box.corners[i], expected[i]) << "corner " << i;
}

TEST(KORVA, SizeGuardsResizeAnUprightTopLeftBoxAsTheyAlwaysHave) {
  // The guards' boxes for an upright box listed from its top-left corner, as the too-small and
  // too-big rules write them with d01 = |c0 - c1|, d12 = |c1 - c2|: bit for bit.
  const cv::Point2d c[4] = {{38.3, 28.7}, {38.3, 92.1}, {122.9, 92.1}, {122.9, 28.7}};
  const double x0 = c[0].x, y0 = c[0].y;
  // The sides are 63.4 and 84.6 up to rounding. Such fractional lengths make the order of the
  // additions below matter for the last bit, so the expressions must not be rearranged.
  const double d01 = cv::norm(c[0] - c[1]), d12 = cv::norm(c[1] - c[2]);
  const cv::Point2d enlarged[4] = {{x0 - 10, y0 - 10},
                                   {x0 - 10, y0 - 10 + d01 + 20},
                                   {x0 - 10 + d12 + 20, y0 - 10 + d01 + 20},
                                   {x0 - 10 + d12 + 20, y0 - 10}};
  // Half the size around the same centre: along x the box runs from 38.3 + 21.15 = 59.45 to
  // 101.75, and both boxes are centred on 80.6.
  const cv::Point2d shrunk[4] = {{x0 + d12 / 4, y0 + d01 / 4},
                                 {x0 + d12 / 4, y0 + d01 / 4 + d01 / 2},
                                 {x0 + d12 / 4 + d12 / 2, y0 + d01 / 4 + d01 / 2},
                                 {x0 + d12 / 4 + d12 / 2, y0 + d01 / 4}};
  expectCorners(enlargedBox(makeBox(c)), enlarged);
  expectCorners(shrunkBox(makeBox(c)), shrunk);
}

TEST(KORVA, SizeGuardsResizeABoxAlongItsOwnSidesWhicheverCornerItStartsFrom) {
  struct Case {
    const char* name;
    cv::Point2d box[4];
    cv::Point2d enlarged[4];
    cv::Point2d shrunk[4];
  };
  // Enlarging moves each side out by 10, and shrinking moves it in by a quarter of the box's
  // extent, 20 along x and 10 along y for the 80 x 40 boxes. For the turned square, 10 along each
  // of two perpendicular sides adds up to 10 sqrt(2) along x or y.
  const Case cases[] = {
      {"upright from top-left",
       {{40, 20}, {40, 60}, {120, 60}, {120, 20}},
       {{30, 10}, {30, 70}, {130, 70}, {130, 10}},
       {{60, 30}, {60, 50}, {100, 50}, {100, 30}}},
      // As regions give it: the sides swap, so the too-small rule once made this 60 x 100 box
      // from (30, 50) and the too-big one a box below the target.
      {"upright from bottom-left",
       {{40, 60}, {120, 60}, {120, 20}, {40, 20}},
       {{30, 70}, {130, 70}, {130, 10}, {30, 10}},
       {{60, 50}, {100, 50}, {100, 30}, {60, 30}}},
      // A 479 x 1 box: 499 x 21 around it, not 21 x 499.
      {"thin from bottom-left",
       {{0, 1}, {479, 1}, {479, 0}, {0, 0}},
       {{-10, 11}, {489, 11}, {489, -10}, {-10, -10}},
       {{119.75, 0.75}, {359.25, 0.75}, {359.25, 0.25}, {119.75, 0.25}}},
      // A square of side 10 sqrt(2) turned by 45 degrees grows by 10 along its own sides.
      {"turned",
       {{50, 40}, {60, 50}, {70, 40}, {60, 30}},
       {{50 - 10 * std::sqrt(2.0), 40},
        {60, 50 + 10 * std::sqrt(2.0)},
        {70 + 10 * std::sqrt(2.0), 40},
        {60, 30 - 10 * std::sqrt(2.0)}},
       {{55, 40}, {60, 45}, {65, 40}, {60, 35}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const BBox enlarged = enlargedBox(makeBox(k.box));
    const BBox shrunk = shrunkBox(makeBox(k.box));
    for (int i = 0; i < 4; ++i) {
      // A small tolerance replaces exact equality, because the turned box needs square roots.
      EXPECT_LT(cv::norm(enlarged.corners[i] - k.enlarged[i]), 1e-9) << "enlarged corner " << i;
      EXPECT_LT(cv::norm(shrunk.corners[i] - k.shrunk[i]), 1e-9) << "shrunk corner " << i;
    }
  }
}

TEST(KORVA, RebuildStartsFromTheGuardsBoxOnlyWhereTheLastBoxWouldFailItAgain) {
  srand(1);
  const cv::Mat frame = targetFrame();  // 160 x 120
  KORVA tracker(frame, makeBox(TOP_LEFT_BOX));
  const cv::Point2d inside[4] = {{20, 100}, {140, 100}, {140, 20}, {20, 20}};
  // Clipping raises x = -30 to 0. The expected clipped list also starts from the top-left corner
  // although this one starts from the bottom-left.
  const cv::Point2d reaching[4] = {{-30, 100}, {140, 100}, {140, 20}, {-30, 20}};
  const cv::Point2d clipped[4] = {{0, 20}, {0, 100}, {140, 100}, {140, 20}};
  const cv::Point2d outside[4] = {{-60, 100}, {-20, 100}, {-20, 20}, {-60, 20}};
  const cv::Point2d small[4] = {{50, 64}, {64, 64}, {64, 50}, {50, 50}};      // 14 x 14
  const cv::Point2d large[4] = {{-1, 121}, {161, 121}, {161, -1}, {-1, -1}};  // above the area
  // Its area, 160 * 120 = 19200, equals the frame's and still passes. The large box measures 162 x
  // 122 = 19764 and does not.
  const cv::Point2d atLimit[4] = {{0, 120}, {160, 120}, {160, 0}, {0, 0}};    // the frame
  // At 20 x 360 = 7200 its area is below the frame's, so the area rule alone would let it through;
  // it is turned down on another ground.
  const cv::Point2d tall[4] = {{60, 300}, {80, 300}, {80, -60}, {60, -60}};   // three frames high
  struct Case {
    const char* name;
    SizeGuard guard;
    // Pointers to whole arrays let the table choose among the named boxes without copying them.
    const cv::Point2d (*guardBox)[4];
    const cv::Point2d (*lastBox)[4];
    // When set, a size guard's box is used even if the last box would pass. With no size guard it
    // makes no difference, as the first case shows.
    bool firstStepAfterRebuild;
    const cv::Point2d (*expected)[4];
  };
  const Case cases[] = {
      {"no size guard", SizeGuard::none, &inside, &small, true, &small},
      {"too small, last box passes", SizeGuard::tooSmall, &inside, &atLimit, false, &atLimit},
      {"too small, last box too small", SizeGuard::tooSmall, &inside, &small, false, &inside},
      {"too small at the first step after a rebuild", SizeGuard::tooSmall, &inside, &atLimit, true,
       &inside},
      {"too big, last box at the frame's area", SizeGuard::tooBig, &inside, &atLimit, false,
       &atLimit},
      {"too big, last box above it", SizeGuard::tooBig, &inside, &large, false, &inside},
      {"too big at the first step after a rebuild", SizeGuard::tooBig, &inside, &atLimit, true,
       &inside},
      {"too big, last box cannot seed a tracker", SizeGuard::tooBig, &inside, &tall, false,
       &inside},
      {"guard's box clipped to the frame", SizeGuard::tooBig, &reaching, &large, false, &clipped},
      {"guard's box outside the frame", SizeGuard::tooBig, &outside, &large, false, &large},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // One tracker serves all cases, so the guard, the box and the lost flag are set afresh for
    // each.
    tracker.sizeGuard = k.guard;
    tracker.trackedArea = makeBox(*k.guardBox);
    // Set on purpose, so that a result copied from the tracked area has to have the flag cleared.
    tracker.trackedArea.lost = true;
    const BBox box =
        rebuildBox(tracker, makeBox(*k.lastBox), k.firstStepAfterRebuild, frame.size());
    expectCorners(box, *k.expected);
    EXPECT_FALSE(box.lost);
  }
}

TEST(KORVA, TrackingAStillFrameKeepsTheBox) {
  srand(1);
  CerrCapture capture;
  const cv::Mat frame = targetFrame();
  // The frame used for seeding is also the one tracked, so the true motion is zero and the
  // starting corners serve as the expected result.
  KORVA tracker(frame, makeBox(TOP_LEFT_BOX));
  const BBox& result = tracker.track(frame);
  EXPECT_FALSE(result.lost);
  // The pixel-quantised search and the simplex refinement leave an error of about a pixel.
  for (int i = 0; i < 4; ++i) {
    EXPECT_LT(cv::norm(result.corners[i] - TOP_LEFT_BOX[i]), 2.5) << i;
  }
  EXPECT_NEAR(tracker.scaleChange, 1.0, 0.03);
  const std::string text = capture.text();
  // The counter of a new tracker is 0 and its first step logs 1, so the number is raised before it
  // is written.
  EXPECT_NE(text.find("_frame_1\nR1:"), std::string::npos);
  EXPECT_NE(text.find("|R2:"), std::string::npos);
  EXPECT_NE(text.find("|SAr:"), std::string::npos);
  // Frame 1 is a power of two: the models are matched against it.
  EXPECT_NE(text.find("\nREP #0(f0,0):"), std::string::npos);
  EXPECT_NE(text.find("Corr.m.:0|"), std::string::npos);
  EXPECT_NE(text.find(" edgels remaining\n"), std::string::npos);
}

}  // namespace
}  // namespace korva
