/*
 * Checks the robust estimation of an affine transform from line correspondences, at three levels:
 * the sampling loop, its local optimisation and least-squares steps, and the wrapper that adds a
 * refinement. A planted scene with a known transform is turned into flat, column-stored arrays,
 * passed through the code under test, and the result is compared with the truth or with the same
 * stages run by hand. The code under test draws from the C rand() sequence, so the tests call
 * srand(1) before a run and often check afterwards how many values were taken. Runs also reorder
 * the records they are given, so a test that compares two runs builds fresh inputs for each.
 */
#include "ransac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algebra.h"
#include "geometry.h"
#include "planted_scene.h"
#include "ransacTools.h"

namespace korva {
namespace {

// The estimation records of a scene in list order (the layout the driver builds).
std::vector<double> sceneRecords(const PlantedScene& s) {
  // Each record is 13 doubles: the line in the first image, the line in the second, the two points
  // in homogeneous form, and the list position k. For k = 2 the lines come from elements 6 to 8
  // and the points from corrs 8 to 11.
  std::vector<double> records;
  for (unsigned int k = 0; k < s.n; ++k) {
    const unsigned int* c = &s.corrs[4 * k];
    records.insert(records.end(), s.lines1.begin() + 3 * k, s.lines1.begin() + 3 * k + 3);
    records.insert(records.end(), s.lines2.begin() + 3 * k, s.lines2.begin() + 3 * k + 3);
    // Points move from 0-based to 1-based pixel coordinates, so pixel (4, 4) is stored as (5, 5,
    // 1). The trailing k sits at offset 12 and is the only link back to list order once the
    // records have been sorted.
    records.insert(records.end(), {c[0] + 1.0, c[1] + 1.0, 1.0, c[2] + 1.0, c[3] + 1.0, 1.0,
                                   static_cast<double>(k)});
  }
  return records;
}

// The column-stored evidence arrays, the boxes and every argument of ransac but the outputs.
struct RansacInputs {
  explicit RansacInputs(const PlantedScene& s)
      : records(sceneRecords(s)),
        H(static_cast<unsigned int>(s.evidence.proximity.rows)),
        W(static_cast<unsigned int>(s.evidence.proximity.cols)),
        n(s.n) {
    // cv::Mat stores row after row, so the transpose laid out in memory is the original column
    // after column: element (r, c) lands at c * H + r. H and W are taken from the untransposed
    // matrix. The transposes are new, continuous matrices, which the pointer ranges below rely on.
    cv::Mat p = s.evidence.proximity.t();
    cv::Mat o = s.evidence.nearestOrientation.t();
    proximity.assign(p.ptr<double>(), p.ptr<double>() + p.total());
    orientation.assign(o.ptr<double>(), o.ptr<double>() + o.total());
    for (unsigned int k = 0; k < 4; ++k) {
      // Corners go in as x, y pairs without the +1 shift that the records' points get.
      box[2 * k] = s.box.corners[k].x;
      box[2 * k + 1] = s.box.corners[k].y;
    }
  }

  std::vector<double> records;
  std::vector<double> proximity;
  std::vector<double> orientation;
  double box[8];
  unsigned int H;
  unsigned int W;
  unsigned int n;
};

// Outputs of one ransac call. A is column-stored, so matrixForm must turn it before it is used as
// a cv::Mat. The inlier flags live in a bool array because std::vector<bool> packs its bits and
// cannot supply the bool pointer that ransac takes.
struct RansacResult {
  double A[9];
  double score = 0;
  std::vector<double> errors;
  std::unique_ptr<bool[]> inliers;
};

// Runs the sampling loop with the scene's box standing for both images. The inputs are taken by
// non-const reference because the records come back sorted by angle. It does not seed rand(), so a
// caller that needs a repeatable result calls srand first.
RansacResult runRansac(RansacInputs& in, double thr, double refScale, bool verbose = false) {
  RansacResult r;
  // No squared distance can be -1, so an entry that the call never wrote stays recognisable.
  r.errors.assign(in.n, -1.0);
  r.inliers = std::make_unique<bool[]>(in.n);
  ransac(r.A, r.inliers.get(), r.errors.data(), r.score, in.records.data(), in.proximity.data(),
         in.orientation.data(), in.box, in.box, thr, 0.99, refScale, verbose, in.H, in.W, in.n,
         false);
  return r;
}

// Largest distance between the box corners carried by two transforms (matrix forms).
double cornerDistance(const cv::Mat& A, const cv::Mat& B, const BBox& box) {
  // Works on the worst of the corners rather than on matrix entries, so the result is in pixels: a
  // limit of 1.0 means that no corner is off by a pixel or more. The +1 matches the 1-based
  // coordinates in which the transforms are estimated.
  double worst = 0;
  for (const cv::Point2d& c : box.corners) {
    const cv::Mat p = (cv::Mat_<double>(3, 1) << c.x + 1, c.y + 1, 1);
    worst = std::max(worst, cv::norm(cv::Mat(A * p), cv::Mat(B * p)));
  }
  return worst;
}

// Reading a column-stored array as a row-stored matrix yields its transpose, and t() undoes that:
// affine[6], the x translation, ends up in row 0, column 2. The transposed result owns its memory,
// so it may outlive the array. The const_cast only satisfies the constructor; nothing is written
// through it.
cv::Mat matrixForm(const double* affine) {
  return cv::Mat(3, 3, CV_64F, const_cast<double*>(affine)).t();
}

// Stricter than ==: 0 and -0 differ, while identical NaNs match. Size and type are compared first
// so that the byte count fits both matrices. Both must be continuous, since the bytes are read in
// one stretch from the first row.
bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         std::memcmp(a.ptr(), b.ptr(), a.total() * a.elemSize()) == 0;
}

// For plain values such as double. The non-template overload above wins for cv::Mat; without it
// this one would compare matrix headers, data pointers included, instead of elements.
template <typename T>
bool sameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// getline drops the newline and yields no empty line after a final one, so the number of lines
// equals the number of newlines printed and back() is the last printed line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first value after srand(1) is noted, the seed is set again, and after the call rand() must
// still return that value, which shows that nothing was drawn. The outputs start from values that
// differ from the expected ones, so it is visible which of them the call writes.
TEST(Ransac, FewerThanTwoRecordsGiveTheIdentityWithoutDrawing) {
  for (unsigned int n : {0u, 1u}) {
    SCOPED_TRACE(n);
    srand(1);
    const int first = rand();
    srand(1);
    // One record: the vertical line x = 5 in both images with the point (5, 5) on it, at position
    // 0. With n = 0 the same array is passed but counts as empty.
    double records[13] = {1, 0, -5, 1, 0, -5, 5, 5, 1, 5, 5, 1, 0};
    const double evidence[4] = {1, 1, 1, 1};
    const double box[8] = {0, 0, 0, 2, 2, 2, 2, 0};
    double A[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    double errors[1] = {-1};
    bool inliers[1] = {true};
    double score = -1;
    ransac(A, inliers, errors, score, records, evidence, evidence, box, box, 10, 0.99, 1, true, 2,
           2, n, false);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (unsigned int i = 0; i < 9; ++i) EXPECT_EQ(A[i], identity[i]) << i;
    EXPECT_EQ(score, 0);
    // With one record its error is set to 1e16 and its flag cleared. With none, both arrays must
    // keep their starting values, because there is no element that the call may touch.
    EXPECT_EQ(errors[0], n == 1 ? 1e16 : -1);
    EXPECT_EQ(inliers[0], n == 0);
    EXPECT_EQ(rand(), first);
  }
}

TEST(Ransac, DegenerateSamplesAreNeverTaken) {
  // Two records: every triangle repeats an index, so its corners and its transform are NaN.
  PlantedSceneOptions o;
  o.count = 2;
  const PlantedScene s = makePlantedScene(o);
  RansacInputs in(s);
  srand(1);
  // Holds the 25000 values that 5000 samples of five draws use up, plus the one after them. If the
  // run draws exactly that many, the next rand() equals the last element; one draw more or fewer
  // shifts the sequence.
  std::vector<int> sequence(5000 * 5 + 1);
  for (int& value : sequence) value = rand();
  srand(1);
  const RansacResult r = runRansac(in, 10, 1.1);
  // In a 3 x 3 array the indices divisible by 4, namely 0, 4 and 8, are the diagonal, so this
  // compares with the identity.
  for (unsigned int i = 0; i < 9; ++i) EXPECT_EQ(r.A[i], i % 4 == 0 ? 1 : 0) << i;
  EXPECT_EQ(r.score, 0);
  EXPECT_EQ(rand(), sequence[5000 * 5]);  // the full budget of five draws per sample, no LO
}

TEST(Ransac, RecoversPlantedSimilarityAndKeepsRecordsWhole) {
  const PlantedScene s = makePlantedScene({});
  RansacInputs in(s);
  // Copied before the run because ransac sorts in.records in place; the loop below needs the list
  // order to compare against.
  const std::vector<double> original = in.records;
  srand(1);
  const RansacResult r = runRansac(in, 10, 1.1);

  EXPECT_LT(cornerDistance(matrixForm(r.A), s.truthMat, s.box), 1.0);
  EXPECT_GT(r.score, 0.9);
  for (unsigned int k = 0; k < s.n; ++k) {
    const double* record = &in.records[k * recordStride];
    // The position stored in the record itself says where it came from, so comparing all 13
    // doubles with that original record shows that sorting moved records as units and did not mix
    // fields of different ones.
    const unsigned int position = static_cast<unsigned int>(record[12]);
    ASSERT_LT(position, s.n);
    EXPECT_EQ(std::memcmp(record, &original[position * recordStride], recordStride * 8), 0) << k;
    if (k > 0) {
      // Neighbours must not decrease under compareAngle; equal angles are allowed.
      EXPECT_LE(compareAngle(record - recordStride, record), 0) << k;
    }
  }
}

TEST(Ransac, SameInputGivesTheSameBits) {
  const PlantedScene s = makePlantedScene({});
  // Two separate inputs are needed: the first run leaves its records sorted, and a second run on
  // them would see another order and so pick other records for the same random numbers.
  RansacInputs first(s);
  RansacInputs second(s);
  srand(1);
  const RansacResult a = runRansac(first, 10, 1.1);
  srand(1);
  const RansacResult b = runRansac(second, 10, 1.1);
  EXPECT_EQ(std::memcmp(a.A, b.A, sizeof(a.A)), 0);
  EXPECT_TRUE(sameBits(a.score, b.score));
  EXPECT_EQ(std::memcmp(a.errors.data(), b.errors.data(), s.n * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(a.inliers.get(), b.inliers.get(), s.n), 0);
  EXPECT_EQ(first.records, second.records);
}

TEST(Ransac, SkipsNearSingularSamplesAndPrintsProgress) {
  // Every exact triangle of a similarity of scale sqrt(0.009) has determinant 0.009.
  PlantedSceneOptions o;
  o.count = 20;
  o.outlierShare = 0;
  // The determinant of a similarity is its squared scale, here 0.009. With no outliers each sample
  // meets that value, so none may replace the identity and the loop uses its whole budget.
  o.scale = std::sqrt(0.009);
  const PlantedScene s = makePlantedScene(o);
  RansacInputs in(s);
  srand(1);
  testing::internal::CaptureStdout();
  const RansacResult r = runRansac(in, 10, 1, true);
  const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStdout());

  for (unsigned int i = 0; i < 9; ++i) EXPECT_EQ(r.A[i], i % 4 == 0 ? 1 : 0) << i;
  EXPECT_EQ(r.score, 0);
  // 5000 rejections, one progress line per 100 samples (50) and one summary. Samples 1 to 99 fill
  // indices 0 to 98, the progress line takes 99, and the rejection of sample 100 follows at index
  // 100.
  ASSERT_EQ(lines.size(), 5000u + 50u + 1u);
  EXPECT_EQ(lines[98], "A close to singular, not using it.");
  EXPECT_EQ(lines[99], "Sample #100...");  // printed before sample 100 is drawn
  EXPECT_EQ(lines[100], "A close to singular, not using it.");
  EXPECT_EQ(lines.back(),
            "Line-evid RANSAC found evidence 0.00 in 5000 samples. Scale change is 1.00.");
  unsigned int singular = 0;
  for (const std::string& line : lines) singular += line == "A close to singular, not using it.";
  EXPECT_EQ(singular, 5000u);
}

// With 40 matching records the first accepted transform already has 40 inliers. The remaining
// budget drops to 0, so the summary must report one sample, yet local optimisation must still run
// on that transform.
TEST(Ransac, AllInliersEndTheLoopAfterTheFirstBest) {
  // With m = n the sample budget nSamples(n, n, 3, p) is 0.
  PlantedSceneOptions o;
  o.count = 40;
  o.outlierShare = 0;
  const PlantedScene s = makePlantedScene(o);
  RansacInputs in(s);
  srand(1);
  testing::internal::CaptureStdout();
  const RansacResult r = runRansac(in, 10, 1.1, true);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_GT(r.score, 0.9);
  EXPECT_NE(out.find("from sample #1, 40 inliers, end is coming at #0.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(": Going into LO!\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" in 1 samples. Scale change is 1.10.\n"), std::string::npos) << out;
}

// Counts random draws to find how many triangles each fit uses. For 25 starting inliers ceil(25 /
// 10) = 3, giving 5 x 3 x 5 = 75 draws; for 60 the cap of 5 applies, giving 125. With three or
// fewer nothing is drawn and the identity with score 0 is returned.
TEST(LocalOptimisation, TrianglesPerFitFollowTheStartingInliers) {
  const PlantedScene s = makePlantedScene({});
  RansacInputs in(s);
  struct Case {
    unsigned int within;  // starting errors within 2 thr^2
    unsigned int draws;   // 5 repetitions x min(ceil(q / 10), 5) triangles x 5 rand() values
  };
  const Case CASES[] = {{3, 0}, {4, 25}, {10, 25}, {25, 75}, {60, 125}};
  std::vector<double> scratch(24 * s.n);
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.within);
    std::vector<double> errors(s.n, 1e16);
    // Zero lies within any threshold and 1e16 outside, so exactly c.within records count as
    // starting inliers. The scene must hold at least 60 records for the largest case.
    std::fill(errors.begin(), errors.begin() + c.within, 0.0);
    srand(1);
    std::vector<int> sequence(c.draws + 1);
    for (int& value : sequence) value = rand();
    srand(1);
    // Starts as neither the identity nor a usable transform, so the identity expected in the first
    // case must have been written by the call.
    double A[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
    const double best = localOptimisation(
        A, errors.data(), in.records.data(), 100, in.proximity.data(), in.orientation.data(),
        in.box, in.box, 1.1, in.H, in.W, in.n, scratch.data(), false, false);
    EXPECT_EQ(rand(), sequence[c.draws]);
    if (c.within <= 3) {
      EXPECT_EQ(best, 0);
      for (unsigned int i = 0; i < 9; ++i) EXPECT_EQ(A[i], i % 4 == 0 ? 1 : 0) << i;
    }
  }
}

// Starts from the true transform with too few inliers for a new fit, so A must come back bit for
// bit and the score must equal the evidence score of that same A. The expected values are computed
// beforehand from the same unsorted records.
TEST(IterativeLSq, ReturnsTheScoreOfItsTransformAndRefreshesErrors) {
  const PlantedScene s = makePlantedScene({});
  RansacInputs in(s);
  std::vector<double> scratch(24 * s.n);
  const double thr2 = 100;
  const double expectedScore =
      evidenceScore(s.truth, in.records.data(), in.proximity.data(), in.orientation.data(), 1.1,
                    in.box, in.box, in.H, in.W, in.n, recordStride, false);
  std::vector<double> fresh(s.n);
  aLineDistSqU(fresh.data(), s.truth, in.records.data(), s.n, in.box, recordStride, nullptr);

  for (unsigned int within : {1u, 2u}) {
    SCOPED_TRACE(within);
    std::vector<double> errors(s.n, 1e16);
    std::fill(errors.begin(), errors.begin() + within, 0.0);
    const std::vector<double> before = errors;
    double A[9];
    std::memcpy(A, s.truth, sizeof(A));
    const double score = iterativeLSq(A, errors.data(), in.records.data(), thr2 / 2, thr2, 2,
                                      in.proximity.data(), in.orientation.data(), in.box, in.box,
                                      1.1, in.H, in.W, in.n, scratch.data(), false);
    EXPECT_TRUE(sameBits(score, expectedScore));
    // Neither one nor two records close enough may alter the transform; only the treatment of the
    // errors differs between the two cases.
    EXPECT_EQ(std::memcmp(A, s.truth, sizeof(A)), 0);
    // Errors are recomputed for A only when at least two lie within the high threshold.
    EXPECT_EQ(errors, within == 1 ? before : fresh);
  }
}

struct WrapperResult {
  cv::Mat A = cv::Mat::eye(3, 3, CV_64F);
  std::vector<double> residuals;
  double score = 0;
  double weightScore = 0;
  unsigned int inliers = 0;
  std::string out;
};

// Seeds rand() itself, so each call sees the same random sequence as a runRansac preceded by
// srand(1). Standard output is captured only when verbose, and r.out stays empty otherwise.
WrapperResult runWrapper(PlantedScene& s, const cv::Mat& weights, double thr,
                         bool verbose = false) {
  WrapperResult r;
  r.residuals.assign(s.n, 0.0);
  srand(1);
  if (verbose) testing::internal::CaptureStdout();
  r.inliers =
      ransacWrapper(r.A, r.residuals, r.score, r.weightScore, s.lines1, s.lines2, s.corrs,
                    s.evidence, weights, s.box, s.box, thr, 0.99, 1.1, false, verbose, cv::Mat());
  if (verbose) r.out = testing::internal::GetCapturedStdout();
  return r;
}

TEST(RansacWrapper, RecoversPlantedSceneAndItsInliers) {
  PlantedScene s = makePlantedScene({});
  const WrapperResult r = runWrapper(s, s.weights, 10);

  EXPECT_LT(cornerDistance(r.A, s.truthMat, s.box), 1.0);
  ASSERT_EQ(r.residuals.size(), s.n);
  unsigned int planted = 0;
  for (unsigned int k = 0; k < s.n; ++k) {
    SCOPED_TRACE(k);
    // Outliers' residuals (about 38 to 70) lie below thr^2, so thr itself must be the limit.
    if (s.outlier[k]) {
      EXPECT_GT(r.residuals[k], 10);
      EXPECT_LT(r.residuals[k], 100);
    } else {
      EXPECT_LE(r.residuals[k], 10);
      ++planted;
    }
  }
  EXPECT_EQ(r.inliers, planted);

  // Residuals are the square roots of the line distances of the returned A, in list order.
  cv::Mat array = r.A.t();
  std::vector<double> distances(s.n);
  // The check is for exact equality, which holds only if the residuals come from this same
  // calculation on the final A, rather than from the errors of an earlier stage or in sorted
  // order. The temporary RansacInputs lives until the call returns, so its box stays valid.
  aLineDistSq(distances.data(), array.ptr<double>(), s.lines1.data(), s.lines2.data(), s.n,
              RansacInputs(s).box, nullptr);
  for (unsigned int k = 0; k < s.n; ++k) EXPECT_EQ(r.residuals[k], std::sqrt(distances[k])) << k;
}

TEST(RansacWrapper, SameInputGivesTheSameBits) {
  PlantedScene s = makePlantedScene({});
  // Both runs share one scene, so equal bits also require that the first leaves nothing in it that
  // alters the second.
  const WrapperResult a = runWrapper(s, s.weights, 10);
  const WrapperResult b = runWrapper(s, s.weights, 10);
  EXPECT_TRUE(sameBits(a.A, b.A));
  EXPECT_TRUE(sameBits(a.score, b.score));
  EXPECT_TRUE(sameBits(a.weightScore, b.weightScore));
  EXPECT_EQ(std::memcmp(a.residuals.data(), b.residuals.data(), s.n * sizeof(double)), 0);
  EXPECT_EQ(a.inliers, b.inliers);
}

TEST(RansacWrapper, KeepsTheRefinementOnlyAboveSevenTenthsOfTheRansacScore) {
  PlantedScene s = makePlantedScene({});
  // A ramp rising to the right pulls the back-projected points off the target.
  cv::Mat ramp(s.weights.size(), CV_64F);
  // Column x holds x / cols, so weights run from 0 at the left to just under 1 at the right.
  for (int x = 0; x < ramp.cols; ++x) ramp.col(x).setTo(static_cast<double>(x) / ramp.cols);
  struct Case {
    const char* name;
    cv::Mat weights;
    bool accepted;
  };
  const Case CASES[] = {{"edgel weights", s.weights, true}, {"ramp", ramp, false}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    // The stages on their own, with the random sequence the driver will see.
    RansacInputs in(s);
    srand(1);
    const RansacResult ransacOnly = runRansac(in, 10, 1.1);
    // Starts as a copy of the sampled transform; refineA then changes it in place, while
    // ransacOnly.A keeps the values to fall back on.
    cv::Mat refined = matrixForm(ransacOnly.A);
    cv::Mat points(2, static_cast<int>(s.n), CV_64F);
    for (unsigned int k = 0; k < s.n; ++k) {
      // The second image's points, one per column, in the 0-based pixel coordinates of corrs and
      // without the shift used in the records.
      points.at<double>(0, static_cast<int>(k)) = s.corrs[4 * k + 2];
      points.at<double>(1, static_cast<int>(k)) = s.corrs[4 * k + 3];
    }
    double weight = 0;
    refineA(refined, &weight, points, c.weights);
    const cv::Mat refinedArray = refined.t();
    const double refinedScore = evidenceScore(
        refinedArray.ptr<double>(), in.records.data(), in.proximity.data(), in.orientation.data(),
        1.1, in.box, in.box, in.H, in.W, in.n, recordStride, false);
    // Guards the test's own setup: if the scene no longer produced one accepted and one rejected
    // refinement, the checks below would not cover both branches.
    ASSERT_EQ(refinedScore >= 0.7 * ransacOnly.score, c.accepted) << "fixture";

    const WrapperResult r = runWrapper(s, c.weights, 10, true);
    EXPECT_TRUE(sameBits(r.A, c.accepted ? refined : matrixForm(ransacOnly.A)));
    EXPECT_TRUE(sameBits(r.score, c.accepted ? refinedScore : ransacOnly.score));
    EXPECT_TRUE(sameBits(r.weightScore, 10 * weight));  // ten times, kept or not

    std::ostringstream expected;
    expected << "A_RANSAC:\n"
             << matrixForm(ransacOnly.A) << "\nA_REFINED:\n"
             << refined << "\n"
             << (c.accepted ? "Refinement accepted! " : "Refinement rejected! ") << refinedScore
             << (c.accepted ? ">" : "<") << ransacOnly.score << "*.7!\n";
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with that line.
    EXPECT_EQ(r.out.rfind("No LO for now!\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Line-evid RANSAC found evidence"), std::string::npos);
    const std::string tail = expected.str();
    // Needed before the substr below: with a shorter output the unsigned subtraction would wrap
    // round to a huge start position.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  }
}

TEST(RansacWrapper, AcceptanceThresholdIsInclusive) {
  struct Case {
    double refined;
    double ransac;
    bool accepted;
  };
  // Computed as the same product of doubles, so the first case sits on the limit itself and
  // nextafter gives the closest double below it. A NaN score must be refused, while 0 against 0 is
  // accepted because 0 >= 0.
  const double limit = 0.7 * 0.6;
  const Case CASES[] = {
      {limit, 0.6, true},
      {std::nextafter(limit, 0.0), 0.6, false},
      {0.5, 0.6, true},
      {0, 0, true},
      {std::numeric_limits<double>::quiet_NaN(), 0.6, false},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.refined);
    EXPECT_EQ(refinementAccepted(c.refined, c.ransac), c.accepted);
  }
}

TEST(RansacWrapper, ResidualVectorKeepsItsLength) {
  PlantedSceneOptions o;
  o.count = 30;
  PlantedScene s = makePlantedScene(o);
  for (size_t extra : {0u, 3u}) {
    SCOPED_TRACE(extra);
    cv::Mat A = cv::Mat::eye(3, 3, CV_64F);
    // -7 cannot be a residual, so entries past the first n show whether the wrapper wrote beyond
    // its share.
    std::vector<double> residuals(s.n + extra, -7.0);
    double score = 0;
    double weightScore = 0;
    ransacWrapper(A, residuals, score, weightScore, s.lines1, s.lines2, s.corrs, s.evidence,
                  s.weights, s.box, s.box, 10, 0.99, 1.1, false, false, cv::Mat());
    ASSERT_EQ(residuals.size(), s.n + extra);
    for (unsigned int k = 0; k < s.n; ++k) EXPECT_GE(residuals[k], 0) << k;
    for (size_t k = s.n; k < residuals.size(); ++k) EXPECT_EQ(residuals[k], -7.0) << k;
  }
  // A vector that is too short grows to n rather than being written past its end.
  cv::Mat A = cv::Mat::eye(3, 3, CV_64F);
  std::vector<double> residuals;
  double score = 0;
  double weightScore = 0;
  ransacWrapper(A, residuals, score, weightScore, s.lines1, s.lines2, s.corrs, s.evidence,
                s.weights, s.box, s.box, 10, 0.99, 1.1, false, false, cv::Mat());
  EXPECT_EQ(residuals.size(), s.n);
}

TEST(RansacWrapper, NonContinuousTransformThrows) {
  PlantedScene s = makePlantedScene({});
  cv::Mat wide = cv::Mat::eye(3, 4, CV_64F);
  // The view takes three of four columns, so a gap of one double follows each row and the matrix
  // is not continuous; reading nine doubles in a row from it would pick up the fourth column.
  cv::Mat A = wide.colRange(0, 3);
  std::vector<double> residuals(s.n);
  double score = 0;
  double weightScore = 0;
  // The pointer is used after the handler has ended, so the thrown text must outlive the throw, as
  // a string literal does.
  const char* message = nullptr;
  try {
    ransacWrapper(A, residuals, score, weightScore, s.lines1, s.lines2, s.corrs, s.evidence,
                  s.weights, s.box, s.box, 10, 0.99, 1.1, false, false, cv::Mat());
  } catch (const char* e) {
    message = e;
  }
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "Can't get the data from a non-continuous matrix!");
}

TEST(RansacWrapper, NoCorrespondencesGiveTheIdentity) {
  PlantedScene s = makePlantedScene({});
  std::vector<double> none;
  std::vector<unsigned int> noCorrs;
  // Filled with 3 and paired with a score of -1, so the identity and the 0 expected below must
  // have been written by the call. The repeated seeding shows that no random value was drawn.
  cv::Mat A(3, 3, CV_64F, cv::Scalar(3));
  std::vector<double> residuals;
  double score = -1;
  double weightScore = 0;
  srand(1);
  const int first = rand();
  srand(1);
  EXPECT_EQ(ransacWrapper(A, residuals, score, weightScore, none, none, noCorrs, s.evidence,
                          s.weights, s.box, s.box, 10, 0.99, 1.1, false, false, cv::Mat()),
            0u);
  EXPECT_TRUE(sameBits(A, cv::Mat(cv::Mat::eye(3, 3, CV_64F))));
  EXPECT_EQ(score, 0);
  EXPECT_TRUE(residuals.empty());
  EXPECT_EQ(rand(), first);
}

}  // namespace
}  // namespace korva
