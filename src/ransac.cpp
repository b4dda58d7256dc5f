#include "ransac.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "algebra.h"
#include "geometry.h"
#include "ransacTools.h"

namespace korva {

namespace {

constexpr unsigned int maxRansacSamples = 5000;
constexpr unsigned int sampleSize = 3;        // lines per triangle
constexpr double minDeterminant = 0.01;       // mirrored or more than tenfold shrinking below
constexpr unsigned int loRepetitions = 5;     // re-fits per local optimisation
constexpr unsigned int maxLoTriangles = 5;    // triangles per local-optimisation fit
constexpr double refinementAcceptance = 0.7;  // share of the RANSAC score a refinement keeps

void setIdentity(double* A) {
  std::fill(A, A + affineValues, 0.0);
  A[0] = A[4] = A[8] = 1;
}

void copyAffine(double* to, const double* from) {
  std::memcpy(to, from, affineValues * sizeof(double));
}

// True when more than one error lies within the threshold.
bool severalWithin(const double* errors, double threshold, unsigned int n) {
  unsigned int count = 0;
  for (unsigned int i = 0; i < n && count < 2; ++i) {
    if (errors[i] <= threshold) ++count;
  }
  return count > 1;
}

// What the hypotheses of a run over n records are scored against, with the images stored column
// by column (H values per column, W columns) as ransac, localOptimisation and iterativeLSq take
// them; the arguments come in their order. Every member is set by name, so that the pairs of one
// type (H and W, box2 and box1, the two images) cannot trade places unnoticed. The normal angles
// are left for RunData.
EvidenceScoring columnStoredScoring(const double* records, const double* evidence,
                                    const double* orientation, const double* box2,
                                    const double* box1, double refScale, unsigned int H,
                                    unsigned int W, unsigned int n, bool absCos) {
  EvidenceScoring s;
  s.records = records;
  s.normalAngles = nullptr;
  s.n = n;
  s.stride = recordStride;
  s.evidence = evidence;
  s.orientation = orientation;
  s.H = H;
  s.W = W;
  s.columnStep = H;
  s.rowStep = 1;
  s.refScale = refScale;
  s.box2 = box2;
  s.box1 = box1;
  s.absCos = absCos;
  return s;
}

// The fixed data of one estimation run: the scoring data with the records' normal angles, the
// transform-free terms of their line errors (lineDistTerms, 3 doubles per record; written to
// `terms` when given, else held here), and the scratch of evidenceScoreAbove.
struct RunData {
  explicit RunData(const EvidenceScoring& data, double* terms = nullptr)
      : angles(data.n),
        ownTerms(terms == nullptr ? 3 * static_cast<size_t>(data.n) : 0),
        pixels(data.n),
        evidenceLeft(data.n),
        scoring(data) {
    normalAnglesOf(angles.data(), data.records, data.n, recordStride);
    scoring.normalAngles = angles.data();
    lineTerms = terms == nullptr ? ownTerms.data() : terms;
    lineDistTerms(lineTerms, data.records, data.n, data.box1, recordStride);
  }
  RunData(const RunData&) = delete;
  RunData& operator=(const RunData&) = delete;

  std::vector<double> angles;
  std::vector<double> ownTerms;
  std::vector<size_t> pixels;
  std::vector<double> evidenceLeft;
  double* lineTerms;
  EvidenceScoring scoring;
};

// The squared line errors of every record under A (aLineDistSqU of the run's records).
void lineErrors(double* errors, const double* A, const RunData& run) {
  const EvidenceScoring& s = run.scoring;
  aLineDistSqTerms(errors, A, s.records, run.lineTerms, s.n, s.box1, s.stride);
}

double runIterativeLSq(double* A, double* errors, double low, double high, unsigned int steps,
                       const RunData& run) {
  const EvidenceScoring& s = run.scoring;
  double best = evidenceScore(A, s);
  double copy[affineValues];
  copyAffine(copy, A);
  const double step = (high - low) / (static_cast<double>(steps) - 1);
  double threshold = high;
  for (unsigned int i = 0; i < steps; ++i) {
    if (!severalWithin(errors, threshold, s.n)) break;
    if (det3(copy) < minDeterminant) continue;
    lineErrors(errors, copy, run);
    const double score = evidenceScore(copy, s);
    if (score > best) {
      best = score;
      copyAffine(A, copy);
    }
    threshold -= step;
  }
  return best;
}

// The scratch of evidenceScoreAbove in the run's buffers, with the given evidence maximum.
EvidenceScratch scoringScratch(RunData& run, double evidenceMax) {
  return {run.pixels.data(), run.evidenceLeft.data(), evidenceMax};
}

// localOptimisation on the run's data, with two inlier lists of n entries as scratch.
double runLocalOptimisation(double* A, double* errors, double thr2, const RunData& run,
                            const EvidenceScratch& scratch, unsigned int* list,
                            unsigned int* newList, bool verbose) {
  const EvidenceScoring& s = run.scoring;
  setIdentity(A);
  double best = 0;
  const double loose = 2 * thr2;
  const unsigned int n = s.n;
  unsigned int q = getInlierList(list, errors, loose, n);
  if (q <= 3) return 0;
  const unsigned int t = std::min(static_cast<unsigned int>(std::ceil(q / 10.0)), maxLoTriangles);

  unsigned int indices[3 * maxLoTriangles];
  double T[affineValues];
  for (unsigned int rep = 0; rep < loRepetitions; ++rep) {
    getRandTriangle(indices, q, t);
    for (unsigned int i = 0; i < 3 * t; ++i) indices[i] = list[indices[i]];
    triangle2A(T, s.records, indices, t, recordStride);

    // Each fit is followed by its re-evaluation (iterativeLSq over thresholds 0.5 thr2 and thr2,
    // then the errors and the inlier list of T again). iterativeLSq returns the score of the
    // transform it is given and leaves it unchanged, so that second test sees the score s1, the
    // errors and the list computed here: it can only repeat a rejection, with its own message.
    // Its errors are scratch that nothing reads afterwards, so it is not run.
    const double s1 = evidenceScoreAbove(T, s, best, scratch);
    if (s1 > best) {
      lineErrors(errors, T, run);
      const unsigned int qNew = getInlierList(newList, errors, loose, n);
      if (qNew > 3) {
        copyAffine(A, T);
        best = s1;
        std::swap(list, newList);
        q = qNew;
      } else if (verbose) {
        std::printf("Rejected high score solution inside LO as it only had %i inliers\n",
                    static_cast<int>(qNew));
        std::printf(
            "Rejected high score solution from iterativeLsq inside LO as it only had %i "
            "inliers\n",
            static_cast<int>(qNew));
      }
    }
  }
  return best;
}

// Draws a sample triangle and writes its transform to T; false when T is too close to singular
// (or mirrored) to use.
bool drawSample(double* T, const RunData& run, bool verbose) {
  unsigned int triangle[sampleSize];
  getRandTriangle(triangle, run.scoring.n, 1);
  triangle2A(T, run.scoring.records, triangle, 1, recordStride);
  if (det3(T) < minDeterminant) {
    if (verbose) std::puts("A close to singular, not using it.");
    return false;
  }
  return true;
}

// What a RANSAC run has found so far: the best transform A and its score, and the errors, flags
// and count m of the most recent inlier selection (which need not belong to A).
struct RansacBest {
  double* A;
  double score;
  bool* inliers;
  double* errors;
  unsigned int m;
};

// Selects the inliers of T under thr2 into best's errors and flags, and makes T the best with
// the given score when more than one record is among them. Returns whether it did.
bool takeWithInliers(RansacBest& best, const double* T, double score, double thr2,
                     const RunData& run) {
  lineErrors(best.errors, T, run);
  best.m = getInliers(best.inliers, best.errors, thr2, run.scoring.n);
  if (best.m <= 1) return false;
  best.score = score;
  copyAffine(best.A, T);
  return true;
}

// The local optimisation started by the sample T that scored score1, from its errors (which are
// best's when the sample has just become the best), in the run's loErrors and two inlier lists of
// n entries. Its result replaces T and becomes the best when it beats it with inliers; returns
// whether it did.
bool optimiseLocally(RansacBest& best, double* T, double score1, bool sampleIsBest,
                     double* loErrors, unsigned int* lists, double thr2, const RunData& run,
                     const EvidenceScratch& scratch, bool verbose) {
  const unsigned int n = run.scoring.n;
  if (verbose) std::printf("%.2f: Going into LO!\n", score1);
  if (sampleIsBest) {
    std::copy(best.errors, best.errors + n, loErrors);
  } else {
    lineErrors(loErrors, T, run);
  }
  const double r = runLocalOptimisation(T, loErrors, thr2, run, scratch, lists, lists + n, verbose);
  if (!(r > best.score)) return false;
  if (!takeWithInliers(best, T, r, thr2, run)) {
    if (verbose) {
      std::printf("Rejected the LO solution despite high score because it has only %i inliers.\n",
                  static_cast<int>(best.m));
    }
    return false;
  }
  if (verbose) std::printf("LO helped - from %.2f to %.2f.\n", score1, r);
  return true;
}

// ransac on the data of records already sorted by angle. evidenceMax is evidenceMaximum of the
// run's evidence image, or NaN when the caller does not know it.
void runRansac(double* A, bool* inliers, double* errors, double& score, RunData& run, double thr,
               double confidence, bool verbose, double evidenceMax) {
  const EvidenceScoring& s = run.scoring;
  setIdentity(A);
  score = 0;
  const unsigned int n = s.n;
  if (n == 0) return;
  std::fill(errors, errors + n, 1e16);
  std::fill(inliers, inliers + n, false);
  if (n == 1) return;

  std::vector<double> loErrors(n);
  // The two inlier lists that every local optimisation of the run works in.
  std::vector<unsigned int> lists(2 * static_cast<size_t>(n));

  // Samples that cannot change anything are scored only as far as needed (see below); the
  // evidence maximum lets most of them stop at once. Given, it serves from the first sample;
  // else finding it costs a pass over the image, so only runs that go on for many samples look
  // for it. Either way the scores that decide anything are the exact ones.
  constexpr unsigned int samplesBeforeMaximum = 64;
  const bool maximumKnown = !std::isnan(evidenceMax);
  EvidenceScratch scratch =
      scoringScratch(run, maximumKnown ? evidenceMax : std::numeric_limits<double>::infinity());

  const double thr2 = thr * thr;
  RansacBest best{A, 0, inliers, errors, 0};
  unsigned int budget = maxRansacSamples;
  unsigned int k = 0;
  double loLevel = 0;  // score of the sample that last triggered LO
  double T[affineValues];
  do {
    ++k;
    if (verbose && k % 100 == 0) std::printf("Sample #%u...\n", k);
    if (!drawSample(T, run, verbose)) continue;
    if (k == samplesBeforeMaximum && !maximumKnown) {
      scratch.evidenceMax = evidenceMaximum(s.evidence, static_cast<std::size_t>(s.H) * s.W);
    }
    // A sample changes nothing unless it beats the best score or starts a local optimisation
    // (above the LO level and half the best): at most `matters`, its exact score is not needed.
    const double matters = std::min(best.score, std::max(loLevel, 0.5 * best.score));
    const double score1 = evidenceScoreAbove(T, s, matters, scratch);

    bool newBest = false;
    if (score1 > best.score) {
      newBest = takeWithInliers(best, T, score1, thr2, run);
      if (!newBest && verbose) {
        std::printf("Rejected a new high score solution with only %i inliers.\n",
                    static_cast<int>(best.m));
      }
    }

    bool updateBudget = newBest;
    if (score1 > loLevel && score1 > 0.5 * best.score) {
      if (optimiseLocally(best, T, score1, newBest, loErrors.data(), lists.data(), thr2, run,
                          scratch, verbose)) {
        updateBudget = true;
      }
      loLevel = score1;
    }

    if (updateBudget) {
      budget = std::min(nSamples(n, std::max(best.m, sampleSize), sampleSize, confidence),
                        maxRansacSamples);
      if (verbose) {
        std::printf("New maximum (%.2f) from sample #%u, %u inliers, end is coming at #%u.\n",
                    best.score, k, best.m, budget);
      }
    }
  } while (k < budget);
  score = best.score;

  if (verbose) {
    std::printf("Line-evid RANSAC found evidence %.2f in %u samples. Scale change is %.2f.\n",
                score, k, getScaleChange(A));
  }
}

// The estimation records of n correspondences and their lines (3n doubles each), one row of
// recordStride doubles per correspondence in list order: the two lines, the one-based edgel
// pixels as normalised points, the list position last. The coordinates are read as 32-bit signed
// integers, as the refinement points are.
cv::Mat estimationRecords(const std::vector<double>& lines1, const std::vector<double>& lines2,
                          const std::vector<unsigned int>& corrs, unsigned int n) {
  cv::Mat records(static_cast<int>(n), static_cast<int>(recordStride), CV_64F);
  for (unsigned int k = 0; k < n; ++k) {
    double* r = records.ptr<double>(static_cast<int>(k));
    const unsigned int* c = corrs.data() + corrStride * k;
    std::copy(lines1.data() + 3 * k, lines1.data() + 3 * k + 3, r);
    std::copy(lines2.data() + 3 * k, lines2.data() + 3 * k + 3, r + 3);
    r[6] = static_cast<double>(static_cast<int>(c[0])) + 1;
    r[7] = static_cast<double>(static_cast<int>(c[1])) + 1;
    r[8] = 1;
    r[9] = static_cast<double>(static_cast<int>(c[2])) + 1;
    r[10] = static_cast<double>(static_cast<int>(c[3])) + 1;
    r[11] = 1;
    r[12] = k;
  }
  return records;
}

// The box array (boxValues doubles) of the corners of box.
void boxArray(double* out, const BBox& box) {
  for (unsigned int k = 0; k < 4; ++k) {
    out[2 * k] = box.corners[k].x;
    out[2 * k + 1] = box.corners[k].y;
  }
}

// The affine array of the refinement against `weights` of the RANSAC transform whose affine
// array A's buffer holds, on the zero-based frame-2 pixels of the n correspondences in list
// order; weightScore receives the refinement's mean weight.
cv::Mat refinedArray(double* weightScore, const cv::Mat& A, const std::vector<unsigned int>& corrs,
                     const cv::Mat& weights, unsigned int n, bool verbose) {
  cv::Mat refined = A.t();
  cv::Mat points(2, static_cast<int>(n), CV_64F);
  for (unsigned int k = 0; k < n; ++k) {
    points.at<double>(0, static_cast<int>(k)) = static_cast<int>(corrs[corrStride * k + 2]);
    points.at<double>(1, static_cast<int>(k)) = static_cast<int>(corrs[corrStride * k + 3]);
  }
  refineA(refined, weightScore, points, weights);
  if (!refined.isContinuous()) throw "Can't get the data from a non-continuous matrix!";
  if (verbose) {
    std::cout << "A_RANSAC:\n" << cv::Mat(A.t()) << "\n";
    std::cout << "A_REFINED:\n" << refined << "\n";
  }
  return refined.t();
}

// Replaces each of the n squared distances by its square root; returns how many are <= thr.
unsigned int rootsWithin(double* distances, double thr, unsigned int n) {
  unsigned int count = 0;
  for (unsigned int k = 0; k < n; ++k) {
    distances[k] = std::sqrt(distances[k]);
    if (thr >= distances[k]) ++count;
  }
  return count;
}

}  // namespace

bool refinementAccepted(double refinedScore, double ransacScore) {
  return refinedScore >= refinementAcceptance * ransacScore;
}

void ransac(double* A, bool* inliers, double* errors, double& score, double* records,
            const double* evidence, const double* orientation, const double* box2,
            const double* box1, double thr, double confidence, double refScale, bool verbose,
            unsigned int H, unsigned int W, unsigned int n, bool absCos) {
  sortByAngle(records, n);
  RunData run(
      columnStoredScoring(records, evidence, orientation, box2, box1, refScale, H, W, n, absCos));
  runRansac(A, inliers, errors, score, run, thr, confidence, verbose,
            std::numeric_limits<double>::quiet_NaN());
}

double localOptimisation(double* A, double* errors, const double* records, double thr2,
                         const double* evidence, const double* orientation, const double* box2,
                         const double* box1, double refScale, unsigned int H, unsigned int W,
                         unsigned int n, double* scratch, bool absCos, bool verbose) {
  RunData run(
      columnStoredScoring(records, evidence, orientation, box2, box1, refScale, H, W, n, absCos),
      scratch);
  std::vector<unsigned int> lists(2 * static_cast<size_t>(n));
  return runLocalOptimisation(A, errors, thr2, run,
                              scoringScratch(run, std::numeric_limits<double>::infinity()),
                              lists.data(), lists.data() + n, verbose);
}

double iterativeLSq(double* A, double* errors, const double* records, double low, double high,
                    unsigned int steps, const double* evidence, const double* orientation,
                    const double* box2, const double* box1, double refScale, unsigned int H,
                    unsigned int W, unsigned int n, double* scratch, bool absCos) {
  const RunData run(
      columnStoredScoring(records, evidence, orientation, box2, box1, refScale, H, W, n, absCos),
      scratch);
  return runIterativeLSq(A, errors, low, high, steps, run);
}

unsigned int ransacWrapper(cv::Mat& A, std::vector<double>& residuals, double& score,
                           double& weightScore, const std::vector<double>& lines1,
                           const std::vector<double>& lines2,
                           const std::vector<unsigned int>& corrs, const Evidence& evidence,
                           const cv::Mat& weights, const BBox& box2, const BBox& box1, double thr,
                           double confidence, double refScale, bool absCos, bool verbose,
                           const cv::Mat& /*frame*/) {
  const unsigned int n = static_cast<unsigned int>(corrs.size() / corrStride);
  cv::Mat records = estimationRecords(lines1, lines2, corrs, n);

  // The evidence images are read where they are, row by row: the value of the one-based pixel
  // (x, y) at (y - 1) W + (x - 1), the same value that the column-stored layout holds at
  // (x - 1) H + (y - 1).
  const cv::Mat& proximity = evidence.proximity;
  const cv::Mat& nearestOrientation = evidence.nearestOrientation;
  const unsigned int H = static_cast<unsigned int>(nearestOrientation.rows);
  const unsigned int W = static_cast<unsigned int>(nearestOrientation.cols);

  double b1[boxValues];
  double b2[boxValues];
  boxArray(b1, box1);
  boxArray(b2, box2);

  // A's buffer receives the affine array, so it has to be one plain 3x3 block of doubles.
  A.create(3, 3, CV_64F);
  if (!A.isContinuous() || !records.isContinuous() || !proximity.isContinuous() ||
      !nearestOrientation.isContinuous()) {
    throw "Can't get the data from a non-continuous matrix!";
  }
  if (residuals.size() < n) residuals.resize(n);

  if (verbose) std::cout << "No LO for now!\n";

  double* ransacA = A.ptr<double>();
  std::unique_ptr<bool[]> inliers = std::make_unique<bool[]>(n);
  sortByAngle(records.ptr<double>(), n);
  EvidenceScoring rowMajor =
      columnStoredScoring(records.ptr<double>(), proximity.ptr<double>(),
                          nearestOrientation.ptr<double>(), b2, b1, refScale, H, W, n, absCos);
  rowMajor.columnStep = 1;
  rowMajor.rowStep = W;
  RunData run(rowMajor);
  runRansac(ransacA, inliers.get(), residuals.data(), score, run, thr, confidence, verbose,
            evidence.maximum);

  const cv::Mat refined = refinedArray(&weightScore, A, corrs, weights, n, verbose);
  const double refinedScore = evidenceScore(refined.ptr<double>(), run.scoring);
  double chosen[affineValues];
  if (refinementAccepted(refinedScore, score)) {
    if (verbose) std::cout << "Refinement accepted! " << refinedScore << ">" << score << "*.7!\n";
    score = refinedScore;
    copyAffine(chosen, refined.ptr<double>());
  } else {
    if (verbose) std::cout << "Refinement rejected! " << refinedScore << "<" << score << "*.7!\n";
    copyAffine(chosen, ransacA);
  }

  aLineDistSq(residuals.data(), chosen, lines1.data(), lines2.data(), n, b1, nullptr);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) A.at<double>(r, c) = chosen[r + 3 * c];
  }
  weightScore *= 10;
  return rootsWithin(residuals.data(), thr, n);
}

}  // namespace korva
