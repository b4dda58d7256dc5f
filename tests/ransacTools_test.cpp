/*
 * Tests the numeric steps of a RANSAC estimation in isolation: ordering line records by angle,
 * bounding the number of samples, drawing index triples, fitting a transform to line triples,
 * picking inliers and scoring a transform against image evidence. Inputs are synthetic records
 * with known geometry, so the expected values follow by hand calculation. Records are flat arrays
 * of 13 doubles holding both lines and both points, positions are one-based, and transforms and
 * images are stored column by column. The triple tests depend on the process-wide rand() sequence
 * and therefore seed it themselves before drawing.
 */
#include "ransacTools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace korva {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A record of stride 13 whose frame-1 line passes through the one-based point (x, y) with its
// normal at angle phi; the frame-2 line is the same line moved by the similarity
// p -> scale R(angle) p + (tx, ty), which also carries the point.
std::vector<double> makeRecord(double phi, double x, double y, double angle = 0, double scale = 1,
                               double tx = 0, double ty = 0) {
  // The line is stored as a unit normal (a, b) and an offset chosen so that a x + b y + offset = 0
  // at the given point. For phi = 0 and the point (5, 5) this gives (1, 0, -5).
  const double a = std::cos(phi);
  const double b = std::sin(phi);
  const double ca = std::cos(angle);
  const double sa = std::sin(angle);
  const double x2 = scale * (ca * x - sa * y) + tx;
  const double y2 = scale * (sa * x + ca * y) + ty;
  // Only the rotation acts on the normal, so it keeps unit length at any scale. Scale and
  // translation enter the second line through its offset, which is computed from the moved point.
  const double a2 = ca * a - sa * b;
  const double b2 = sa * a + ca * b;
  // The layout is frame-1 line (0 to 2), frame-2 line (3 to 5), frame-1 point (6 to 8), frame-2
  // point (9 to 11), each point with a trailing 1, and a last slot left at 0. Tests read the
  // point's x at offset 6, so the order matters.
  return {a, b, -(a * x + b * y), a2, b2, -(a2 * x2 + b2 * y2), x, y, 1, x2, y2, 1, 0};
}

std::vector<double> concat(const std::vector<std::vector<double>>& records) {
  std::vector<double> all;
  for (const std::vector<double>& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// The sign of a normal carries no meaning for a line, so angles compare after folding into a half
// turn. In the last case -0.1 folds to about 3.04, which is larger than 3.0.
TEST(CompareAngle, OrdersByNormalAngleModuloPi) {
  struct Case {
    const char* name;
    double phiA;
    double phiB;
    int expected;
  };
  const Case CASES[] = {
      {"smaller", 0.1, 0.2, -1},
      {"larger", 0.2, 0.1, 1},
      {"equal", 0.3, 0.3, 0},
      {"first reversed folds to 0.1", 0.1 + PI, 0.2, -1},
      {"negative angle folds near pi", -0.1, 3.0, 1},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::vector<double> a = makeRecord(c.phiA, 5, 5);
    const std::vector<double> b = makeRecord(c.phiB, 5, 5);
    EXPECT_EQ(compareAngle(a.data(), b.data()), c.expected);
  }
}

TEST(CompareAngle, OppositePolaritiesSortNextToEachOther) {
  // Normals 0.4 and 0.4 + pi, 2.0 and 2.0 - pi are the same undirected lines.
  std::vector<double> records =
      concat({makeRecord(2.0, 1, 1), makeRecord(0.4, 2, 2), makeRecord(1.2, 3, 3),
              makeRecord(0.4 + PI, 4, 4), makeRecord(2.0 - PI, 5, 5)});
  std::qsort(records.data(), 5, recordStride * sizeof(double), compareAngle);
  // Keys 0.4, 0.4, 1.2, 2.0, 2.0; the order within a pair depends on rounding.
  auto xAt = [&](unsigned int k) { return records[k * recordStride + 6]; };
  // Sum and product together identify an unordered pair: 6 and 8 can only come from 2 and 4. This
  // accepts either order within a pair, and exact comparison works because the x values are small
  // integers that sorting merely moves.
  EXPECT_EQ(xAt(0) + xAt(1), 2 + 4);
  EXPECT_EQ(xAt(0) * xAt(1), 2 * 4);
  EXPECT_EQ(xAt(2), 3);
  EXPECT_EQ(xAt(3) + xAt(4), 1 + 5);
  EXPECT_EQ(xAt(3) * xAt(4), 1 * 5);
}

// With q the chance that a sample of s distinct items out of N holds inliers only, the count is
// ln(1 - p) / ln(1 - q) rounded up, so 35.64 becomes 36. The cap of 4000000000 still fits a 32-bit
// unsigned int, which the uncapped 4.6e9 would not.
TEST(NSamples, MatchesHandComputedCounts) {
  struct Case {
    const char* name;
    unsigned int N;
    unsigned int K;
    unsigned int s;
    double p;
    unsigned int expected;
  };
  const Case CASES[] = {
      // q = 50 49 48 / (100 99 98) = 0.12121; ln 0.01 / ln(1 - q) = 35.64
      {"half inliers", 100, 50, 3, 0.99, 36},
      {"all inliers (q = 1)", 100, 100, 3, 0.99, 0},
      {"too few inliers (q = 0)", 100, 2, 3, 0.99, 4000000000u},
      {"empty sample", 100, 50, 0, 0.99, 0},
      // q = 1e-9: ln 0.01 / ln(1 - 1e-9) = 4.6e9, above the cap
      {"capped", 1000000, 1000, 3, 0.99, 4000000000u},
      {"confidence 0 needs nothing", 100, 50, 3, 0, 0},
      {"confidence above 1 cannot be met", 100, 50, 3, 1.5, 4000000000u},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nSamples(c.N, c.K, c.s, c.p), c.expected);
  }
}

// An error equal to the threshold counts as an inlier. A NaN must be left out, which an ordinary
// "error <= threshold" gives because comparisons with NaN are false.
TEST(Inliers, ThresholdIsInclusiveAndNaNNeverCounts) {
  const double errors[] = {0.5, 1.0, 1.5, NaN};
  bool flags[4];
  EXPECT_EQ(getInliers(flags, errors, 1.0, 4), 2u);
  EXPECT_TRUE(flags[0]);
  EXPECT_TRUE(flags[1]);
  EXPECT_FALSE(flags[2]);
  EXPECT_FALSE(flags[3]);

  const double shuffled[] = {NaN, 2.0, 0.0, 1.0, 3.0};
  // The 99s are sentinels: the list is written compactly from the front in ascending index order,
  // and entries past the returned count must stay as they were.
  unsigned int list[5] = {99, 99, 99, 99, 99};
  EXPECT_EQ(getInlierList(list, errors, 1.0, 4), 2u);
  EXPECT_EQ(list[0], 0u);
  EXPECT_EQ(list[1], 1u);
  EXPECT_EQ(getInlierList(list, shuffled, 1.0, 5), 2u);
  EXPECT_EQ(list[0], 2u);
  EXPECT_EQ(list[1], 3u);
  EXPECT_EQ(list[2], 99u);
}

TEST(GetRandTriangle, StepsOnTwelveItemsLieBetweenTwoAndFive) {
  srand(1);
  // Steps are clamped to [2.4, 5.4] before rounding.
  constexpr unsigned int count = 2000;
  std::vector<unsigned int> out(3 * count);
  getRandTriangle(out.data(), 12, count);
  bool seen[12] = {};
  for (unsigned int t = 0; t < count; ++t) {
    const unsigned int* tri = &out[3 * t];
    ASSERT_LT(tri[0], 12u);
    ASSERT_LT(tri[1], 12u);
    ASSERT_LT(tri[2], 12u);
    // Steps wrap around the end of the item list. Adding 12 before subtracting keeps the unsigned
    // value from going below zero: from 10 to 1 gives (1 + 12 - 10) % 12 = 3. Two steps of 2 to 5
    // add up to 4 to 10, never a multiple of 12, so the three indices are also distinct.
    const unsigned int step1 = (tri[1] + 12 - tri[0]) % 12;
    const unsigned int step2 = (tri[2] + 12 - tri[1]) % 12;
    ASSERT_TRUE(step1 >= 2 && step1 <= 5) << step1;
    ASSERT_TRUE(step2 >= 2 && step2 <= 5) << step2;
    seen[step1] = true;
  }
  // The bounds alone would also pass if the step never varied, so both ends and everything between
  // must turn up among the 2000 draws.
  for (unsigned int step = 2; step <= 5; ++step) EXPECT_TRUE(seen[step]) << step;
}

TEST(GetRandTriangle, ConsumesFiveRandValuesPerTriple) {
  srand(1);
  // Three triples use 15 draws, and the sixteenth value shows that the generator stands exactly
  // there afterwards. Drawing more or fewer values per triple would shift the random sequence of
  // everything that follows.
  int sequence[16];
  for (int& value : sequence) value = rand();
  srand(1);
  unsigned int out[9];
  getRandTriangle(out, 1000, 3);
  // The first index of each triple is the first of its five draws.
  EXPECT_EQ(out[0], static_cast<unsigned int>(sequence[0]) % 1000);
  EXPECT_EQ(out[3], static_cast<unsigned int>(sequence[5]) % 1000);
  EXPECT_EQ(out[6], static_cast<unsigned int>(sequence[10]) % 1000);
  EXPECT_EQ(rand(), sequence[15]);

  // With a single item, 0 is the one valid index, so the triple repeats it instead of running out
  // of range.
  getRandTriangle(out, 1, 1);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(out[2], 0u);
}

TEST(Triangle2A, RecoversPlantedSimilarities) {
  struct Case {
    const char* name;
    double angle;
    double scale;
    double tx;
    double ty;
    unsigned int triangles;  // six exceed the fixed buffer of five
  };
  const Case CASES[] = {
      {"pure translation", 0, 1, 7.5, -3.25, 1},
      {"similarity", 0.3, 1.2, 15, -8, 1},
      {"similarity, two triangles", -0.2, 0.8, -4, 11, 2},
      {"similarity, six triangles", 0.1, 1.05, 3, 2, 6},
  };
  // Each entry is a normal angle followed by the x and y of a point on the line.
  const std::vector<double> lines[] = {{0.2, 10, 20},  {1.3, 40, 25}, {2.5, 30, 50},
                                       {-0.7, 60, 15}, {0.9, 22, 70}, {2.1, 55, 45}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<double>> made;
    for (const std::vector<double>& l : lines) {
      made.push_back(makeRecord(l[0], l[1], l[2], c.angle, c.scale, c.tx, c.ty));
    }
    const std::vector<double> records = concat(made);
    std::vector<unsigned int> indices;
    for (unsigned int t = 0; t < c.triangles; ++t) {
      // Each triangle takes every second record, so its three lines are distinct: 0, 2, 4, then 1,
      // 3, 5. From the third triangle on the same two sets return in rotated order, which adds
      // equations without changing the exact solution.
      indices.insert(indices.end(), {t % 6, (t + 2) % 6, (t + 4) % 6});
    }
    double A[9];
    EXPECT_EQ(triangle2A(A, records.data(), indices.data(), c.triangles, recordStride), 0u);
    const double cs = c.scale * std::cos(c.angle);
    const double sn = c.scale * std::sin(c.angle);
    // The matrix is listed column by column, so the translation sits at 6 and 7 and x' = A[0] x +
    // A[3] y + A[6].
    const double expected[9] = {cs, sn, 0, -sn, cs, 0, c.tx, c.ty, 1};
    for (unsigned int i = 0; i < 9; ++i) EXPECT_NEAR(A[i], expected[i], 1e-9) << i;
  }
}

// A W x H evidence fixture with the identity transform and the box covering the whole image.
struct EvidenceFixture {
  static constexpr unsigned int W = 8;
  static constexpr unsigned int H = 6;
  std::vector<double> evidence = std::vector<double>(W * H, 1.0);
  std::vector<double> orientation = std::vector<double>(W * H, 0.0);
  double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Corners are x, y pairs in one-based pixels, from (1, 1) to (W, H) = (8, 6).
  double box[8] = {1, 1, 1, 6, 8, 6, 8, 1};

  double score(const double* A, const std::vector<double>& records, unsigned int n, bool absCos,
               double refScale = 1, const double* box2 = nullptr) const {
    // Without box2 the frame-2 box equals the frame-1 box, so under the identity the overlap term
    // is 1 and a test can vary one other term alone.
    return evidenceScore(A, records.data(), evidence.data(), orientation.data(), refScale,
                         box2 ? box2 : box, box, H, W, n, recordStride, absCos);
  }
};

// Four records whose points lie on evidence 1 with the orientation of their own normals.
std::vector<std::vector<double>> perfectRecords(EvidenceFixture& f) {
  const double phis[] = {0.3, -1.2, 2.8, 1.6};
  const double xs[] = {2, 5, 7, 8};
  const double ys[] = {1, 3, 6, 4};
  std::vector<std::vector<double>> made;
  for (unsigned int k = 0; k < 4; ++k) {
    made.push_back(makeRecord(phis[k], xs[k], ys[k]));
    // One-based (x, y) is stored at (x - 1) H + (y - 1).
    f.orientation[static_cast<size_t>((xs[k] - 1) * f.H + (ys[k] - 1))] = phis[k];
  }
  return made;
}

TEST(EvidenceScore, IdentityOnPerfectEvidenceScoresOne) {
  EvidenceFixture f;
  const std::vector<double> records = concat(perfectRecords(f));
  EXPECT_DOUBLE_EQ(f.score(f.identity, records, 4, false), 1.0);
  EXPECT_DOUBLE_EQ(f.score(f.identity, records, 4, true), 1.0);
}

TEST(EvidenceScore, RecordWithUndefinedLineAddsNothing) {
  EvidenceFixture f;
  std::vector<std::vector<double>> made = perfectRecords(f);
  // The line of an edgel on a flat patch: every component NaN.
  std::fill(made[2].begin(), made[2].begin() + 3, NAN);
  const std::vector<double> records = concat(made);
  // The undefined record still counts in the divisor: three full agreements over four records give
  // 0.75, not 1.
  EXPECT_DOUBLE_EQ(f.score(f.identity, records, 4, false), 0.75);
  EXPECT_DOUBLE_EQ(f.score(f.identity, records, 4, true), 0.75);
}

TEST(EvidenceScore, AgreementFollowsPolarityFlag) {
  struct Case {
    const char* name;
    double offset;  // orientation minus the line's normal angle
    bool absCos;
    double expected;
  };
  // The expected values match (1 + cos d) / 2 for an angle difference d when polarity matters, and
  // |cos d| when it is ignored. A perpendicular normal therefore scores 0.5 in the first mode but
  // 0 in the second.
  const Case CASES[] = {
      {"same direction", 0, false, 1},
      {"opposite direction", PI, false, 0},
      {"opposite direction, polarity ignored", PI, true, 1},
      {"perpendicular", PI / 2, false, 0.5},
      {"perpendicular, polarity ignored", PI / 2, true, 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EvidenceFixture f;
    std::fill(f.orientation.begin(), f.orientation.end(), 0.7 + c.offset);
    const std::vector<double> records = makeRecord(0.7, 4, 3);
    EXPECT_NEAR(f.score(f.identity, records, 1, c.absCos), c.expected, 1e-12);
  }
}

TEST(EvidenceScore, ScaleOverlapAndRotationTerms) {
  EvidenceFixture f;
  const std::vector<double> records = makeRecord(0.7, 4, 3);
  std::fill(f.orientation.begin(), f.orientation.end(), 0.7);
  // Transform at the reference scale 2 would score 1; the identity keeps min(2/1, 1/2).
  EXPECT_NEAR(f.score(f.identity, records, 1, false, 2.0), 0.5, 1e-12);

  // The same box moved right by half its width: IoU 1/3, overlap term 1.5/3 + 0.25.
  const double shifted[8] = {4.5, 1, 4.5, 6, 11.5, 6, 11.5, 1};
  EXPECT_NEAR(f.score(f.identity, records, 1, false, 1, shifted), 0.75, 1e-4);

  // A rotation by 0.5 about (4, 3) turns the normal too: orientation 0.7 + 0.5 agrees.
  const double c = std::cos(0.5);
  const double s = std::sin(0.5);
  // The translation part keeps (4, 3) fixed: x' = 4c - 3s + 4 - 4c + 3s = 4. The record's point
  // thus stays on its pixel while its normal turns.
  const double rotation[9] = {c, s, 0, -s, c, 0, 4 - c * 4 + s * 3, 3 - s * 4 - c * 3, 1};
  double carried[8];
  for (unsigned int k = 0; k < 4; ++k) {
    const double x = f.box[2 * k];
    const double y = f.box[2 * k + 1];
    // The frame-2 box has to be the frame-1 box moved by the same transform; otherwise the overlap
    // term would drop below 1 and hide whether the rotation was handled correctly.
    carried[2 * k] = rotation[0] * x + rotation[3] * y + rotation[6];
    carried[2 * k + 1] = rotation[1] * x + rotation[4] * y + rotation[7];
  }
  std::fill(f.orientation.begin(), f.orientation.end(), 1.2);
  EXPECT_NEAR(f.score(rotation, records, 1, false, 1, carried), 1.0, 1e-9);
}

TEST(EvidenceScore, ProjectedPointsAreClampedIntoTheImage) {
  struct Case {
    const char* name;
    double x;
    double y;
    unsigned int column;
    unsigned int row;
  };
  constexpr unsigned int W = EvidenceFixture::W;
  constexpr unsigned int H = EvidenceFixture::H;
  const Case CASES[] = {
      {"inside, rounded half up", 3.5, 2.49, 3, 1},
      {"far left", -1000, 3, 0, 2},
      {"just above 1", 1.2, 1.2, 0, 0},
      {"above", 4, -50, 3, 0},
      {"far right", 1e6, 3, W - 1, 2},
      {"far below", 4, 1e9, 3, H - 1},
      {"NaN counts as the far border", NaN, 3, W - 1, H - 1},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EvidenceFixture f;
    // Every pixel gets its own value, so the score of a single fully agreeing record reveals which
    // pixel was read. The first case reads column 3, row 1, which holds 1 + 3 * 6 + 1 = 20.
    for (unsigned int i = 0; i < W * H; ++i) f.evidence[i] = 1 + i;
    const std::vector<double> records = makeRecord(0, c.x, c.y);
    EXPECT_NEAR(f.score(f.identity, records, 1, false), 1.0 + c.column * H + c.row, 1e-12);
  }
}

TEST(EvidenceScore, NoRecordsGiveNaN) {
  EvidenceFixture f;
  // The score is a mean over the records, so with none it is undefined. A NaN compares false with
  // any best score so far, and callers need to allow for that.
  EXPECT_TRUE(std::isnan(f.score(f.identity, {}, 0, false)));
}

}  // namespace
}  // namespace korva
