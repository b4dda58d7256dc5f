// The evaluation behind korva-eval: the protocols' bookkeeping on scripted trackers (in-process and
// the fake TraX tracker as a child process), the scores, the files, both sequence layouts, the
// options, and the tool itself end to end on generated sequences.

#include "eval.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver.h"
#include "peers.h"
#include "results.h"
#include "sequence.h"
#include "synthetic.h"

namespace korva {
namespace {

namespace fs = std::filesystem;

// NaN stands for a value that does not exist: no overlap, no request time, no ground truth. It
// compares unequal to itself, so tests on it use std::isnan, or a comparison that treats two NaNs
// as equal, as in RecordsReadBackExactly; a plain EXPECT_EQ would fail on matching values.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A fresh folder under the system's temporary directory, removed again with the test.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // of its own. The folder name is unique, which lets several tests run at the same time without
    // sharing files.
    std::string pattern = (fs::temp_directory_path() / "korva-eval-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // Helpers take a TempFolder by const reference because a copy would own the same path, and the
  // destructor of the copy would remove the folder while the test still uses it.
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code reports failure through its argument. The throwing overload
    // could end the whole test program if removal failed inside this destructor.
    fs::remove_all(path_, ignored);
  }
  // Gives a path as a string and creates nothing; the name may hold several levels, such as
  // "results/korva". Since / binds tighter than +, temp / "a" + "b" appends to the finished path,
  // while a name that is itself put together with + needs parentheses.
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string. A search for expected text then fails as
// it should, but a check that the text is empty cannot tell an empty file from a missing one.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  // getline gives no extra entry for a final newline, so "a\nb\n" is two lines. The line counts in
  // the table and CSV tests depend on this.
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

// Corners run from the top left to the top right, bottom right and bottom left. x1 and y1 are the
// last column and row covered, not one past them: a rectangle at 10 with width 20 is box(10, ...,
// 29, ...), so its corners are 19 apart.
Polygon box(double x0, double y0, double x1, double y1) { return {x0, y0, x1, y0, x1, y1, x0, y1}; }

// A 20 x 20 target (the polygon of the rectangle 10 + k, 10, 20, 20) moving one pixel a frame to
// the right in a 160 x 120 image; no files.
Sequence movingSquare(unsigned int frames) {
  Sequence s;
  s.name = "square";
  s.width = 160;
  s.height = 120;
  for (unsigned int k = 0; k < frames; ++k) {
    s.frames.push_back("square/" + std::to_string(k + 1) + ".jpg");
    // Frame k covers columns 10 + k to 29 + k and rows 10 to 29. The right edge reaches column
    // 159, the last of the image, at k = 130; a longer sequence would move the target out of the
    // image and so change which frames can be scored.
    s.groundTruth.push_back(box(10 + k, 10, 29 + k, 29));
  }
  return s;
}

// Answers the ground truth unless the script says otherwise; logs every call and times each
// answer as k + 1 ms.
class ScriptedTracker : public SequenceTracker {
 public:
  explicit ScriptedTracker(std::map<unsigned int, Polygon> answers)
      : answers_(std::move(answers)) {}

  // The region handed over is answered as it is and the script is not looked up, so a scripted
  // answer takes effect only on a frame that is tracked. An entry for a frame where the run
  // initialises does nothing.
  bool initialize(Answer* answer, std::string*, const Sequence& s, unsigned int k,
                  const Polygon& region) override {
    calls.push_back("init:" + std::to_string(k));
    answer->region = region;
    answer->ms = k + 1;
    (void)s;
    return true;
  }
  bool track(Answer* answer, std::string*, const Sequence& s, unsigned int k) override {
    calls.push_back("track:" + std::to_string(k));
    const auto found = answers_.find(k);
    // Without an entry the answer is the exact ground truth, overlap 1 wherever the truth is a
    // region inside the image. Tests therefore list only the frames that should go wrong.
    answer->region = found != answers_.end() ? found->second : s.groundTruth[k];
    // The usual k + 1 ms differs for each frame, so a time stored with the wrong frame shows up.
    // In the 20-frame realtime test it is at most 20 ms, within the 50 ms of a frame, which leaves
    // the entries of slow as the only late answers.
    answer->ms = slow.count(k) ? slow.at(k) : k + 1;
    return true;
  }
  bool finish(std::string*) override {
    calls.push_back("finish");
    return true;
  }

  // One entry per call, in order, with the frame index counted from 0. Comparing it shows not only
  // which frames were requested but also that skipped frames were not.
  std::vector<std::string> calls;
  std::map<unsigned int, double> slow;  // ms of these frames' answers instead

 private:
  std::map<unsigned int, Polygon> answers_;
};

// Rows 80 to 99 lie below rows 10 to 29 of movingSquare, so this answer misses the target at every
// frame index, wherever the square has moved along the x axis.
Polygon far() { return box(120, 80, 139, 99); }

std::vector<int> codes(const std::vector<FrameRecord>& records) {
  std::vector<int> out;
  for (const FrameRecord& r : records) out.push_back(frameCode(r.status));
  return out;
}

// Codes of the supervised run with failures at frames 7 and 37 of 40: initialisation 1, tracked
// -1, failure 2, the four frames after a failure 0 (the run ends inside the second gap).
std::vector<int> expectedCodes() {
  std::vector<int> c(40, -1);
  c[0] = 1;
  c[7] = 2;
  for (int k = 8; k <= 11; ++k) c[k] = 0;
  // Five frames after the failure at 7. The failure at 37 would lead to frame 42, past the last
  // index 39, so the second gap has just the two skipped frames 38 and 39 and no initialisation
  // after it.
  c[12] = 1;
  c[37] = 2;
  c[38] = c[39] = 0;
  return c;
}

TEST(Supervised, FailureSkipsFourFramesAndReinitialisesOnTheFifth) {
  const Sequence s = movingSquare(40);
  ScriptedTracker tracker({{7, far()}, {37, far()}});
  std::vector<FrameRecord> records;
  std::string error;
  ASSERT_TRUE(runSupervised(&records, &error, tracker, s)) << error;
  EXPECT_EQ(codes(records), expectedCodes());
  // The whole call log is compared, so a request for one of the frames 8 to 11, a second
  // initialisation on the failed frame or a missing finish would all fail the test. The failing
  // frame itself is still a track call, as the failure is known only from its answer.
  std::vector<std::string> calls{"init:0"};
  for (int k = 1; k <= 7; ++k) calls.push_back("track:" + std::to_string(k));
  calls.push_back("init:12");
  for (int k = 13; k <= 37; ++k) calls.push_back("track:" + std::to_string(k));
  calls.push_back("finish");
  EXPECT_EQ(tracker.calls, calls);
  EXPECT_TRUE(std::isnan(records[9].trackerMs));  // skipped: no request
  // The failed frame was requested and answered, so it keeps its time: index 7 gives 7 + 1 = 8 ms.
  EXPECT_DOUBLE_EQ(records[7].trackerMs, 8);
}

// A 40 x 12 bar turned by 1.8 rad, centred on (130, 70), far from frame 7's square: a geometric
// overlap by triangle fans gave it about 5e-16 and so no failure.
TEST(Supervised, ADisjointAnswerIsAFailureHoweverTurned) {
  // The bar's corners lie sqrt(20 * 20 + 6 * 6), about 20.9, from its centre, so at any angle no
  // corner rises above row 49. The square ends at row 29, which leaves the two apart and makes
  // exactly 0 the right overlap.
  const double c = std::cos(1.8), s = std::sin(1.8);
  Polygon bar;
  // The first pair names its type so that the type of the list can be deduced; the braces after it
  // convert to that type.
  for (const auto& [x, y] : {std::pair{-20.0, -6.0}, {20.0, -6.0}, {20.0, 6.0}, {-20.0, 6.0}}) {
    bar.push_back(130 + c * x - s * y);
    bar.push_back(70 + s * x + c * y);
  }
  ScriptedTracker tracker({{7, bar}, {37, far()}});
  std::vector<FrameRecord> records;
  std::string error;
  ASSERT_TRUE(runSupervised(&records, &error, tracker, movingSquare(40))) << error;
  EXPECT_EQ(codes(records), expectedCodes());
}

TEST(Supervised, AccuracyLeavesOutBurnInFailuresAndSkippedFrames) {
  const Sequence s = movingSquare(40);
  // Frame 3 lies in the first burn-in, frame 22 just after the second (frames 12 to 21); shifted
  // by half the width, each covers 200 of the 600 pixels of the union.
  ScriptedTracker tracker(
      {{7, far()}, {37, far()}, {3, box(23, 10, 42, 29)}, {22, box(42, 10, 61, 29)}});
  std::vector<FrameRecord> records;
  std::string error;
  ASSERT_TRUE(runSupervised(&records, &error, tracker, s)) << error;
  // The overlap of a burn-in frame is still recorded. It is left out only when the run is scored,
  // so the records hold more than the score uses.
  EXPECT_NEAR(records[3].overlap, 1.0 / 3, 1e-12);
  const Score score = scoreRecords(records.data(), 40, Protocol::supervised);
  // Counted: frames 22 to 36, fourteen with overlap 1 and one with 1/3.
  EXPECT_EQ(score.accuracyFrames, 15u);
  // Frame 22 being counted shows where the burn-in ends: one frame more and its 1/3 would drop
  // out, giving a mean of 1 over fourteen frames instead of (14 + 1/3) / 15, about 0.956.
  EXPECT_NEAR(score.meanOverlap(), (14 + 1.0 / 3) / 15, 1e-12);
  EXPECT_EQ(score.failures, 2u);
  // Two failures in 40 frames. The length is that of the whole sequence, skipped frames included;
  // dividing by the 34 requested frames would give 5.88 instead of 5.
  EXPECT_DOUBLE_EQ(score.failuresPer100(), 5);
  // Requests: 40 frames less 6 skipped, timed k + 1 ms each.
  EXPECT_EQ(score.timedFrames, 34u);
  double sum = 0;
  // The times 1 to 40 add up to 820. The skipped frames 8 to 11 take away 9 + 10 + 11 + 12 = 42
  // and frames 38 and 39 take away 39 + 40 = 79, which leaves 699 over 34 requests, about 20.6 ms.
  for (unsigned int k = 0; k < 40; ++k) sum += (k >= 8 && k <= 11) || k >= 38 ? 0 : k + 1;
  EXPECT_DOUBLE_EQ(score.trackerMs(), sum / 34);
}

TEST(Supervised, FramesWithoutTruthAreNotScoredAndNeverFail) {
  Sequence s = movingSquare(30);
  // Three ways of having no usable truth: NaN coordinates, a polygon without size and a region
  // outside the image. The scripted answers on frames 5 and 20 would be failures if such a frame
  // were scored.
  s.groundTruth[5] = {nan, nan, nan, nan, nan, nan, nan, nan};
  s.groundTruth[15] = box(0, 0, 0, 0);        // where the re-initialisation after frame 10 would be
  s.groundTruth[20] = box(170, 10, 190, 30);  // wholly right of the 160-pixel-wide image
  ScriptedTracker tracker({{5, far()}, {10, far()}, {20, far()}});
  std::vector<FrameRecord> records;
  std::string error;
  ASSERT_TRUE(runSupervised(&records, &error, tracker, s)) << error;
  EXPECT_EQ(frameCode(records[5].status), -1);
  EXPECT_TRUE(std::isnan(records[5].overlap));
  EXPECT_EQ(frameCode(records[10].status), 2);
  // The failure at 10 would bring the new initialisation to frame 15. That frame has no region to
  // start from, so it counts as skipped too and the initialisation moves on to 16, the next frame
  // with truth.
  EXPECT_EQ(frameCode(records[15].status), 0);
  EXPECT_EQ(frameCode(records[16].status), 1);
  EXPECT_EQ(frameCode(records[20].status), -1);
  EXPECT_TRUE(std::isnan(records[20].overlap));
}

// At 20 fps a frame has 50 ms. The target jumps away at frame 10; the answer to frame 9 takes
// 120 ms, so frame 10 is not sent and frame 9's answer stands for it.
TEST(Realtime, ALateAnswerStandsForTheFramesItMissed) {
  Sequence s = movingSquare(20);
  // The new place, rows 60 to 79, shares no row with the old one. The stale answer on frame 10
  // thus has overlap 0, while an answer to frame 10 itself would have overlap 1, so the status
  // tells the two apart.
  for (unsigned int k = 10; k < 20; ++k) s.groundTruth[k] = box(110, 60, 129, 79);
  RealtimeOptions realtime;
  realtime.grace = 0;
  ScriptedTracker tracker({});
  // 210 ms holds four whole frames of 50 ms and a rest of 10 ms. The four frames 4 to 7 are passed
  // over; the rest does not hold back frame 8, which is expected to be sent once.
  tracker.slow[3] = 260;  // a debt of 210 ms: frames 4 to 7 get frame 3's answer
  // 120 ms is 70 ms over the frame's time. That passes over frame 10 alone, the frame on which the
  // target has jumped.
  tracker.slow[9] = 120;
  std::vector<FrameRecord> records;
  std::string error;
  ASSERT_TRUE(runRealtime(&records, &error, tracker, s, {}, realtime)) << error;
  // Frame 10 is judged as if it had been answered, although no request was made for it: the
  // failure is real to the protocol, and the initialisation follows on frame 15 as in the
  // supervised run.
  EXPECT_EQ(frameCode(records[10].status), 2);  // the stale answer fails
  EXPECT_EQ(records[10].answer, s.groundTruth[9]);
  EXPECT_TRUE(std::isnan(records[10].trackerMs));  // not sent: no request
  EXPECT_EQ(std::count(tracker.calls.begin(), tracker.calls.end(), "track:10"), 0);
  EXPECT_EQ(frameCode(records[15].status), 1);
  for (unsigned int k = 4; k <= 7; ++k) {
    EXPECT_EQ(records[k].answer, s.groundTruth[3]) << k;
    EXPECT_EQ(std::count(tracker.calls.begin(), tracker.calls.end(), "track:" + std::to_string(k)),
              0);
  }
  EXPECT_EQ(std::count(tracker.calls.begin(), tracker.calls.end(), "track:8"), 1);
  // With two late answers forgiven after each initialisation, the run is the supervised one.
  realtime.grace = 2;
  ScriptedTracker forgiven({});
  forgiven.slow[3] = 260;
  forgiven.slow[9] = 120;
  ASSERT_TRUE(runRealtime(&records, &error, forgiven, s, {}, realtime)) << error;
  std::vector<int> supervised(20, -1);
  supervised[0] = 1;
  // The records still hold the first run at this point. Equality with exactly twenty codes also
  // shows that a run replaces what the vector held and does not append to it.
  EXPECT_EQ(codes(records), supervised);
  EXPECT_EQ(std::count(forgiven.calls.begin(), forgiven.calls.end(), "track:10"), 1);
}

TEST(Unsupervised, ScoresEveryFrameAfterTheFirstWithoutReinitialising) {
  const Sequence s = movingSquare(11);
  std::map<unsigned int, Polygon> answers;
  // Shifted by half the side (19 px between the corners): geometric overlap 1/3, 9.5 px.
  for (unsigned int k = 5; k <= 7; ++k) answers[k] = box(19.5 + k, 10, 38.5 + k, 29);
  for (unsigned int k = 8; k <= 10; ++k) answers[k] = box(35 + k, 10, 54 + k, 29);  // 0, 25 px
  ScriptedTracker tracker(answers);
  std::vector<FrameRecord> records;
  std::string error;
  ASSERT_TRUE(runUnsupervised(&records, &error, tracker, s)) << error;
  EXPECT_EQ(tracker.calls.front(), "init:0");
  EXPECT_EQ(std::count(tracker.calls.begin(), tracker.calls.end(), "init:0"), 1);
  EXPECT_EQ(tracker.calls.size(), 12u);  // one initialisation, ten frames, finish
  const Score score = scoreRecords(records.data(), 11, Protocol::unsupervised);
  // Frames 1 to 4 have overlap 1, frames 5 to 7 have 1/3 and frames 8 to 10 have 0: (4 + 1) / 10 =
  // 0.5. The initialised frame 0 is not among the ten, nor is there any burn-in.
  EXPECT_DOUBLE_EQ(score.meanOverlap(), (4 + 3.0 / 3) / 10);
  // The centre errors are 0, 9.5 and 25 px. Seven frames count as precise, so the distance limit
  // lies between 9.5 and 25; the test does not pin it down further.
  EXPECT_DOUBLE_EQ(score.precision(), 7.0 / 10);
  // Thresholds 0 to 0.3 (7) see 7 of 10 frames, 0.35 to 0.95 (13) see 4, 1 sees none.
  EXPECT_NEAR(score.successArea(), (7 * 0.7 + 13 * 0.4) / 21, 1e-12);
}

TEST(Unsupervised, RefusesAFirstFrameWithoutTruth) {
  Sequence s = movingSquare(5);
  // The tracker is initialised once only, from this frame. Without a region there the run has
  // nothing to begin with and ends with an error, where the supervised protocol moves on to a
  // later frame.
  s.groundTruth[0] = box(0, 0, 0, 0);
  ScriptedTracker tracker({});
  std::vector<FrameRecord> records;
  std::string error;
  EXPECT_FALSE(runUnsupervised(&records, &error, tracker, s));
  EXPECT_NE(error.find("first frame has no ground-truth region in the image"), std::string::npos)
      << error;
}

// A run from its frame codes (1 initialised, 2 failed, 0 skipped, -1 tracked) and the overlaps of
// its tracked frames, in order.
std::vector<FrameRecord> makeRun(const std::vector<int>& codes, std::vector<double> overlaps) {
  std::vector<FrameRecord> run(codes.size());
  // Moves on only at tracked frames, so overlaps has one entry per -1 and none for the other
  // codes. With too few entries at() throws and the test fails; surplus entries go unnoticed, so
  // the two lists have to be kept in step by hand.
  size_t next = 0;
  for (size_t k = 0; k < codes.size(); ++k) {
    FrameRecord& r = run[k];
    r.status = codes[k] == 1   ? FrameStatus::initialized
               : codes[k] == 2 ? FrameStatus::failed
               : codes[k] == 0 ? FrameStatus::skipped
                               : FrameStatus::tracked;
    // A failed frame has overlap 0, as it was scored and missed. Initialised and skipped frames
    // have NaN because they have no overlap at all; 0 there would pull the averages down if such a
    // frame were counted by mistake.
    r.overlap = codes[k] == -1 ? overlaps.at(next++) : codes[k] == 2 ? 0 : nan;
    r.trackerMs = r.readMs = 1;
  }
  return run;
}

// Accuracy and robustness as the VOT toolkit averages them, with a burn-in of 2 frames.
TEST(Score, AccuracyAndRobustnessAverageRunsThenSequences) {
  SupervisedOptions options;
  // The initialised frame is the first of the two burn-in frames, so just one tracked frame after
  // it is left out: the 0.5 of the first run and the 0.9 of the second.
  options.burnIn = 2;
  // Sequence a, 6 frames, two runs: accuracy (0.6 + 0.8 + 1 + 0.6) / 4 = 0.75 without a failure;
  // 0.5 (frame 2 alone) with one failure.
  const Runs a = {makeRun({1, -1, -1, -1, -1, -1}, {0.5, 0.6, 0.8, 1, 0.6}),
                  makeRun({1, -1, -1, 2, 0, 0}, {0.9, 0.5})};
  const Score sa = scoreRuns(a, Protocol::supervised, options);
  EXPECT_EQ(sa.runs, 2u);
  // Each run is averaged first and the runs then count alike: (0.75 + 0.5) / 2 = 0.625. The pooled
  // mean below gives each frame the same weight and comes to 3.5 / 5 = 0.7, as the first run has
  // four counted frames and the second has one.
  EXPECT_DOUBLE_EQ(sa.accuracy(), (0.75 + 0.5) / 2);
  EXPECT_DOUBLE_EQ(sa.meanOverlap(), (0.6 + 0.8 + 1 + 0.6 + 0.5) / 5);  // pooled
  EXPECT_DOUBLE_EQ(sa.meanFailures, 0.5);
  EXPECT_DOUBLE_EQ(sa.failuresPer100(), 100 * 0.5 / 6);
  // Robustness falls with the failures per frame: 0.5 failures a run over 6 frames gives
  // exp(-2.5), about 0.082.
  EXPECT_DOUBLE_EQ(sa.robustness(), std::exp(-30 * 0.5 / 6));
  // Sequence b, 4 frames, one run: accuracy 0.4, one failure.
  const Runs b = {makeRun({1, -1, -1, 2}, {0.3, 0.4})};
  // Adding works in place, so the sum starts from a copy and sa stays the score of sequence a
  // alone.
  Score all = sa;
  all.add(scoreRuns(b, Protocol::supervised, options));
  // Weighted by length: (6 * 0.625 + 4 * 0.4) / 10; failures 6 * 0.5 + 4 * 1 over 10 frames, a
  // mean length of 5.
  EXPECT_DOUBLE_EQ(all.accuracy(), (6 * 0.625 + 4 * 0.4) / 10);
  EXPECT_DOUBLE_EQ(all.meanOverlap(), (0.6 + 0.8 + 1 + 0.6 + 0.5 + 0.4) / 6);
  // After add, meanFailures is the sum over the sequences of their mean failures per run, here 0.5
  // + 1, and not a mean over sequences. Dividing it by the summed length of 10 frames gives the 15
  // failures per 100 below.
  EXPECT_DOUBLE_EQ(all.meanFailures, 1.5);
  EXPECT_DOUBLE_EQ(all.failuresPer100(), 15);
  // The failures are weighted by length here, (6 * 0.5 + 4 * 1) / 10 = 0.7, and set against the
  // mean length 5, which gives exp(-4.2). Using the plain sum, 1.5 failures in 10 frames, would
  // give exp(-4.5), so the two ways must not be exchanged.
  EXPECT_DOUBLE_EQ(all.robustness(), std::exp(-30 * 0.7 / 5));
  // A run without a counted frame has accuracy 0, which enters the mean.
  const Runs burnt = {makeRun({1, -1, 2}, {0.9})};
  EXPECT_DOUBLE_EQ(scoreRuns(burnt, Protocol::supervised, options).accuracy(), 0);
}

TEST(Eao, FragmentsCurveAndAverage) {
  // The toolkit's toy case: a completed run 0, 1, 1, 1 and a failed fragment 0, 0.5, 0.5.
  std::vector<EaoFragment> fragments;
  eaoFragments(&fragments, makeRun({1, -1, -1, -1}, {1, 1, 1}));
  // eaoFragments appends to the vector, which is how the fragments of several runs are gathered
  // for one curve. Starting afresh needs the clear() further down.
  eaoFragments(&fragments, makeRun({1, -1, -1, 2}, {0.5, 0.5}));
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_FALSE(fragments[0].failed);
  EXPECT_EQ(fragments[1].overlaps, (std::vector<double>{0, 0.5, 0.5}));
  EXPECT_TRUE(fragments[1].failed);
  // Entry j is the mean over the fragments of each one's average overlap on positions 1 to j;
  // position 0 is the initialisation. At j = 1 and 2 that is (1 + 0.5) / 2 = 0.75.
  const std::vector<double> curve = expectedOverlapCurve(fragments);
  ASSERT_EQ(curve.size(), 4u);
  // phi[3]: the completed run's 1 and the failed fragment's (0.5 + 0.5 + 0) / 3.
  const std::vector<double> expected{0, 0.75, 0.75, (1 + 1.0 / 3) / 2};
  for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(curve[j], expected[j], 1e-12) << j;
  // The range is in sequence lengths, with length N at curve[N - 1]: 2 to 4 reads entries 1 to 3.
  // A range that runs past the curve is cut to what is there, so 3 to 100 averages entries 2 and
  // 3, and one wholly beyond it has no value.
  EXPECT_NEAR(expectedAverageOverlap(curve, 2, 4), (0.75 + 0.75 + expected[3]) / 3, 1e-12);
  EXPECT_NEAR(expectedAverageOverlap(curve, 3, 100), (0.75 + expected[3]) / 2, 1e-12);
  EXPECT_TRUE(std::isnan(expectedAverageOverlap(curve, 5, 9)));
  // A failure, four frames skipped and a re-initialisation that runs to the end: a failed
  // fragment of frames 0 to 2 and a completed one of frames 8 to 10.
  fragments.clear();
  // The failing frame 3 ends the first fragment but is not part of its overlaps; it is marked by
  // the failed flag instead. The overlaps are handed out across the gap in order, 0.5 and 0.25
  // before it and 0.5 and 1 after it.
  eaoFragments(&fragments, makeRun({1, -1, -1, 2, 0, 0, 0, 0, 1, -1, -1}, {0.5, 0.25, 0.5, 1}));
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0].overlaps, (std::vector<double>{0, 0.5, 0.25}));
  EXPECT_EQ(fragments[1].overlaps, (std::vector<double>{0, 0.5, 1}));
  EXPECT_FALSE(fragments[1].failed);
}

TEST(Eao, IntervalFromTheSequenceLengths) {
  unsigned int low = 0, high = 0;
  // The lengths of the eleven shared VOT sequences; the interval the toolkit's estimate gives.
  eaoInterval(&low, &high, {196, 105, 175, 659, 252, 600, 120, 292, 348, 307, 100});
  EXPECT_EQ(low, 107u);
  EXPECT_EQ(high, 302u);
  // Equal lengths have no spread. The interval shrinks to that one length and must not come out
  // empty or undefined.
  eaoInterval(&low, &high, {50, 50});
  EXPECT_EQ(low, 50u);
  EXPECT_EQ(high, 50u);
}

TEST(Score, PoolsFramesAcrossSequences) {
  Score a, b;
  // Sequence a has mean 4 / 8 = 0.5 and b has 2 / 2 = 1. The pooled mean is 6 / 10 because the
  // sums and the counts are added before dividing; failures are 2 in 40 frames, 5 per 100.
  a.frames = 10, a.accuracyFrames = 8, a.overlapSum = 4, a.meanFailures = 1;
  b.frames = 30, b.accuracyFrames = 2, b.overlapSum = 2, b.meanFailures = 1;
  a.add(b);
  EXPECT_DOUBLE_EQ(a.meanOverlap(), 6.0 / 10);  // not the mean of 0.5 and 1
  EXPECT_DOUBLE_EQ(a.failuresPer100(), 5);
  // With no frame counted there is nothing to average, and NaN keeps that apart from a true
  // overlap of 0. The table shows it as "-" and the JSON as null.
  EXPECT_TRUE(std::isnan(Score().meanOverlap()));
}

// One record of each status. Values such as 1/3, 0.1, sqrt(2) and 1 / (k + 3) have no short exact
// decimal form, so the round-trip test fails if a writer rounds them; changing them to round
// numbers would make that test weaker.
std::vector<FrameRecord> sampleRecords() {
  std::vector<FrameRecord> records(4);
  records[0].status = FrameStatus::initialized;
  records[0].answer = box(10, 10, 30, 30);
  records[0].overlap = records[0].centreError = nan;
  records[0].trackerMs = 12.5;
  records[1].status = FrameStatus::tracked;
  records[1].answer = {10.25, 11, 30, 11, 30, 31.125, 10.25, 31.125};
  records[1].overlap = 1.0 / 3;
  records[1].centreError = std::sqrt(2.0);
  records[1].trackerMs = 0.1;
  records[2].status = FrameStatus::failed;
  records[2].answer = far();
  records[2].overlap = 0;
  records[2].trackerMs = 2;
  records[3].status = FrameStatus::skipped;
  records[3].overlap = records[3].centreError = records[3].trackerMs = nan;
  for (unsigned int k = 0; k < 4; ++k) records[k].readMs = 1.0 / (k + 3);
  return records;
}

// The region file holds the code alone for a frame that was initialised, failed or skipped, even
// if its record has an answer, and four corners for a tracked one.
TEST(Results, VotLayoutHasOneLinePerFrameWithTheToolkitsCodes) {
  TempFolder temp;
  std::string error;
  std::vector<FrameRecord> second = sampleRecords();
  second[1].answer = box(10, 10, 30, 30);
  ASSERT_TRUE(writeVotResults(&error, temp.path(), Protocol::supervised, "korva", "bag",
                              {sampleRecords(), second}))
      << error;
  const std::string folder = temp / "results/korva/baseline/bag";
  EXPECT_EQ(lines(readFile(folder + "/bag_001.txt")),
            (std::vector<std::string>{
                "1", "10.2500,11.0000,30.0000,11.0000,30.0000,31.1250,10.2500,31.1250", "2", "0"}));
  // The times are in seconds, so 12.5 ms becomes 0.012500. The skipped frame has NaN in its record
  // but 0 in this file, so the file still has one number per frame.
  EXPECT_EQ(lines(readFile(folder + "/bag_001_time.value")),
            (std::vector<std::string>{"0.012500", "0.000100", "0.002000", "0.000000"}));
  // One file per repetition run, no more.
  EXPECT_EQ(lines(readFile(folder + "/bag_002.txt"))[1],
            "10.0000,10.0000,30.0000,10.0000,30.0000,30.0000,10.0000,30.0000");
  EXPECT_TRUE(fs::exists(folder + "/bag_002_time.value"));
  EXPECT_FALSE(fs::exists(folder + "/bag_003.txt"));
  ASSERT_TRUE(writeVotResults(&error, temp.path(), Protocol::unsupervised, "kcf", "bag",
                              {sampleRecords()}));
  EXPECT_TRUE(fs::exists(temp / "results/kcf/unsupervised/bag/bag_001.txt"));
}

TEST(Results, RecordsReadBackExactly) {
  TempFolder temp;
  const std::vector<FrameRecord> written = sampleRecords();
  const std::string path = recordsPath(temp.path(), Protocol::supervised, "korva", "bag", 1);
  std::string error;
  ASSERT_TRUE(writeRecords(&error, path, written)) << error;
  std::vector<FrameRecord> read;
  ASSERT_TRUE(readRecords(&read, &error, path)) << error;
  ASSERT_EQ(read.size(), written.size());
  // Exact equality is intended: the merge scores the records of earlier runs, so a value that
  // changed in the file could change a score. NaN needs its own case as it does not equal itself.
  const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (size_t k = 0; k < read.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(read[k].status, written[k].status);
    EXPECT_TRUE(same(read[k].overlap, written[k].overlap));
    EXPECT_TRUE(same(read[k].centreError, written[k].centreError));
    EXPECT_TRUE(same(read[k].trackerMs, written[k].trackerMs));
    EXPECT_TRUE(same(read[k].readMs, written[k].readMs));
    EXPECT_EQ(read[k].answer, written[k].answer);
  }
}

TEST(Results, ReadRecordsRejectsForeignAndBrokenFiles) {
  TempFolder temp;
  std::string error;
  std::vector<FrameRecord> read;
  const std::string path = temp / "x.csv";
  // The header decides whether a file is a records file at all, before any row is looked at.
  ASSERT_TRUE(writeTextFile(&error, path, "a,b\n1,2\n"));
  EXPECT_FALSE(readRecords(&read, &error, path));
  EXPECT_NE(error.find("not a korva-eval records file"), std::string::npos);
  ASSERT_TRUE(writeTextFile(&error, path,
                            "frame,status,overlap,centre_error,tracker_ms,read_ms,answer\n"
                            "1,init,nan,nan,1,1,0 0 1 0 1 1\n3,track,1,0,1,1,\n"));
  EXPECT_FALSE(readRecords(&read, &error, path));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
  EXPECT_FALSE(readRecords(&read, &error, temp / "missing.csv"));
}

TEST(Results, TablesHoldEveryRowAndTheOverallRows) {
  Summary summary;
  const std::vector<FrameRecord> records = sampleRecords();
  // kcf is added first, while finishSummary is given korva first. The order of the rows below
  // therefore shows that the given order wins over both the order of adding and the alphabet.
  for (const char* tracker : {"kcf", "korva"}) {
    addRun(&summary, Protocol::supervised, "bag", tracker, {records});
    addRun(&summary, Protocol::unsupervised, "bag", tracker, {records});
  }
  // kcf did not finish ball1 under the supervised protocol.
  addRun(&summary, Protocol::supervised, "ball1", "korva", {records});
  // The missing pair is noted before finishSummary. ball1 has a korva row but no kcf row, so it
  // stays in the table and is kept out of the overall rows, where the trackers must be compared on
  // the same sequences.
  summary.incomplete.push_back({Protocol::supervised, "ball1", "kcf", "it crashed (signal 11)"});
  finishSummary(&summary, {"korva", "kcf"});
  summary.trackerThreads = "4";
  // Two trackers on bag under two protocols make four rows and korva on ball1 is the fifth. The
  // overall rows are one for each tracker and protocol, also four, though ball1 adds nothing to
  // them.
  ASSERT_EQ(summary.rows.size(), 5u);
  EXPECT_EQ(summary.rows[0].tracker, "korva");  // the given order, not the alphabet
  ASSERT_EQ(summary.overall.size(), 4u);
  // The overall rows hold bag alone, the one sequence both trackers finished.
  EXPECT_EQ(summary.overall[0].score.frames, 4u);
  EXPECT_EQ(summary.commonSequences.at(Protocol::supervised), 1u);
  EXPECT_EQ(summary.allSequences.at(Protocol::supervised), 2u);

  const std::vector<std::string> table = lines(formatTable(summary, Protocol::supervised));
  // Title, header and rule, rows, rule, overall rows, what overall holds, the threads, the pair
  // not finished.
  ASSERT_EQ(table.size(), 1 + 2 + 3 + 1 + 2 + 1 + 1 + 1u);
  EXPECT_EQ(table[1].find("sequence"), 0u);
  // Frame 1 is tracked but in burn-in, so no frame counts: accuracy 0 as the toolkit has it,
  // pooled "-"; 1 failure in 4 frames, robustness exp(-30 / 4).
  EXPECT_NE(table[3].find("bag"), std::string::npos);
  // 1 failure in 4 frames is 25 per 100, and exp(-7.5) is about 0.00055, printed as 0.001 with
  // three decimals. The exact spacing is part of the check, so a change to the column widths has
  // to be made here too.
  EXPECT_NE(table[3].find("    1    0.000      -        1    25.00  0.001"), std::string::npos)
      << table[3];
  EXPECT_EQ(table[7].find("overall"), 0u);
  EXPECT_EQ(table[9],
            "overall: the 1 of 2 sequences that every tracker finished; accuracy: run "
            "means weighted by sequence length, as the VOT toolkit averages; pooled: "
            "over every frame");
  EXPECT_EQ(table[10], "threads given to each TraX tracker (KORVA_THREADS): 4");
  EXPECT_EQ(table[11], "not finished: ball1, kcf: it crashed (signal 11)");
  const std::string csv = formatCsv(summary);
  // A header, five rows, one line for the pair not finished and four overall rows: eleven lines.
  // Fields that do not apply stay empty, so the columns keep their places in each kind of row.
  EXPECT_EQ(lines(csv).size(), 1 + 5 + 1 + 4u);
  EXPECT_NE(csv.find("unsupervised,geometric,bag,korva,1,4,1,,,,,,,0.333333,"), std::string::npos)
      << csv;
  EXPECT_NE(csv.find("supervised,raster,ball1,kcf,,,,,,,,,,,,,it crashed (signal 11),,,"),
            std::string::npos);
  const std::string json = formatJson(summary);
  EXPECT_NE(json.find("\"supervised_overall\": ["), std::string::npos);
  EXPECT_NE(json.find("\"supervised_overall_sequences\": 1"), std::string::npos);
  EXPECT_NE(json.find("\"tracker_threads\": \"4\""), std::string::npos);
  EXPECT_NE(json.find("\"supervised_not_finished\": [\n    {\"sequence\": \"ball1\", \"tracker\": "
                      "\"kcf\", \"reason\": \"it crashed (signal 11)\"}"),
            std::string::npos)
      << json;
  // JSON has no NaN, so a score without a value is written as null.
  EXPECT_NE(json.find("\"accuracy_pooled\": null"), std::string::npos);
  EXPECT_TRUE(formatTable(Summary(), Protocol::unsupervised).empty());
}

TEST(Results, ManifestRoundTrips) {
  TempFolder temp;
  ShardManifest written;
  written.index = 2;
  written.count = 3;
  written.protocols = {"supervised"};
  written.trackers = {"korva", "kcf"};
  // The space in the first name checks that it is read back as one name and not split in two.
  written.sequences = {"a b", "c"};
  std::string error;
  ASSERT_TRUE(writeManifest(&error, temp.path(), written)) << error;
  ShardManifest read;
  ASSERT_TRUE(readManifest(&read, &error, temp.path())) << error;
  EXPECT_EQ(read.index, 2u);
  EXPECT_EQ(read.count, 3u);
  EXPECT_EQ(read.trackers, written.trackers);
  EXPECT_EQ(read.sequences, written.sequences);
  EXPECT_FALSE(readManifest(&read, &error, temp / "nothing"));
}

struct LineCase {
  const char* line;
  Polygon polygon;  // empty: the line is rejected
  const char* reason;
};

TEST(Sequence, RegionLinesOfBothLayouts) {
  // Four values are a rectangle and become a polygon ending at x + w - 1 and y + h - 1: 10.5 with
  // width 30.25 ends at 39.75. Six or more values are corner coordinates and stay as they are.
  // Repeated spaces count as one separator, but two commas with nothing between them are an empty
  // field.
  const LineCase CASES[] = {
      {"1,2,3,4,5,6,7,8", {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"10,20,30,40", box(10, 20, 39, 59), ""},  // x, y, w, h: columns 10..39, rows 20..59
      {"10\t20\t30\t40\r", box(10, 20, 39, 59), ""},
      {"10 20  30 40", box(10, 20, 39, 59), ""},
      {"10, 20, 30, 40", box(10, 20, 39, 59), ""},
      {"10.5,20,30.25,40", box(10.5, 20, 39.75, 59), ""},
      {"0,0,1,0,1,1", {0, 0, 1, 0, 1, 1}, ""},
      {"1,2,3", {}, "3 values"},
      {"1,2,3,4,5", {}, "5 values"},
      {"1,,2,3", {}, "empty field"},
      {"1,2,3,4,", {}, "empty field"},
      {"a,b,c,d", {}, "not a number"},
      {"1,2,3x,4", {}, "not a number"},
      {"m10,10,2,2,1,0,1", {}, "masks are not supported"},
      {"", {}, "0 values"},
  };
  for (const LineCase& c : CASES) {
    SCOPED_TRACE(c.line);
    Polygon polygon;
    std::string error;
    const bool parsed = parseRegionLine(&polygon, &error, c.line);
    // The expected polygon doubles as the flag for success. A line that is accepted but gives no
    // region would look like a rejected one in this table, which is why those lines are checked on
    // their own below.
    EXPECT_EQ(parsed, !c.polygon.empty());
    if (parsed) {
      EXPECT_EQ(polygon, c.polygon);
    } else {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
  Polygon polygon;
  std::string error;
  // Eight NaN values are accepted as a polygon whose corners are NaN, while four NaN values are a
  // rectangle without size and give an empty polygon. Callers have to treat both as a frame
  // without truth.
  ASSERT_TRUE(parseRegionLine(&polygon, &error, "nan,nan,nan,nan,nan,nan,nan,nan"));
  EXPECT_TRUE(std::isnan(polygon[0]));
  // A rectangle without size (OTB's absent target, NaN) is no region.
  for (const char* absent : {"0,0,0,0", "5,5,0,3", "nan,nan,nan,nan"}) {
    ASSERT_TRUE(parseRegionLine(&polygon, &error, absent));
    EXPECT_TRUE(polygon.empty()) << absent;
  }
}

void writeFrames(const std::string& folder, const std::vector<std::string>& names) {
  fs::create_directories(folder);
  // cv::Mat takes rows before columns, so the image is 64 wide and 48 high, the size the layout
  // tests expect. imwrite chooses the format from the extension in each name.
  const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(40, 80, 120));
  for (const std::string& name : names) cv::imwrite(folder + "/" + name, image);
}

TEST(Sequence, ReadsTheVotLayout) {
  TempFolder temp;
  const std::string folder = temp / "vot";
  // Written out of order and with two extensions, so the sorted order in the checks below comes
  // from the loader and not from the order in which the files were made.
  writeFrames(folder, {"00000002.jpg", "00000001.jpg", "00000003.png"});
  // The stream is a temporary and closes at the end of the statement, so its text is on disk
  // before the loader reads it. The blank line at the end is not a fourth region; the NaN line
  // does count, as it belongs to the third frame.
  std::ofstream(folder + "/groundtruth.txt") << "1,2,3,4,5,6,7,8\n10,20,30,40\nnan,nan,nan,nan\n\n";
  Sequence s;
  std::string error;
  ASSERT_TRUE(loadSequence(&s, &error, folder)) << error;
  EXPECT_EQ(s.name, "vot");
  ASSERT_EQ(s.frames.size(), 3u);
  EXPECT_EQ(fs::path(s.frames[0]).filename(), "00000001.jpg");
  EXPECT_EQ(fs::path(s.frames[2]).filename(), "00000003.png");
  EXPECT_EQ(s.groundTruth[1], box(10, 20, 39, 59));
  EXPECT_EQ(s.width, 64);
  EXPECT_EQ(s.height, 48);
}

TEST(Sequence, ReadsTheOtbLayoutWithAnySeparator) {
  TempFolder temp;
  const std::string folder = temp / "otb";
  writeFrames(folder + "/img", {"0001.jpg", "0002.jpg", "0003.jpg"});
  // A different separator on each line of one file. The second line, 5 6 7 8, becomes columns 5 to
  // 11 and rows 6 to 13.
  std::ofstream(folder + "/groundtruth_rect.txt") << "1,2,3,4\n5\t6\t7\t8\n9 10 11 12\n";
  Sequence s;
  std::string error;
  ASSERT_TRUE(loadSequence(&s, &error, folder)) << error;
  ASSERT_EQ(s.groundTruth.size(), 3u);
  EXPECT_EQ(s.groundTruth[0], box(1, 2, 3, 5));
  EXPECT_EQ(s.groundTruth[1], box(5, 6, 11, 13));
  EXPECT_EQ(s.groundTruth[2], box(9, 10, 19, 21));
  EXPECT_EQ(fs::path(s.frames[0]).parent_path().filename(), "img");
}

TEST(Sequence, AnOtbFolderWithSeveralTargetsGivesOneSequenceEach) {
  TempFolder temp;
  const std::string folder = temp / "Jogging";
  writeFrames(folder + "/img", {"0001.jpg", "0002.jpg"});
  std::ofstream(folder + "/groundtruth_rect.1.txt") << "1,2,3,4\n1,2,3,4\n";
  std::ofstream(folder + "/groundtruth_rect.2.txt") << "5,6,7,8\n5,6,7,8\n";
  EXPECT_TRUE(isSequenceFolder(folder));
  std::vector<Sequence> targets;
  std::string error;
  ASSERT_TRUE(loadTargets(&targets, &error, folder)) << error;
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].name, "Jogging-1");
  EXPECT_EQ(targets[1].name, "Jogging-2");
  EXPECT_EQ(targets[1].groundTruth[0], box(5, 6, 11, 13));
  // Opening the file again empties it first, so it now has one region for the two frames in img/.
  // The error has to name this file, as the folder holds one for each target.
  std::ofstream(folder + "/groundtruth_rect.2.txt") << "5,6,7,8\n";  // one region short
  EXPECT_FALSE(loadTargets(&targets, &error, folder));
  EXPECT_NE(error.find("groundtruth_rect.2.txt"), std::string::npos) << error;
}

struct BrokenCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; a case
  // gets what it needs through the folder argument.
  void (*make)(const std::string& folder);
  const char* reason;
};

TEST(Sequence, SequencesThatCannotBeReadSayWhy) {
  const BrokenCase CASES[] = {
      {"no ground truth", [](const std::string& f) { writeFrames(f, {"00000001.jpg"}); },
       "no groundtruth.txt (VOT layout) or groundtruth_rect.txt (OTB layout)"},
      {"more regions than frames",
       [](const std::string& f) {
         writeFrames(f, {"00000001.jpg"});
         std::ofstream(f + "/groundtruth.txt") << "1,2,3,4\n1,2,3,4\n";
       },
       "1 frames in"},
      {"a bad line",
       [](const std::string& f) {
         writeFrames(f, {"00000001.jpg", "00000002.jpg"});
         std::ofstream(f + "/groundtruth.txt") << "1,2,3,4\n1,2,3\n";
       },
       "groundtruth.txt line 2: 3 values"},
      {"an empty ground truth",
       [](const std::string& f) {
         writeFrames(f, {"00000001.jpg"});
         std::ofstream(f + "/groundtruth.txt") << "\n";
       },
       "no regions"},
      {"a first frame that is not an image",
       [](const std::string& f) {
         fs::create_directories(f);
         std::ofstream(f + "/00000001.jpg") << "not a picture";
         std::ofstream(f + "/groundtruth.txt") << "1,2,3,4\n";
       },
       "00000001.jpg: cannot be read as an image"},
      {"an OTB folder without img/",
       [](const std::string& f) {
         fs::create_directories(f);
         std::ofstream(f + "/groundtruth_rect.txt") << "1,2,3,4\n";
       },
       "0 frames in"},
  };
  for (const BrokenCase& c : CASES) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case: files left by an earlier one, such as a valid groundtruth.txt,
    // could otherwise hide the fault that the next case is about.
    TempFolder temp;
    const std::string folder = temp / "broken";
    c.make(folder);
    Sequence s;
    std::string error;
    // Each case has a single fault and is otherwise complete, so the reason found in the error is
    // the one meant. The reasons are parts of the message and leave out the temporary path.
    EXPECT_FALSE(loadSequence(&s, &error, folder));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  Sequence s;
  std::string error;
  EXPECT_FALSE(loadSequence(&s, &error, "/nonexistent/korva-eval"));
  EXPECT_NE(error.find("not a folder"), std::string::npos);
}

TEST(Sequence, FindsSequencesSortedByName) {
  TempFolder temp;
  for (const char* name : {"zeta", "alpha", "mid"}) {
    const std::string folder = temp / (std::string("set/") + name);
    writeFrames(folder, {"00000001.jpg"});
    std::ofstream(folder + "/groundtruth.txt") << "1,2,3,4\n";
  }
  std::ofstream(temp / "set/README.md") << "not a sequence";
  // mid is found twice, once inside set and once by its own path, and is kept twice; the three
  // folders of set and this one make four. README.md is a plain file and gives no entry.
  const std::vector<std::string> found = findSequences({temp / "set", temp / "set/mid"});
  ASSERT_EQ(found.size(), 4u);  // a sequence folder stands for itself, even when listed twice
  EXPECT_EQ(fs::path(found[0]).filename(), "alpha");
  EXPECT_EQ(fs::path(found[1]).filename(), "mid");
  EXPECT_EQ(fs::path(found[2]).filename(), "mid");
  EXPECT_EQ(fs::path(found[3]).filename(), "zeta");
}

TEST(Sequence, ReadsTheSharedSequencesWhenPresent) {
  const std::string bag = std::string(SHARED_SEQUENCES) + "/bag";
  const std::string car4 = std::string(SHARED_SEQUENCES) + "/car4";
  // Both folders are needed. Without them the test is reported as skipped, not failed, so the
  // suite also runs on a machine that lacks the sequences.
  if (!fs::exists(bag) || !fs::exists(car4)) GTEST_SKIP() << "the shared sequences are absent";
  Sequence s;
  std::string error;
  ASSERT_TRUE(loadSequence(&s, &error, bag)) << error;
  // The counts 196 and 659 are also among the lengths given to eaoInterval above, so a change to
  // these sequences concerns that test as well.
  EXPECT_EQ(s.frames.size(), 196u);
  EXPECT_EQ(s.width, 480);
  EXPECT_EQ(s.height, 360);
  ASSERT_TRUE(loadSequence(&s, &error, car4)) << error;  // grayscale JPEGs
  EXPECT_EQ(s.frames.size(), 659u);
}

struct OptionCase {
  std::vector<const char*> argv;
  const char* reason;
};

TEST(Options, BadCommandLinesAreRefusedWithTheReason) {
  // The "s" stands for a sequence folder and need not exist, since each line is refused while it
  // is parsed. A comma at the end of --peers leaves an empty name, which is an error and not
  // ignored. The tracker name "none" turns off the default tracker, so nothing is left to
  // evaluate.
  const OptionCase CASES[] = {
      {{"--frobnicate", "s"}, "unknown option --frobnicate"},
      {{"s", "--out"}, "option --out needs a value"},
      {{"s", "-j", "0"}, "-j must be between 1 and 256"},
      {{"s", "-j", "x"}, "invalid value for -j"},
      {{"s", "--shard", "3/2"}, "--shard must be I/N"},
      {{"s", "--shard", "0/2"}, "--shard must be I/N"},
      {{"s", "--shard", "2"}, "invalid value for --shard"},
      {{"s", "--peers", "kcf,goturn"}, "unknown peer 'goturn'"},
      {{"s", "--quiet=yes"}, "option --quiet takes no value"},
      {{"s", "--repetitions", "0"}, "--repetitions must be between 1 and 100"},
      {{"s", "--eao-range", "300:100"}, "--eao-range must be LO:HI with 1 <= LO <= HI"},
      {{"s", "--eao-range", "100"}, "invalid value for --eao-range"},
      {{"s", "--protocol", "supervised,bogus"}, "invalid value for --protocol"},
      {{"s", "--fps", "0"}, "invalid value for --fps"},
      {{"s", "--trackers-ini", "/nonexistent/trackers.ini"}, "cannot be opened"},
      {{"s", "--peers", "kcf,"}, "unknown peer ''"},
      {{"s", "--protocol", "both", "--protocol", "supervised"}, "--protocol given twice"},
      {{"s", "--protocol", "x"}, "invalid value for --protocol"},
      {{"s", "--timeout", "-1"}, "invalid value for --timeout"},
      {{"s", "--tracker", "nameless"}, "invalid value for --tracker"},
      {{"s", "--tracker", "a/b=x"}, "tracker name 'a/b'"},
      {{"s", "--tracker", "kcf=x", "--peers", "kcf"}, "tracker name 'kcf' given twice"},
      {{"s", "--tracker", "t='x"}, "unclosed quote"},
      {{"s", "--tracker", "none"}, "no tracker to evaluate"},
      {{}, "no sequence folder given"},
      {{"--merge"}, "no output folders to merge"},
  };
  for (const OptionCase& c : CASES) {
    // The program name goes in front, as in main; the cases list only what follows it.
    std::vector<const char*> argv{"korva-eval"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    SCOPED_TRACE(c.reason);
    EvalOptions options;
    EvalRequest request = EvalRequest::run;
    std::string error;
    EXPECT_FALSE(parseEvalOptions(&options, &request, &error, static_cast<int>(argv.size()),
                                  argv.data(), "/bin/korva"));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(Options, AGoodCommandLine) {
  // Covers both ways of giving a value, --peers=... and --shard 2/5, and folders before and after
  // the options. In the tracker command the quoted 'a b' stays one argument of the tracker.
  const char* argv[] = {"korva-eval",
                        "seqs",
                        "--tracker",
                        "mine=./t --flag 'a b'",
                        "--peers=MOSSE, kcf",
                        "-j",
                        "4",
                        "--shard",
                        "2/5",
                        "--socket",
                        "--protocol",
                        "realtime,supervised",
                        "--timeout",
                        "1.5",
                        "--repetitions=5",
                        "--eao-range",
                        "100:356",
                        "more"};
  EvalOptions options;
  EvalRequest request = EvalRequest::run;
  std::string error;
  ASSERT_TRUE(parseEvalOptions(&options, &request, &error, std::size(argv), argv, "/bin/korva"))
      << error;
  EXPECT_EQ(options.inputs, (std::vector<std::string>{"seqs", "more"}));
  ASSERT_EQ(options.trackers.size(), 3u);
  EXPECT_EQ(options.trackers[0].name, "mine");
  EXPECT_EQ(options.trackers[0].command, (std::vector<std::string>{"./t", "--flag", "a b"}));
  // Peer names are trimmed and put into lower case, so "MOSSE, kcf" gives mosse and kcf. They run
  // inside the process and have no command. Naming trackers also leaves out the default korva: one
  // command and two peers make three.
  EXPECT_EQ(options.trackers[1].name, "mosse");
  EXPECT_TRUE(options.trackers[1].command.empty());
  EXPECT_EQ(options.jobs, 4u);
  EXPECT_EQ(options.shardIndex, 2u);
  EXPECT_EQ(options.shardCount, 5u);
  EXPECT_EQ(options.transport, trax::Transport::socket);
  // The command line says realtime first, but the protocols come out in a fixed order, so the
  // output does not depend on how they were typed.
  EXPECT_EQ(options.protocols, (std::vector<Protocol>{Protocol::supervised, Protocol::realtime}));
  EXPECT_EQ(options.timeoutMs, 1500);
  EXPECT_EQ(options.repetitions, 5u);
  EXPECT_EQ(options.eaoLow, 100u);
  EXPECT_EQ(options.eaoHigh, 356u);
  EXPECT_EQ(request, EvalRequest::run);
  for (const auto& [flag, expected] :
       {std::pair{"-h", EvalRequest::help}, {"--version", EvalRequest::version}}) {
    // Neither flag needs a sequence folder, although a command line without one is otherwise
    // refused.
    const char* asking[] = {"korva-eval", flag};
    ASSERT_TRUE(parseEvalOptions(&options, &request, &error, 2, asking, "/bin/korva"));
    EXPECT_EQ(request, expected);
  }

  const char* plain[] = {"korva-eval", "seqs"};
  ASSERT_TRUE(parseEvalOptions(&options, &request, &error, 2, plain, "/bin/korva"));
  // The same options object went through the earlier parses, the first of which gave it three
  // trackers. One tracker here means that nothing of them is kept.
  ASSERT_EQ(options.trackers.size(), 1u);
  EXPECT_EQ(options.trackers[0].name, "korva");
  EXPECT_EQ(options.trackers[0].command, std::vector<std::string>{"/bin/korva"});
}

TEST(Options, ProgressSaysWhatIsLeft) {
  // 120 frames took 42 s, so the 360 left need three times that, 126 s or 2:06. With no frame done
  // there is no rate to go by, and the text says so instead of dividing by 0.
  EXPECT_EQ(progressLine(120, 480, {"bag", "ball1"}, 42),
            "korva-eval: 120 of 480 frames (25%), running bag, ball1; 0:42 elapsed, about 2:06 "
            "left");
  EXPECT_EQ(remainingText(0, 480, 3), "0:03 elapsed, time left unknown");
  EXPECT_EQ(remainingText(1, 3, 3700), "1:01:40 elapsed, about 2:03:20 left");
}

TEST(Options, TrackersShareTheCoresAmongTheJobs) {
  // The variable may be set in the shell that runs the tests and would take precedence over the
  // computed shares.
  unsetenv("KORVA_THREADS");
  cpu_set_t cores;
  // Counts the cores this process may run on, which can be fewer than the machine has, for example
  // in a container or under taskset. The expected shares follow from that count.
  ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  const unsigned int usable = static_cast<unsigned int>(CPU_COUNT(&cores));
  EXPECT_EQ(trackerThreads(1), std::to_string(usable));
  EXPECT_EQ(trackerThreads(2), std::to_string(std::max(1u, usable / 2)));
  // One job more than there are cores makes the integer share 0; each tracker must still get one
  // thread.
  EXPECT_EQ(trackerThreads(usable + 1), "1");
  setenv("KORVA_THREADS", "7", 1);  // the user's choice is passed on
  EXPECT_EQ(trackerThreads(4), "7");
  // The setting would otherwise stay for the rest of this process and reach the tools that later
  // tests start from it.
  unsetenv("KORVA_THREADS");
}

TEST(Options, ShardsCoverEverySequenceOnce) {
  const std::vector<std::string> folders{"a", "b", "c", "d", "e"};
  EXPECT_EQ(shardFolders(folders, 1, 2), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(shardFolders(folders, 2, 2), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(shardFolders(folders, 1, 1), folders);
  EXPECT_TRUE(shardFolders(folders, 7, 7).empty());
}

// A generated sequence on disk, small enough for quick runs. The card stands still, so a tracker
// that repeats its initial region overlaps the truth on every frame.
std::string generate(const TempFolder& temp, const std::string& name, unsigned int frames,
                     unsigned int seed = 1) {
  SequenceOptions o;
  o.translate = false;
  o.frames = frames;
  o.width = 160;
  o.height = 120;
  o.targetSize = 40;
  o.seed = seed;
  // All generated sequences go under sequences/ in the temporary folder, so one path can be given
  // to the tool as the input that holds them all, apart from its output.
  const std::string folder = temp / ("sequences/" + name);
  std::string error;
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and work only in
  // functions that return void. On failure the path is still returned, and loading from it fails
  // in the calling test.
  EXPECT_TRUE(writeSequence(folder, o, &error)) << error;
  return folder;
}

std::string writeScript(const TempFolder& temp, const std::string& text) {
  // There is one script file per temporary folder and a second call overwrites it. A test that
  // runs two scripted trackers at once therefore writes the other script under a name of its own.
  const std::string path = temp / "script.txt";
  std::ofstream(path) << text;
  return path;
}

TraxCommand fakeCommand(const std::string& script) {
  TraxCommand command;
  command.command = {FAKE_TRACKER, script};
  // A limit of 20 s, in milliseconds. The test of a tracker that hangs shortens it, since that
  // case lasts as long as the limit.
  command.timeoutMs = 20000;
  return command;
}

// A VOT workspace's trackers.ini, as the toolkit reads it.
TEST(TrackersIni, ReadsNativeTraxTrackers) {
  TempFolder temp;
  const fs::path fake(FAKE_TRACKER);
  // The first entry of paths does not exist, so the program is found through the second one and
  // the command becomes its full path. The label is not part of what is checked; the section name
  // in brackets is the tracker's name.
  std::ofstream(temp / "trackers.ini")
      << "# a workspace\n[fake]\nlabel = A fake\nprotocol = trax\ncommand = "
      << fake.filename().string() << " 'my script.txt'\npaths = /nonexistent;"
      << fake.parent_path().string() << "\nenv_KORVA_TEST = yes\n\n[other]\nprotocol = trax\n"
      << "command = /bin/true\n";
  std::vector<TrackerEntry> trackers;
  std::string error;
  ASSERT_TRUE(readTrackersIni(&trackers, &error, temp / "trackers.ini")) << error;
  ASSERT_EQ(trackers.size(), 2u);
  EXPECT_EQ(trackers[0].name, "fake");
  EXPECT_EQ(trackers[0].command, (std::vector<std::string>{fake.string(), "my script.txt"}));
  ASSERT_EQ(trackers[0].environment.size(), 2u);
  EXPECT_EQ(trackers[0].environment[0].first, "PATH");
  EXPECT_EQ(
      trackers[0].environment[0].second.rfind("/nonexistent:" + fake.parent_path().string(), 0),
      0u);
  EXPECT_EQ(trackers[0].environment[1], (std::pair<std::string, std::string>{"KORVA_TEST", "yes"}));
  EXPECT_TRUE(trackers[1].environment.empty());

  const std::pair<const char*, const char*> BROKEN[] = {
      {"[py]\nprotocol = traxpython\ncommand = run\n", "protocol 'traxpython' is not supported"},
      {"[t]\nprotocol = trax\n", "[t]: command: empty command"},
      {"protocol = trax\n", "line 1: a value before the first [tracker] section"},
      {"[t]\nprotocol\n", "line 2: not 'key = value'"},
  };
  for (const auto& [text, reason] : BROKEN) {
    SCOPED_TRACE(reason);
    std::ofstream(temp / "broken.ini") << text;
    EXPECT_FALSE(readTrackersIni(&trackers, &error, temp / "broken.ini"));
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
}

class FakeTrackerOver : public testing::TestWithParam<trax::Transport> {};

TEST_P(FakeTrackerOver, SupervisedBookkeeping) {
  TempFolder temp;
  Sequence s;
  std::string error;
  ASSERT_TRUE(loadSequence(&s, &error, generate(temp, "card", 30))) << error;
  // Frame 8 (file 00000008.jpg, index 7) is answered away from the target: a failure.
  TraxCommand command = fakeCommand(writeScript(temp, "8 130,100,150,100,150,115,130,115\n"));
  command.transport = GetParam();
  TraxTracker tracker(command);
  std::vector<FrameRecord> records;
  ASSERT_TRUE(runSupervised(&records, &error, tracker, s)) << error;
  std::vector<int> expected(30, -1);
  expected[0] = 1;
  expected[7] = 2;
  for (int k = 8; k <= 11; ++k) expected[k] = 0;
  expected[12] = 1;
  EXPECT_EQ(codes(records), expected);
  std::string requests = "init:1|";
  for (int n = 2; n <= 8; ++n) requests += "frame:" + std::to_string(n) + "|";
  requests += "init:13|frame:14|";
  // Only the start of the log is compared, up to the first frame after the second initialisation.
  // It shows that frames 9 to 12 were not sent to the child process.
  EXPECT_EQ(tracker.log().rfind(requests, 0), 0u) << tracker.log();
  // The fake repeats the initial region and the card stands still: the overlap is 1 up to the
  // float rounding of the protocol.
  EXPECT_NEAR(records[20].overlap, 1, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Transports, FakeTrackerOver,
                         testing::Values(trax::Transport::pipes, trax::Transport::socket),
                         [](const testing::TestParamInfo<trax::Transport>& info) {
                           return info.param == trax::Transport::pipes ? "pipes" : "socket";
                         });

TEST(TraxTracker, RestartStartsAProcessPerInitialisation) {
  TempFolder temp;
  Sequence s;
  std::string error;
  ASSERT_TRUE(loadSequence(&s, &error, generate(temp, "card", 16))) << error;
  TraxCommand command = fakeCommand(writeScript(temp, "3 130,100,150,100,150,115,130,115\n"));
  command.restart = true;
  TraxTracker tracker(command);
  std::vector<FrameRecord> records;
  ASSERT_TRUE(runSupervised(&records, &error, tracker, s)) << error;
  // The failure at frame 3 leads to an initialisation five frames later, at frame 8. The log
  // covers both processes in one text, so starting the second must not lose the requests made to
  // the first.
  EXPECT_EQ(tracker.log().rfind("init:1|frame:2|frame:3|init:8|frame:9|", 0), 0u) << tracker.log();
}

// A tracker's rectangle answer is turned into a polygon as TraX turns rectangles into polygons,
// the same way as the ground truth.
TEST(TraxTracker, RectangleAnswersBecomePolygonsAsTraxConvertsThem) {
  EXPECT_EQ(polygonFromRegion({TRAX_REGION_RECTANGLE, {10, 20, 30, 40}}), box(10, 20, 39, 59));
  EXPECT_EQ(polygonFromRegion({TRAX_REGION_POLYGON, {1, 2, 3, 4, 5, 6}}),
            (Polygon{1, 2, 3, 4, 5, 6}));
  // A rectangle without width and a special code are no region, so both give an empty polygon and
  // not a polygon with meaningless corners.
  EXPECT_TRUE(polygonFromRegion({TRAX_REGION_RECTANGLE, {10, 20, 0, 40}}).empty());
  EXPECT_TRUE(polygonFromRegion({TRAX_REGION_SPECIAL, {2}}).empty());
}

struct FailingCase {
  const char* name;
  const char* script;
  int timeoutMs;
  const char* reason;
};

TEST(TraxTracker, ATrackerThatFailsEndsTheRunWithTheReason) {
  // Frames in the messages count from 1, as in the scripts. Ending with status 0 is a failure too
  // if an answer was still due. The signal case appears twice because each entry checks one part
  // of the message: where it happened, and what ended the process.
  const FailingCase CASES[] = {
      {"exits", "5 exit 3\n", 20000, "tracker failed at frame 5"},
      {"hangs", "4 hang\n", 300, "tracker failed at frame 4"},
      {"exits on initialisation", "1 exit 0\n", 20000, "failed on initialisation at frame 1"},
      {"killed", "3 signal 9\n", 20000, "tracker failed at frame 3: "},
      {"killed, named", "3 signal 9\n", 20000, "it died of signal 9 (Killed)"},
  };
  TempFolder temp;
  Sequence s;
  std::string error;
  ASSERT_TRUE(loadSequence(&s, &error, generate(temp, "card", 8))) << error;
  for (const FailingCase& c : CASES) {
    SCOPED_TRACE(c.name);
    TraxCommand command = fakeCommand(writeScript(temp, c.script));
    command.timeoutMs = c.timeoutMs;
    TraxTracker tracker(command);
    std::vector<FrameRecord> records;
    EXPECT_FALSE(runUnsupervised(&records, &error, tracker, s));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // A program that does not exist has its own message, separate from one that starts and then
  // fails on its first frame.
  TraxCommand missing;
  missing.command = {"/nonexistent/tracker"};
  TraxTracker tracker(missing);
  std::vector<FrameRecord> records;
  EXPECT_FALSE(runUnsupervised(&records, &error, tracker, s));
  EXPECT_NE(error.find("does not start"), std::string::npos) << error;
}

TEST(Peers, EveryPeerFollowsAStillCardAndRepeatsItself) {
  TempFolder temp;
  Sequence s;
  std::string error;
  ASSERT_TRUE(loadSequence(&s, &error, generate(temp, "card", 8))) << error;
  EXPECT_EQ(peerNames(), (std::vector<std::string>{"kcf", "csrt", "mil", "mosse", "medianflow",
                                                   "tld", "boosting"}));
  for (const std::string& name : peerNames()) {
    SCOPED_TRACE(name);
    std::vector<FrameRecord> first, second;
    std::unique_ptr<SequenceTracker> peer = createPeer(name);
    ASSERT_TRUE(runUnsupervised(&first, &error, *peer, s)) << error;
    // The second run starts from the state the first left behind in this process.
    ASSERT_TRUE(runUnsupervised(&second, &error, *peer, s)) << error;
    const Score score = scoreRecords(first.data(), 8, Protocol::unsupervised);
    EXPECT_GT(score.meanOverlap(), 0.6);
    for (unsigned int k = 0; k < 8; ++k) {
      ASSERT_EQ(first[k].answer.size(), 8u);
      // The coordinates must be equal to the last bit. The same peer object is used for both runs,
      // so a model or random state carried over from the first would show up as a different
      // answer.
      EXPECT_EQ(first[k].answer, second[k].answer) << "frame " << k;
    }
  }
  // An unknown name gives a null pointer and no exception, so callers have to check it before use.
  EXPECT_EQ(createPeer("goturn"), nullptr);
}

#ifdef KORVA_EVAL

// Runs korva-eval with the arguments (each quoted for the shell) and returns its exit status;
// standard output and error go to files in `temp`.
int runEval(const TempFolder& temp, const std::vector<std::string>& args) {
  // KORVA_EVAL is the path of the built tool as well as the switch for these tests. Arguments may
  // hold spaces but not a single quote, which would end the quoting.
  std::string command = std::string("'") + KORVA_EVAL + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  // Each call overwrites both files, so a test has to read them before it runs the tool again.
  command += " > '" + temp / "stdout.txt" + "' 2> '" + temp / "stderr.txt" + "'";
  const int status = std::system(command.c_str());
  // A tool that was ended by a signal gives -1, which no real exit status equals, so a crash
  // cannot pass for an expected error status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The score columns of summary.csv, without the tracker threads (which follow -j) and the timing
// columns (which differ from run to run).
std::vector<std::string> scoreColumns(const std::string& csv) {
  std::vector<std::string> out;
  for (const std::string& line : lines(readFile(csv))) {
    size_t cut = line.size();
    // Each step finds the comma before the last one found, so four fields are cut from the end:
    // "a,b,c,d,e,f" becomes "a,b". If the CSV gains or loses a column at the end, this count has
    // to change with it.
    for (int i = 0; i < 4; ++i) cut = line.rfind(',', cut - 1);
    out.push_back(line.substr(0, cut));
  }
  return out;
}

TEST(EvalTool, RunsShardsAndMergesToTheSameScores) {
  TempFolder temp;
  generate(temp, "alpha", 24, 1);
  generate(temp, "beta", 20, 2);
  generate(temp, "gamma", 18, 3);
  fs::create_directories(temp / "sequences/broken");  // no ground truth: reported and skipped
  const std::string script = writeScript(temp, "9 130,100,150,100,150,115,130,115\n");
  const std::string fake = std::string("fake=") + FAKE_TRACKER + " " + script;
  const std::vector<std::string> common{"--tracker",  fake, "--peers", "mosse",
                                        "--overlays", "3",  "--quiet", temp / "sequences"};
  const auto with = [&common](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    return extra;
  };

  EXPECT_EQ(runEval(temp, with({"--out", temp / "all", "-j", "3"})), 1);
  const std::string errors = readFile(temp / "stderr.txt");
  EXPECT_NE(errors.find("skipped " + temp / "sequences/broken"), std::string::npos) << errors;
  const std::string table = readFile(temp / "stdout.txt");
  EXPECT_NE(table.find("supervised (VOT baseline"), std::string::npos) << table;
  EXPECT_NE(table.find("unsupervised (initialised once"), std::string::npos);
  EXPECT_NE(table.find("overlap: the VOT toolkit's pixel raster"), std::string::npos);
  EXPECT_NE(table.find("overlap: geometric"), std::string::npos);
  EXPECT_EQ(table, readFile(temp / "all/table.txt"));
  // Frame 9 of every sequence fails for the fake: one failure in 24 frames of alpha.
  const std::vector<std::string> rows = scoreColumns(temp / "all/summary.csv");
  const auto alpha = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
    // The 3 after the 24 frames is the number of runs: the scripted tracker repeats itself, so it
    // stops after three that agree. Each has one failure, and 100 / 24 is the 4.166667 searched
    // for below.
    return row.rfind("supervised,raster,alpha,fake,1,24,3,", 0) == 0;
  });
  ASSERT_NE(alpha, rows.end()) << readFile(temp / "all/summary.csv");
  EXPECT_NE(alpha->find(",1.000000,4.166667,"), std::string::npos) << *alpha;
  EXPECT_EQ(lines(readFile(temp / "all/results/fake/baseline/alpha/alpha_001.txt"))[8], "2");
  EXPECT_TRUE(fs::exists(temp / "all/results/mosse/unsupervised/gamma/gamma_001.txt"));
  EXPECT_TRUE(fs::exists(temp / "all/overlays/supervised/beta_sheet.png"));
  EXPECT_TRUE(fs::exists(temp / "all/overlays/unsupervised/beta/00000020.jpg"));
  EXPECT_TRUE(fs::exists(temp / "all/logs/unsupervised/fake/alpha.log"));

  // The same work in one job: only the order and the timing may differ, so the score columns must
  // match those of the run with three jobs.
  EXPECT_EQ(runEval(temp, with({"--out", temp / "one", "-j", "1"})), 1);
  EXPECT_EQ(scoreColumns(temp / "one/summary.csv"), rows);  // independent of -j

  // Shards of the 4 folders sorted by name (broken included): alpha and broken in 1/2, beta and
  // gamma in 2/2.
  EXPECT_EQ(runEval(temp, with({"--out", temp / "s1", "--shard", "1/2"})), 1);
  EXPECT_EQ(runEval(temp, with({"--out", temp / "s2", "--shard", "2/2"})), 0);
  // The merge is complete but for broken, which every table names.
  EXPECT_EQ(runEval(temp, {"--merge", "--out", temp / "merged", temp / "s1", temp / "s2"}), 1)
      << readFile(temp / "stderr.txt");
  EXPECT_EQ(scoreColumns(temp / "merged/summary.csv"), rows);
  EXPECT_NE(readFile(temp / "merged/table.txt").find("not finished: broken, fake: "),
            std::string::npos);
  EXPECT_TRUE(fs::exists(temp / "merged/results/fake/baseline/beta/beta_001.txt"));

  // One shard alone does not make up the whole run, so the merge gives status 1 and names the
  // missing one.
  EXPECT_EQ(runEval(temp, {"--merge", "--out", temp / "half", temp / "s1"}), 1);
  EXPECT_NE(readFile(temp / "stderr.txt").find("shard 2 of 2 is missing"), std::string::npos);
}

TEST(EvalTool, ScoresKorvaOnAGeneratedSequence) {
  TempFolder temp;
  SequenceOptions o;
  o.frames = 30;
  o.width = 320;
  o.height = 240;
  o.targetSize = 80;
  std::string error;
  ASSERT_TRUE(writeSequence(temp / "sequences/card", o, &error)) << error;
  // The default tracker is the korva built beside korva-eval.
  ASSERT_EQ(runEval(temp, {"--out", temp / "out", "--quiet", "--no-plots", "--overlays", "0",
                           temp / "sequences"}),
            0)
      << readFile(temp / "stderr.txt");
  std::vector<FrameRecord> records;
  ASSERT_TRUE(readRecords(&records, &error,
                          recordsPath(temp / "out", Protocol::unsupervised, "korva", "card", 1)))
      << error;
  const Score score = scoreRecords(records.data(), 30, Protocol::unsupervised);
  EXPECT_GT(score.meanOverlap(), 0.7);  // a slow translation of a card with strong edges
  // The 30 frames less the first, on which the tracker is initialised; this protocol has no
  // burn-in to leave out.
  EXPECT_EQ(score.accuracyFrames, 29u);
  EXPECT_TRUE(fs::exists(temp / "out/logs/supervised/korva/card.log"));
}

TEST(EvalTool, MistakesAreOneLineAndStatusTwo) {
  TempFolder temp;
  EXPECT_EQ(runEval(temp, {"--shard", "5/4", "x"}), 2);
  // The whole text is compared, so a second line of output, such as a usage text, would fail the
  // test.
  EXPECT_EQ(readFile(temp / "stderr.txt"),
            "korva-eval: --shard must be I/N with 1 <= I <= N (try --help)\n");
  EXPECT_TRUE(readFile(temp / "stdout.txt").empty());
  // A tracker that cannot start stops the run before any sequence.
  generate(temp, "alpha", 3);
  EXPECT_EQ(runEval(temp, {"--tracker", "gone=/nonexistent/tracker", "--out", temp / "out",
                           temp / "sequences"}),
            2);
  EXPECT_NE(readFile(temp / "stderr.txt").find("korva-eval: tracker gone cannot start: "),
            std::string::npos);
  // Trackers are tried before any sequence is run, so a wrong path costs no evaluation time and
  // leaves no records folder.
  EXPECT_FALSE(fs::exists(temp / "out/records"));
  EXPECT_EQ(runEval(temp, {"--version"}), 0);
  EXPECT_EQ(readFile(temp / "stdout.txt").rfind("korva-eval ", 0), 0u);
}

// Inputs that name no sequence, or a sequence that cannot be run, are named, give status 1 and
// announce no files that were not written.
TEST(EvalTool, InputsWithoutSequencesAreNamed) {
  TempFolder temp;
  writeFrames(temp / "frames", {"00000001.jpg", "00000002.jpg"});  // no ground truth
  const std::string fake = std::string("fake=") + FAKE_TRACKER + " " + writeScript(temp, "");
  for (const std::string& input : {temp / "frames", temp / "nowhere"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(runEval(temp, {"--tracker", fake, "--out", temp / "out", input}), 1);
    const std::string errors = readFile(temp / "stderr.txt");
    EXPECT_NE(errors.find(input + ": no "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("tables in"), std::string::npos) << errors;
  }
  // A frame that is not an image: the sequence is left out, named in the table, and not "done".
  generate(temp, "alpha", 6);
  // The first frame stays a valid image. The sequence therefore loads, and the fault is met only
  // at the third frame, once the work on it has begun.
  std::ofstream(temp / "sequences/alpha/00000003.jpg") << "not an image";
  EXPECT_EQ(runEval(temp, {"--tracker", fake, "--out", temp / "out", "--no-plots", "--overlays",
                           "0", temp / "sequences"}),
            1);
  const std::string errors = readFile(temp / "stderr.txt");
  EXPECT_NE(errors.find("alpha skipped: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("alpha done in part (1 of 1 sequences)"), std::string::npos) << errors;
  EXPECT_NE(readFile(temp / "out/table.txt").find("not finished: alpha, fake: "),
            std::string::npos);
}

TEST(EvalTool, OutputFolderHoldsOneRunOnly) {
  TempFolder temp;
  generate(temp, "alpha", 6);
  const std::string script = writeScript(temp, "");
  const auto run = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args{"--tracker",     name + "=" + FAKE_TRACKER + " " + script,
                                  "--out",         temp / "out",
                                  "--quiet",       "--no-plots",
                                  "--overlays",    "0",
                                  "--repetitions", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(temp / "sequences");
    return runEval(temp, args);
  };
  fs::create_directories(temp / "out");
  std::ofstream(temp / "out/notes.txt") << "mine";
  // Status 2 and the file still there: a folder with files the tool does not know is refused
  // before anything is removed. With --force the same folder is emptied and used.
  EXPECT_EQ(run("first", {}), 2);
  EXPECT_NE(readFile(temp / "stderr.txt").find("holds files that are not a korva-eval result"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(temp / "out/notes.txt"));
  EXPECT_EQ(run("first", {"--force"}), 0) << readFile(temp / "stderr.txt");
  EXPECT_FALSE(fs::exists(temp / "out/notes.txt"));
  // An earlier result is replaced whole: nothing of the first tracker stays.
  EXPECT_EQ(run("second", {}), 0) << readFile(temp / "stderr.txt");
  EXPECT_TRUE(fs::exists(temp / "out/results/second"));
  EXPECT_FALSE(fs::exists(temp / "out/results/first"));
  EXPECT_FALSE(fs::exists(temp / "out/records/supervised/first"));
  // Never a folder that holds the sequences, not even with --force.
  EXPECT_EQ(runEval(temp, {"--tracker", std::string("t=") + FAKE_TRACKER + " " + script, "--out",
                           temp.path(), "--force", temp / "sequences"}),
            2);
  EXPECT_NE(readFile(temp / "stderr.txt").find("holds the input"), std::string::npos);
  EXPECT_TRUE(fs::exists(temp / "sequences/alpha/groundtruth.txt"));
}

// Repetitions are run for real: a repeatable tracker stops after three that agree, one that is
// not runs every repetition asked for.
TEST(EvalTool, RepetitionsStopOnceThreeRunsAgree) {
  TempFolder temp;
  generate(temp, "alpha", 6);
  const std::string steady = writeScript(temp, "");
  const std::string jittery = temp / "jitter.txt";
  std::ofstream(jittery) << "4 jitter\n";
  ASSERT_EQ(runEval(temp, {"--tracker", std::string("steady=") + FAKE_TRACKER + " " + steady,
                           "--tracker", std::string("jittery=") + FAKE_TRACKER + " " + jittery,
                           "--out", temp / "out", "--quiet", "--no-plots", "--overlays", "0",
                           "--protocol", "supervised", "--repetitions", "5", temp / "sequences"}),
            0)
      << readFile(temp / "stderr.txt");
  for (const auto& [tracker, runs] : {std::pair{"steady", 3}, {"jittery", 5}}) {
    SCOPED_TRACE(tracker);
    const std::string folder = temp / "out/results/" + tracker + "/baseline/alpha/alpha_00";
    // Goes to 6, one past the repetitions asked for, so a surplus file is noticed as well as a
    // missing one.
    for (int r = 1; r <= 6; ++r) {
      EXPECT_EQ(fs::exists(folder + std::to_string(r) + ".txt"), r <= runs) << r;
    }
  }
  EXPECT_NE(readFile(temp / "out/table.txt").find("alpha     jittery      6    5"),
            std::string::npos)
      << readFile(temp / "out/table.txt");
}

// A tracker that stops on one sequence is named with the reason, and the overall rows of every
// tracker hold only the sequence both finished.
TEST(EvalTool, UnfinishedPairsAreNamedAndLeftOutOfOverall) {
  TempFolder temp;
  generate(temp, "alpha", 6);
  // beta has three frames, so the tracker that stops at frame 5 finishes it and fails on alpha
  // alone. The overall row of the steady tracker then covers one sequence of 3 frames, though it
  // finished both.
  generate(temp, "beta", 3);
  const std::string steady = writeScript(temp, "");
  const std::string stopping = temp / "stop.txt";
  std::ofstream(stopping) << "5 exit 3\n";
  EXPECT_EQ(runEval(temp, {"--tracker", std::string("steady=") + FAKE_TRACKER + " " + steady,
                           "--tracker", std::string("stopping=") + FAKE_TRACKER + " " + stopping,
                           "--out", temp / "out", "--quiet", "--no-plots", "--overlays", "0",
                           "--protocol", "supervised", "--repetitions", "1", temp / "sequences"}),
            1);
  const std::string table = readFile(temp / "out/table.txt");
  EXPECT_NE(table.find("overall: the 1 of 2 sequences that every tracker finished"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("not finished: alpha, stopping: tracker failed at frame 5"),
            std::string::npos)
      << table;
  EXPECT_NE(readFile(temp / "out/summary.csv").find("supervised,raster,overall,steady,1,3,"),
            std::string::npos);
}

TEST(EvalTool, MergeRefusesShardsRunDifferently) {
  TempFolder temp;
  generate(temp, "alpha", 6);
  generate(temp, "beta", 6);
  const std::string fake = std::string("fake=") + FAKE_TRACKER + " " + writeScript(temp, "");
  const std::vector<std::string> common{"--tracker",  fake, "--quiet",       "--no-plots",
                                        "--overlays", "0",  "--repetitions", "1"};
  const auto shard = [&](const std::string& which, std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    extra.insert(extra.end(),
                 {"--shard", which, "--out", temp / which.substr(0, 1), temp / "sequences"});
    return runEval(temp, extra);
  };
  ASSERT_EQ(shard("1/2", {"--protocol", "supervised"}), 0) << readFile(temp / "stderr.txt");
  // Each shard succeeds by itself; only the merge can see that they ran different protocols.
  // Merged, beta would have unsupervised rows and alpha none, so the merge stops before it writes
  // a summary.
  ASSERT_EQ(shard("2/2", {"--protocol", "both"}), 0);
  EXPECT_EQ(runEval(temp, {"--merge", "--out", temp / "merged", temp / "1", temp / "2"}), 1);
  EXPECT_NE(readFile(temp / "stderr.txt")
                .find("cannot merge shards run differently: " + temp / "2" +
                      " has protocols supervised, unsupervised, " + temp / "1" + " supervised"),
            std::string::npos)
      << readFile(temp / "stderr.txt");
  EXPECT_FALSE(fs::exists(temp / "merged/summary.csv"));
}

#endif  // KORVA_EVAL

}  // namespace
}  // namespace korva
