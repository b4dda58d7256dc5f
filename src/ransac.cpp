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

// ransac on the data of records already sorted by angle.
void runRansac(double* A, bool* inliers, double* errors, double& score, RunData& run, double thr,
               double confidence, bool verbose) {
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
  // evidence maximum that lets most of them stop at once costs a pass over the image, so only runs
  // that go on for many samples look for it.
  constexpr unsigned int samplesBeforeMaximum = 64;
  EvidenceScratch scratch = scoringScratch(run, std::numeric_limits<double>::infinity());

  const double thr2 = thr * thr;
  unsigned int budget = maxRansacSamples;
  unsigned int k = 0;
  unsigned int m = 0;
  double loLevel = 0;  // score of the sample that last triggered LO
  double T[affineValues];
  unsigned int triangle[3];
  do {
    ++k;
    if (verbose && k % 100 == 0) std::printf("Sample #%u...\n", k);
    getRandTriangle(triangle, n, 1);
    triangle2A(T, s.records, triangle, 1, recordStride);
    if (det3(T) < minDeterminant) {
      if (verbose) std::puts("A close to singular, not using it.");
      continue;
    }
    if (k == samplesBeforeMaximum) scratch.evidenceMax = evidenceMaximum(s);
    // A sample changes nothing unless it beats the best score or starts a local optimisation
    // (above the LO level and half the best): at most `matters`, its exact score is not needed.
    const double matters = std::min(score, std::max(loLevel, 0.5 * score));
    const double score1 = evidenceScoreAbove(T, s, matters, scratch);

    bool newBest = false;
    if (score1 > score) {
      lineErrors(errors, T, run);
      m = getInliers(inliers, errors, thr2, n);
      if (m <= 1) {
        if (verbose) {
          std::printf("Rejected a new high score solution with only %i inliers.\n",
                      static_cast<int>(m));
        }
      } else {
        score = score1;
        copyAffine(A, T);
        newBest = true;
      }
    }

    bool updateBudget = newBest;
    if (score1 > loLevel && score1 > 0.5 * score) {
      if (verbose) std::printf("%.2f: Going into LO!\n", score1);
      if (newBest) {
        std::copy(errors, errors + n, loErrors.begin());
      } else {
        lineErrors(loErrors.data(), T, run);
      }
      const double r = runLocalOptimisation(T, loErrors.data(), thr2, run, scratch, lists.data(),
                                            lists.data() + n, verbose);
      if (r > score) {
        lineErrors(errors, T, run);
        m = getInliers(inliers, errors, thr2, n);
        if (m <= 1) {
          if (verbose) {
            std::printf(
                "Rejected the LO solution despite high score because it has only %i inliers.\n",
                static_cast<int>(m));
          }
        } else {
          score = r;
          copyAffine(A, T);
          updateBudget = true;
          if (verbose) std::printf("LO helped - from %.2f to %.2f.\n", score1, r);
        }
      }
      loLevel = score1;
    }

    if (updateBudget) {
      budget =
          std::min(nSamples(n, std::max(m, sampleSize), sampleSize, confidence), maxRansacSamples);
      if (verbose) {
        std::printf("New maximum (%.2f) from sample #%u, %u inliers, end is coming at #%u.\n",
                    score, k, m, budget);
      }
    }
  } while (k < budget);

  if (verbose) {
    std::printf("Line-evid RANSAC found evidence %.2f in %u samples. Scale change is %.2f.\n",
                score, k, getScaleChange(A));
  }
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
  runRansac(A, inliers, errors, score, run, thr, confidence, verbose);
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

  // One record per row in list order, one-based edgel coordinates, list position last. The
  // coordinates are read as 32-bit signed integers, as the refinement points below.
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

  // The evidence images are read where they are, row by row: the value of the one-based pixel
  // (x, y) at (y - 1) W + (x - 1), the same value that the column-stored layout holds at
  // (x - 1) H + (y - 1).
  const cv::Mat& proximity = evidence.proximity;
  const cv::Mat& nearestOrientation = evidence.nearestOrientation;
  const unsigned int H = static_cast<unsigned int>(nearestOrientation.rows);
  const unsigned int W = static_cast<unsigned int>(nearestOrientation.cols);

  double b1[boxValues];
  double b2[boxValues];
  for (unsigned int k = 0; k < 4; ++k) {
    b1[2 * k] = box1.corners[k].x;
    b1[2 * k + 1] = box1.corners[k].y;
    b2[2 * k] = box2.corners[k].x;
    b2[2 * k + 1] = box2.corners[k].y;
  }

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
  runRansac(ransacA, inliers.get(), residuals.data(), score, run, thr, confidence, verbose);

  // The refinement works on the matrix form and on the zero-based frame-2 pixels in list order.
  cv::Mat refined = A.t();
  cv::Mat points(2, static_cast<int>(n), CV_64F);
  for (unsigned int k = 0; k < n; ++k) {
    points.at<double>(0, static_cast<int>(k)) = static_cast<int>(corrs[corrStride * k + 2]);
    points.at<double>(1, static_cast<int>(k)) = static_cast<int>(corrs[corrStride * k + 3]);
  }
  refineA(refined, &weightScore, points, weights);
  if (!refined.isContinuous()) throw "Can't get the data from a non-continuous matrix!";
  const cv::Mat refinedArray = refined.t();
  const double refinedScore = evidenceScore(refinedArray.ptr<double>(), run.scoring);

  if (verbose) {
    std::cout << "A_RANSAC:\n" << cv::Mat(A.t()) << "\n";
    std::cout << "A_REFINED:\n" << refined << "\n";
  }

  double chosen[affineValues];
  if (refinementAccepted(refinedScore, score)) {
    if (verbose) std::cout << "Refinement accepted! " << refinedScore << ">" << score << "*.7!\n";
    score = refinedScore;
    copyAffine(chosen, refinedArray.ptr<double>());
  } else {
    if (verbose) std::cout << "Refinement rejected! " << refinedScore << "<" << score << "*.7!\n";
    copyAffine(chosen, ransacA);
  }

  aLineDistSq(residuals.data(), chosen, lines1.data(), lines2.data(), n, b1, nullptr);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) A.at<double>(r, c) = chosen[r + 3 * c];
  }

  unsigned int count = 0;
  for (unsigned int k = 0; k < n; ++k) {
    residuals[k] = std::sqrt(residuals[k]);
    if (thr >= residuals[k]) ++count;
  }
  weightScore *= 10;
  return count;
}

}  // namespace korva
