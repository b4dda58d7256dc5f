/*
 * Checks the numeric helpers behind the tracker: 3 x 3 determinants and inverses, the scale and
 * angle of similarities, random draws, line intersections, least squares, normal densities with
 * their running update, and the refinement of a similarity. Expected values are worked out by
 * hand, or a result is multiplied back to recover its input. Affine arrays are stored column by
 * column, and matrixForm turns them into a cv::Mat to test the other overloads. The refinement
 * tests plant a known similarity, place weight peaks in frame 1, carry their positions to frame 2
 * and require the planted mapping back to within a pixel.
 */
#include "algebra.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace {

using korva::a2rot;
using korva::getRotation;
using korva::getScaleChange;

constexpr double pi = 3.141592653589793;

// Affine array (column by column) of the similarity x' = s R(angle) x + t.
std::vector<double> similarity(double s, double angle, double tx, double ty) {
  const double c = s * std::cos(angle), n = s * std::sin(angle);
  // Each group of three is a column, so the translation sits at indices 6 and 7.
  return {c, n, 0, -n, c, 0, tx, ty, 1};
}

cv::Mat matrixForm(const std::vector<double>& a) {
  cv::Mat M(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r) {
    // Row r and column c come from index r + 3c, so tx at index 6 lands in row 0, column 2.
    for (int c = 0; c < 3; ++c) M.at<double>(r, c) = a[r + 3 * c];
  }
  return M;
}

// Continues after the whole fragment, so matches do not overlap: "aa" occurs once in "aaa". The
// fragment must not be empty, since the search would then not advance.
int countOf(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos;
       at = text.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

}  // namespace

TEST(Algebra, Det3IsTheCofactorExpansion) {
  // 2 (3 * 4 - 0 * 1) - 1 (0 * 4 - 0 * 5) + 7 (0 * 1 - 3 * 5) = 24 - 0 - 105.
  const double m[9] = {2, 1, 7, 0, 3, 0, 5, 1, 4};
  EXPECT_EQ(korva::det3(m), -81);
  double t[9];
  for (int r = 0; r < 3; ++r) {
    // Builds the transpose, whose determinant is the same, so det3 may be given either storage
    // order.
    for (int c = 0; c < 3; ++c) t[3 * c + r] = m[3 * r + c];
  }
  EXPECT_EQ(korva::det3(t), -81);
}

TEST(Algebra, Inv3StatusAndResult) {
  struct Case {
    const char* name;
    double m[9];
    unsigned char status;
  };
  // Status 1 marks a negative or very small determinant, but the inverse is still delivered and
  // checked. Status 2 means a determinant of 0: row 1 of that matrix is twice row 0.
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
      {"determinant 81", {0, 3, 0, 2, 1, 7, 5, 1, 4}, 0},  // rows 0 and 1 of the -81 case swapped
      {"determinant -1", {0, 1, 0, 1, 0, 0, 0, 0, 1}, 1},
      {"determinant 1e-21", {1e-7, 0, 0, 0, 1e-7, 0, 0, 0, 1e-7}, 1},
      {"determinant 0", {1, 2, 3, 2, 4, 6, 0, 1, 5}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double m[9];
    // inv3 overwrites its argument, so it gets a copy and the original stays available for
    // multiplying back.
    std::copy(c.m, c.m + 9, m);
    EXPECT_EQ(korva::inv3(m), c.status);
    if (c.status == 2) {
      // A singular matrix must come back unchanged.
      EXPECT_EQ(std::vector<double>(m, m + 9), std::vector<double>(c.m, c.m + 9));
      continue;
    }
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) {
        double sum = 0;
        for (int l = 0; l < 3; ++l) sum += c.m[3 * r + l] * m[3 * l + col];
        EXPECT_NEAR(sum, r == col ? 1.0 : 0.0, 1e-12) << r << "," << col;
      }
    }
  }
  // The identity must come back exactly, not just within the tolerance used above.
  double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  korva::inv3(identity);
  EXPECT_EQ(std::vector<double>(identity, identity + 9),
            (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(Algebra, ScaleAndRotationOfSimilarities) {
  for (double angle : {-1.2, -0.3, 0.0, 0.3, 1.5}) {
    SCOPED_TRACE(angle);
    const std::vector<double> a = similarity(2.0, angle, 5, -7);
    EXPECT_NEAR(getScaleChange(a.data()), 2.0, 1e-15);
    EXPECT_NEAR(getScaleChange(matrixForm(a)), 2.0, 1e-15);
    EXPECT_NEAR(a2rot(a.data()), angle, 1e-14);
    EXPECT_EQ(a2rot(matrixForm(a)), a2rot(a.data()));
    EXPECT_NEAR(getRotation(a.data()), angle, 1e-14);
  }
  // A reflection has a 2 x 2 determinant of -1, which no scaling and rotation can produce, so
  // neither a scale nor an angle exists and both calls must give NaN.
  const std::vector<double> mirrored = {1, 0, 0, 0, -1, 0, 0, 0, 1};
  EXPECT_TRUE(std::isnan(getScaleChange(mirrored.data())));
  EXPECT_TRUE(std::isnan(a2rot(mirrored.data())));
}

TEST(Algebra, DrandAndRandNormDrawFromRand) {
  srand(1);
  std::vector<int> raw(6);
  for (int& r : raw) r = rand();

  // The same seed replays the recorded numbers, so each draw can be compared with its raw value.
  srand(1);
  for (int i = 0; i < 2; ++i) {
    const double u = korva::drand();
    // Adding 1 before scaling maps 0 to 2^-31 and 2^31 - 1 to 1. The result therefore excludes 0,
    // which keeps the logarithm in randNorm finite.
    EXPECT_EQ(u, std::ldexp(static_cast<double>(raw[i]) + 1.0, -31));
    EXPECT_GT(u, 0.0);
    EXPECT_LE(u, 1.0);
  }
  // Box-Muller radius from the first draw, angle from the second; two draws per call.
  const double expected = std::sqrt(-2.0 * std::log(std::ldexp(raw[2] + 1.0, -31))) *
                          std::cos(2.0 * pi * std::ldexp(raw[3] + 1.0, -31));
  EXPECT_NEAR(korva::randNorm(), expected, 1e-15);
  // The fifth recorded number comes next, which shows that randNorm used two draws and kept none
  // back.
  EXPECT_EQ(rand(), raw[4]);
  EXPECT_EQ(RAND_MAX, INT_MAX);  // so rand() + 1 never exceeds 2^31 and drand() reaches 1 at most
}

TEST(Algebra, CrossIntersectsLines) {
  // x = 1 is (1, 0, -1), y = 2 is (0, 1, -2); they meet at (1, 2).
  const double p[3] = {1, 0, -1}, q[3] = {0, 1, -2};
  double out[3];
  // The product is the homogeneous point (1, 2, 1), whose last coordinate is already 1, so no
  // division is needed to read off (1, 2).
  korva::cross(out, p, q);
  EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{1, 2, 1}));

  // A record takes 13 doubles; its frame-1 line starts at offset 0 and its frame-2 line at offset
  // 3.
  constexpr unsigned int stride = 13;
  std::vector<double> records(3 * stride, 0.0);
  std::copy(p, p + 3, records.begin() + 2 * stride + 3);  // record 2, frame-2 line
  std::copy(q, q + 3, records.begin() + 0 * stride + 3);  // record 0, frame-2 line
  records[2 * stride] = 99;                               // frame-1 lines must not be read
  // The two indices name the records and the 1 selects their frame-2 lines; the later call passes
  // 0 for the frame-1 lines.
  korva::crossU(out, records.data(), 2, 0, 1, stride);
  EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{1, 2, 1}));
  std::copy(p, p + 3, records.begin() + 1 * stride);
  std::copy(q, q + 3, records.begin() + 2 * stride);
  korva::crossU(out, records.data(), 1, 2, 0, stride);
  EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{1, 2, 1}));
}

TEST(Algebra, LsqPInvGivesOrdinaryLeastSquares) {
  // y = a + b t through (0, 1), (1, 3), (2, 4), (3, 4): b = Sty / Stt = 5 / 5, a = 3 - 1.5 b.
  const double Q[8] = {1, 1, 1, 1, 0, 1, 2, 3};
  const double y[4] = {1, 3, 4, 4};
  double x[2];
  // Q holds one row of m coefficients per unknown: the ones belong to a and the values of t to b.
  // A return value of 0 means that the system was solved.
  EXPECT_EQ(korva::lsqPInv(x, Q, y, 4, 2), 0u);
  EXPECT_NEAR(x[0], 1.5, 1e-14);
  EXPECT_NEAR(x[1], 1.0, 1e-14);
}

TEST(Algebra, LsqPInvRecoversPlantedSimilarity) {
  // The equations of two line triangles: rows (x, y), (-y, x), (100, 0), (0, 100), two equations
  // per corner, solved for p with x' = p0 x - p1 y + 100 p2, y' = p1 x + p0 y + 100 p3.
  const double corners[6][2] = {{10, 20}, {50, 22}, {30, 60}, {12, 40}, {45, 41}, {70, 5}};
  const double p[4] = {1.1, -0.2, 0.05, -0.3};
  constexpr unsigned int m = 12, k = 4;
  std::vector<double> Q(k * m), b(m);
  for (unsigned int c = 0; c < 6; ++c) {
    const double xc = corners[c][0], yc = corners[c][1];
    const double rows[4][2] = {{xc, yc}, {-yc, xc}, {100, 0}, {0, 100}};
    for (unsigned int r = 0; r < k; ++r) {
      // Unknown r has its coefficients in row r; corner c owns columns 2c for x' and 2c + 1 for
      // y'.
      Q[r * m + 2 * c] = rows[r][0];
      Q[r * m + 2 * c + 1] = rows[r][1];
    }
    // The right side follows from p without noise, so the fit can be exact. Corner (10, 20) goes
    // to x' = 11 + 4 + 5 = 20 and y' = -2 + 22 - 30 = -10.
    b[2 * c] = p[0] * xc - p[1] * yc + 100 * p[2];
    b[2 * c + 1] = p[1] * xc + p[0] * yc + 100 * p[3];
  }
  double x[4];
  EXPECT_EQ(korva::lsqPInv(x, Q.data(), b.data(), m, k), 0u);
  for (unsigned int i = 0; i < k; ++i) EXPECT_NEAR(x[i], p[i], 1e-12) << i;
}

TEST(Algebra, LsqPInvReportsSingularNormalMatrix) {
  struct Case {
    const char* name;
    double Q[6];
  };
  const Case cases[] = {
      {"equal rows", {1, 2, 3, 1, 2, 3}},
      {"all zero", {0, 0, 0, 0, 0, 0}},
  };
  const double b[3] = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double x[2];
    // With equal rows the normal matrix is filled with 14 = 1 + 4 + 9 and has determinant 0,
    // because only the sum of the unknowns is determined. x is not read after this failure.
    EXPECT_EQ(korva::lsqPInv(x, c.Q, b, 3, 2), UINT_MAX);
  }
}

TEST(Algebra, DeterminantSymOfDiagonalAndCovariance) {
  // The empty determinant is 1, and with size 0 a null matrix is allowed.
  EXPECT_EQ(korva::determinantSym(nullptr, 0), 1.0);
  const double single = 2.5;
  EXPECT_EQ(korva::determinantSym(&single, 1), 2.5);

  // The negative entry shows that the matrix may be symmetric without being positive definite.
  const double diagonal[9] = {2, 0, 0, 0, -3, 0, 0, 0, 0.5};
  EXPECT_NEAR(korva::determinantSym(diagonal, 3), -3.0, 1e-15);

  // Covariance L L^T with L lower triangular: its determinant is (2 * 3 * 1 * 0.5)^2 = 9.
  const double L[16] = {2, 0, 0, 0, 1, 3, 0, 0, 0.5, -1, 1, 0, 1, 2, -0.5, 0.5};
  double covariance[16] = {};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      for (int l = 0; l < 4; ++l) covariance[4 * i + j] += L[4 * i + l] * L[4 * j + l];
    }
  }
  EXPECT_NEAR(korva::determinantSym(covariance, 4), 9.0, 1e-12);

  // x uncorrelated with the rest (the prior after a purely vertical move): 5 times the 3 x 3
  // block's determinant (3 * 1 * 0.5)^2.
  double decoupled[16] = {5};
  // Fills only the lower right 3 x 3 block, from rows and columns 1 to 3 of L. Row 0 and column 0
  // stay zero except for the 5.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int l = 0; l < 3; ++l)
        decoupled[4 * (i + 1) + j + 1] += L[4 * (i + 1) + l + 1] * L[4 * (j + 1) + l + 1];
    }
  }
  EXPECT_NEAR(korva::determinantSym(decoupled, 4), 5.0 * 2.25, 1e-12);

  // The initial pose prior of a 40 x 40 box.
  const double prior[16] = {256, 0, 0, 0, 0, 256, 0, 0, 0, 0, 0.0332, 0, 0, 0, 0, 0.1218};
  // 256 is (6 * 40 / 15)^2. The product is about 265, so the tolerance is very tight in relative
  // terms.
  EXPECT_NEAR(korva::determinantSym(prior, 4), 256.0 * 256.0 * 0.0332 * 0.1218, 1e-10);
}

TEST(Algebra, NormpdfNMatchesHandValues) {
  struct Case {
    const char* name;
    unsigned int n;
    std::vector<double> x, mean, covariance;
    double density;
  };
  // With d = x - mean, q = d^T C^-1 d and D = det C, each density is exp(-q / 2) / sqrt((2 pi)^n
  // D).
  const Case cases[] = {
      {"standard 1-D at 0", 1, {0}, {0}, {1}, 1.0 / std::sqrt(2.0 * pi)},
      {"identity 4-D at the mean",
       4,
       {1, 2, 3, 4},
       {1, 2, 3, 4},
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
       1.0 / (4.0 * pi * pi)},
      // d = (2, 1), q = 2^2 / 4 + 1^2 / 1 = 2, D = 4: exp(-1) / (2 pi * 2).
      {"diagonal 2-D off the mean", 2, {3, 0}, {1, -1}, {4, 0, 0, 1}, std::exp(-1.0) / (4.0 * pi)},
      // [2 1; 1 2]: D = 3, inverse [2 -1; -1 2] / 3, d = (1, 1): q = 2 / 3.
      {"correlated 2-D",
       2,
       {1, 1},
       {0, 0},
       {2, 1, 1, 2},
       std::exp(-1.0 / 3.0) / (2.0 * pi * std::sqrt(3.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(korva::normpdfN(c.x.data(), c.mean.data(), c.covariance.data(), c.n), c.density,
                1e-15);
  }
}

TEST(Algebra, NormpdfNReportsNegativeDeterminant) {
  const double x[2] = {0, 0}, mean[2] = {0, 0};
  const double covariance[4] = {-1, 0, 0, 1};
  testing::internal::CaptureStderr();
  const double first = korva::normpdfN(x, mean, covariance, 2);
  const double second = korva::normpdfN(x, mean, covariance, 2);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::isnan(first));
  EXPECT_TRUE(std::isnan(second));
  // The message must appear once per call, not just the first time.
  EXPECT_EQ(countOf(text, "Negative-determinant covariance matrix encoutered!\n"), 2);
}

TEST(Algebra, UpdateMVNPDIsRunningMaximumLikelihood) {
  {
    // Mean 0, variance 1, sample 2, N = 2: mean 1, variance (1/2) 1 + (1/4) 2^2 = 1.5.
    double mean = 0, variance = 1;
    const double sample = 2;
    // The deviation is taken from the mean before its update. Using the new mean 1 would give d =
    // 1 and a variance of 0.5 + 0.25 = 0.75 instead of 1.5.
    korva::updateMVNPD(&mean, &variance, &sample, 2, 1);
    EXPECT_EQ(mean, 1.0);
    EXPECT_EQ(variance, 1.5);
  }
  {
    // cov <- (2/3) I + (2/9) d d^T with d = (2, -1); mean <- d / 3.
    double mean[2] = {0, 0};
    double covariance[4] = {1, 0, 0, 1};
    const double sample[2] = {2, -1};
    korva::updateMVNPD(mean, covariance, sample, 3, 2);
    EXPECT_NEAR(mean[0], 2.0 / 3.0, 1e-15);
    EXPECT_NEAR(mean[1], -1.0 / 3.0, 1e-15);
    // 2/3 + (2/9) * 4 = 14/9; the other diagonal entry is 2/3 + (2/9) * 1 = 8/9.
    EXPECT_NEAR(covariance[0], 14.0 / 9.0, 1e-15);
    EXPECT_NEAR(covariance[1], -4.0 / 9.0, 1e-15);
    EXPECT_EQ(covariance[2], covariance[1]);
    EXPECT_NEAR(covariance[3], 8.0 / 9.0, 1e-15);
  }
  {
    // N = 1: the estimate so far counts for nothing.
    double mean[2] = {5, 5};
    double covariance[4] = {3, 1, 1, 3};
    const double sample[2] = {-1, 4};
    korva::updateMVNPD(mean, covariance, sample, 1, 2);
    EXPECT_EQ(std::vector<double>(mean, mean + 2), (std::vector<double>{-1, 4}));
    EXPECT_EQ(std::vector<double>(covariance, covariance + 4), (std::vector<double>(4, 0.0)));
  }
  // With dimension 0 there is nothing to read or write, so null pointers must be accepted.
  korva::updateMVNPD(nullptr, nullptr, nullptr, 2, 0);
}

namespace {

// A 64 x 48 weight image with a sharp peak of 1 at each of the given pixels.
cv::Mat peaks(const std::vector<cv::Point>& at) {
  cv::Mat weights(48, 64, CV_64F, cv::Scalar(0));
  for (int r = 0; r < weights.rows; ++r) {
    for (int c = 0; c < weights.cols; ++c) {
      double w = 0;
      for (const cv::Point& p : at) {
        const double dx = c - p.x, dy = r - p.y;
        // Taking the maximum, not the sum, keeps overlapping peaks from rising above 1. The
        // standard deviation is 3 pixels, so 3 pixels away the weight is about 0.61.
        w = std::max(w, std::exp(-(dx * dx + dy * dy) / (2.0 * 3.0 * 3.0)));
      }
      weights.at<double>(r, c) = w;
    }
  }
  return weights;
}

// Frame-2 positions (2 x n) of the frame-1 pixels under the similarity (x0, x1, x2, x3).
cv::Mat carried(const std::vector<cv::Point>& at, const double* x) {
  cv::Mat points(2, static_cast<int>(at.size()), CV_64F);
  for (size_t i = 0; i < at.size(); ++i) {
    points.at<double>(0, static_cast<int>(i)) = x[0] * at[i].x - x[1] * at[i].y + x[2];
    points.at<double>(1, static_cast<int>(i)) = x[1] * at[i].x + x[0] * at[i].y + x[3];
  }
  return points;
}

// Uses the same parameter order and signs as carried; a change to one needs the same change in the
// other.
cv::Mat similarityMatrix(const double* x) {
  return (cv::Mat_<double>(3, 3) << x[0], -x[1], x[2], x[1], x[0], x[3], 0, 0, 1);
}

// The closest two are about 19 pixels apart, more than six standard deviations, so the peaks
// hardly overlap.
const std::vector<cv::Point> PEAKS = {{12, 10}, {50, 12}, {48, 38}, {15, 36}, {30, 24}};

}  // namespace

TEST(Algebra, RefineAFindsPlantedSimilarity) {
  const cv::Mat weights = peaks(PEAKS);
  const double planted[4] = {1.02, 0.03, 3.0, -2.0};
  const cv::Mat points = carried(PEAKS, planted);
  // Starting from the identity leaves (12, 10) about 3 pixels from its carried position (14.94,
  // 8.56), still on the slope of its peak, where the weights can guide the search.
  cv::Mat A = cv::Mat::eye(3, 3, CV_64F);
  // A mean of weights between 0 and 1 cannot be -1, so the checks below also show that value was
  // written.
  double value = -1;
  testing::internal::CaptureStderr();
  korva::refineA(A, &value, points, weights);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GT(value, 0.9);
  EXPECT_LE(value, 1.0);
  // The refined A carries each peak to within a pixel of its frame-2 position.
  const cv::Mat truth = similarityMatrix(planted);
  for (const cv::Point& p : PEAKS) {
    const cv::Mat h = (cv::Mat_<double>(3, 1) << p.x, p.y, 1);
    EXPECT_LT(cv::norm(A * h - truth * h), 1.0) << p;
  }
  // Compared exactly: the result must keep the form of a similarity with last row (0, 0, 1), not
  // merely come close to it.
  EXPECT_EQ(A.at<double>(0, 0), A.at<double>(1, 1));
  EXPECT_EQ(A.at<double>(0, 1), -A.at<double>(1, 0));
  EXPECT_EQ(A.at<double>(2, 0), 0.0);
  EXPECT_EQ(A.at<double>(2, 2), 1.0);
}

TEST(Algebra, RefineAStaysAtAnOptimum) {
  const cv::Mat weights = peaks(PEAKS);
  const double planted[4] = {0.97, -0.05, -4.0, 1.5};
  const cv::Mat points = carried(PEAKS, planted);
  cv::Mat A = similarityMatrix(planted);
  double value = -1;
  korva::refineA(A, &value, points, weights);
  // The simplex is centred on the start, not anchored at it, and the cost is flat near each peak:
  // the result stays within a pixel, and value is the mean weight at the refined A.
  const cv::Mat truth = similarityMatrix(planted);
  // Frame-2 points are taken back to frame 1, because the weights are defined there.
  const cv::Mat back = A.inv();
  double sum = 0;
  for (int i = 0; i < points.cols; ++i) {
    const cv::Mat h = (cv::Mat_<double>(3, 1) << PEAKS[i].x, PEAKS[i].y, 1);
    EXPECT_LT(cv::norm(A * h - truth * h), 1.0) << PEAKS[i];
    const cv::Mat q =
        (cv::Mat_<double>(3, 1) << points.at<double>(0, i), points.at<double>(1, i), 1);
    const cv::Mat u = back * q;
    // Adding 0.5 and truncating picks the nearest pixel for these positive coordinates, so 12.6
    // reads column 13. The tight tolerance below holds only if the same pixels are read as in
    // refineA.
    sum += weights.at<double>(static_cast<int>(u.at<double>(1) + 0.5),
                              static_cast<int>(u.at<double>(0) + 0.5));
  }
  EXPECT_GT(value, 0.9);
  EXPECT_NEAR(value, sum / points.cols, 1e-12);
}
