// End-to-end tests: the real korva binary driven by our TraX client, as the VOT toolkit drives
// it, on sequences made by korva-seqgen (the CTest fixture e2e_sequences writes them into
// KORVA_E2E_SEQUENCES before these tests run).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "measures.h"

namespace {

using Polygon = std::array<float, 8>;

struct Sequence {
  std::string folder;
  std::vector<Polygon> truth;

  std::string frame(unsigned int k) const {  // k counts from 1, as the file names do
    char name[16];
    std::snprintf(name, sizeof name, "%08u.jpg", k);
    return folder + "/" + name;
  }
  unsigned int frames() const { return static_cast<unsigned int>(truth.size()); }
};

Sequence loadSequence(const std::string& name) {
  Sequence sequence;
  sequence.folder = std::string(KORVA_E2E_SEQUENCES) + "/" + name;
  std::ifstream file(sequence.folder + "/groundtruth.txt");
  std::string line;
  while (std::getline(file, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream values(line);
    Polygon p;
    for (float& v : p) values >> v;
    sequence.truth.push_back(p);
  }
  return sequence;
}

trax::Region polygonRegion(const Polygon& p) {
  trax::Region region;
  region.type = TRAX_REGION_POLYGON;
  region.values.assign(p.begin(), p.end());
  return region;
}

// Intersection over union of two quadrilaterals, whatever their corner order, clipped to the
// generated 640 x 480 frames as the VOT toolkit bounds regions.
double overlap(const std::vector<float>& answer, const Polygon& truth) {
  const std::vector<double> a(answer.begin(), answer.end());
  const std::vector<double> b(truth.begin(), truth.end());
  return korva::regionOverlap(a.data(), static_cast<unsigned int>(a.size() / 2), b.data(), 4, 640,
                              480);
}

// One request of a scripted session: a frame, or an initialisation with the truth of that frame.
struct Request {
  unsigned int frame;
  bool initialize;
  std::string path;  // overrides the frame's file when set
};

struct Session {
  std::vector<std::vector<float>> answers;  // one per request
  std::string errorText;
  int exitCode = -1;
};

// Runs korva through the requests, then quits and waits for it to exit.
Session runKorva(const Sequence& sequence, const std::vector<Request>& requests,
                 trax::Transport transport = trax::Transport::pipes) {
  Session session;
  trax::ClientOptions options;
  options.command = {KORVA_BINARY};
  options.transport = transport;
  options.timeoutMs = 120000;
  trax::Client client;
  EXPECT_EQ(client.start(options), TRAX_OK) << client.error();
  for (const Request& r : requests) {
    const std::string path = r.path.empty() ? sequence.frame(r.frame) : r.path;
    trax::Region state;
    const int result =
        r.initialize ? client.initialize(path, polygonRegion(sequence.truth[r.frame - 1]), &state)
                     : client.frame(path, &state);
    EXPECT_EQ(result, TRAX_STATE) << client.error();
    if (result != TRAX_STATE) break;
    session.answers.push_back(state.values);
  }
  EXPECT_EQ(client.quit(), TRAX_OK) << client.error();
  session.errorText = client.errorOutput();
  session.exitCode = client.exitCode();
  return session;
}

// Initialise on frame `first`, then every frame up to `last`.
std::vector<Request> straightRun(unsigned int first, unsigned int last) {
  std::vector<Request> requests{{first, true, ""}};
  for (unsigned int k = first + 1; k <= last; ++k) requests.push_back({k, false, ""});
  return requests;
}

size_t countOf(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

constexpr double minMeanOverlap = 0.8;   // korva reaches about 0.91 to 0.93 on these sequences
constexpr double minFrameOverlap = 0.6;  // its worst frames stay above 0.8

struct FollowCase {
  const char* preset;
  bool rebuildAllowed;
};

class Follows : public testing::TestWithParam<FollowCase> {};

TEST_P(Follows, TheTargetWithAHighOverlap) {
  const Sequence sequence = loadSequence(GetParam().preset);
  ASSERT_GT(sequence.frames(), 50u) << sequence.folder;
  // The thresholds must be out of reach of a tracker that keeps answering the initial box.
  double staticSum = 0;
  for (unsigned int k = 1; k < sequence.frames(); ++k) {
    staticSum += overlap(std::vector<float>(sequence.truth[0].begin(), sequence.truth[0].end()),
                         sequence.truth[k]);
  }
  EXPECT_LT(staticSum / (sequence.frames() - 1), minMeanOverlap - 0.1);

  const Session session = runKorva(sequence, straightRun(1, sequence.frames()));
  ASSERT_EQ(session.answers.size(), sequence.frames());
  EXPECT_EQ(session.exitCode, 0);
  EXPECT_EQ(session.answers[0],
            std::vector<float>(sequence.truth[0].begin(), sequence.truth[0].end()));
  double sum = 0;
  for (unsigned int k = 1; k < sequence.frames(); ++k) {
    ASSERT_EQ(session.answers[k].size(), 8u) << "frame " << k + 1;
    const double o = overlap(session.answers[k], sequence.truth[k]);
    EXPECT_GT(o, minFrameOverlap) << "frame " << k + 1;
    sum += o;
  }
  EXPECT_GT(sum / (sequence.frames() - 1), minMeanOverlap);
  if (!GetParam().rebuildAllowed) {
    EXPECT_EQ(countOf(session.errorText, "Rebuilding tracker with target: "), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, Follows,
                         testing::Values(FollowCase{"translation", false},
                                         FollowCase{"rotation-scale", true},
                                         FollowCase{"occlusion", true}),
                         [](const testing::TestParamInfo<FollowCase>& info) {
                           std::string name = info.param.preset;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Korva, AnswersBitIdenticallyOnEveryRun) {
  const Sequence sequence = loadSequence("translation");
  const std::vector<Request> requests = straightRun(1, 20);
  const Session first = runKorva(sequence, requests);
  const Session second = runKorva(sequence, requests, trax::Transport::socket);
  EXPECT_EQ(first.answers, second.answers);
  EXPECT_EQ(first.errorText, second.errorText);
  EXPECT_NE(first.errorText.find("_frame_19\n"), std::string::npos);
}

TEST(Korva, OneFrameSequenceGetsOnlyTheInitialRegion) {
  const Sequence sequence = loadSequence("translation");
  const Session session = runKorva(sequence, straightRun(1, 1));
  ASSERT_EQ(session.answers.size(), 1u);
  EXPECT_EQ(session.answers[0],
            std::vector<float>(sequence.truth[0].begin(), sequence.truth[0].end()));
  EXPECT_EQ(session.exitCode, 0);
  EXPECT_EQ(session.errorText.find("_frame_"), std::string::npos);
}

// A re-initialisation leaves korva as a fresh process would be: the same answers follow it.
TEST(Korva, ReinitialisationMatchesAFreshStart) {
  const Sequence sequence = loadSequence("rotation-scale");
  const Session fresh = runKorva(sequence, straightRun(30, 40));

  std::vector<Request> requests = straightRun(1, 8);
  const std::vector<Request> tail = straightRun(30, 40);
  requests.insert(requests.end(), tail.begin(), tail.end());
  const Session reinitialised = runKorva(sequence, requests);
  ASSERT_EQ(reinitialised.answers.size(), requests.size());
  const std::vector<std::vector<float>> afterReinit(reinitialised.answers.begin() + 8,
                                                    reinitialised.answers.end());
  EXPECT_EQ(afterReinit, fresh.answers);
  // The initialize is answered with the region it carried.
  EXPECT_EQ(afterReinit[0],
            std::vector<float>(sequence.truth[29].begin(), sequence.truth[29].end()));
}

TEST(Korva, UnreadableFrameRepeatsTheLastAnswerAndTrackingGoesOn) {
  const Sequence sequence = loadSequence("translation");
  const std::string missing = sequence.folder + "/no such frame.jpg";
  const std::string notAnImage = sequence.folder + "/groundtruth.txt";
  std::vector<Request> requests = straightRun(1, 5);
  requests.push_back({6, false, missing});
  requests.push_back({6, false, notAnImage});
  for (unsigned int k = 6; k <= 12; ++k) requests.push_back({k, false, ""});
  const Session session = runKorva(sequence, requests);
  ASSERT_EQ(session.answers.size(), requests.size());
  EXPECT_EQ(session.answers[5], session.answers[4]);
  EXPECT_EQ(session.answers[6], session.answers[4]);
  EXPECT_NE(session.errorText.find("cannot read frame '" + missing + "'"), std::string::npos);
  EXPECT_NE(session.errorText.find("cannot read frame '" + notAnImage + "'"), std::string::npos);
  EXPECT_EQ(countOf(session.errorText, "_frame_"), 11u);  // the two bad frames never reach it
  EXPECT_GT(overlap(session.answers.back(), sequence.truth[11]), minFrameOverlap);
  EXPECT_EQ(session.exitCode, 0);
}

// The corners of the first box printed after `fragment`, as [[x0, y0], [x1, y1], ...].
std::vector<float> printedBox(const std::string& text, const std::string& fragment) {
  std::vector<float> corners;
  size_t at = text.find(fragment);
  if (at == std::string::npos) return corners;
  std::istringstream in(text.substr(at + fragment.size()));
  char c;
  for (int i = 0; i < 4; ++i) {
    float x, y;
    in >> c >> c >> x >> c >> y >> c;
    corners.push_back(x);
    corners.push_back(y);
  }
  return corners;
}

// A box that lies mostly outside the image fails the position guard at every step: each frame
// rebuilds the tracker on the last answered box and answers it again.
TEST(Korva, BoxOutsideTheImageRebuildsOnTheLastAnswer) {
  Sequence sequence = loadSequence("translation");
  sequence.truth[0] = {-100, 194.5f, 20, 194.5f, 20, 284.5f, -100, 284.5f};
  const Session session = runKorva(sequence, straightRun(1, 6));
  ASSERT_EQ(session.answers.size(), 6u);
  // The box of the region: its corners in reverse order, counter-clockwise in the image.
  const std::vector<float> box = {-100, 284.5f, 20, 284.5f, 20, 194.5f, -100, 194.5f};
  for (size_t k = 1; k < session.answers.size(); ++k) EXPECT_EQ(session.answers[k], box) << k;
  const std::string rebuild = "Rebuilding tracker with target: ";
  EXPECT_EQ(countOf(session.errorText, rebuild), 5u);
  EXPECT_EQ(printedBox(session.errorText, rebuild), box);
  EXPECT_EQ(session.exitCode, 0);
}

// A box wider than the frame (644 x 480 on 640 x 480, its top side on y = 0, listed from the
// bottom-left as regions give it) fails the size guard at the first step, and would fail it again
// on every rebuild: the tracker is rebuilt once, on the guard's box (the central half of each side)
// which is then answered, and tracks on from there.
TEST(Korva, BoxLargerThanTheFrameIsRebuiltOnceOnItsCentralHalf) {
  Sequence sequence = loadSequence("translation");
  sequence.truth[0] = {-2, 0, 642, 0, 642, 480, -2, 480};
  const Session session = runKorva(sequence, straightRun(1, 8));
  ASSERT_EQ(session.answers.size(), 8u);
  const std::vector<float> centralHalf = {159, 360, 481, 360, 481, 120, 159, 120};
  EXPECT_EQ(printedBox(session.errorText, "! shrinking to "), centralHalf);
  EXPECT_EQ(printedBox(session.errorText, "Rebuilding tracker with target: "), centralHalf);
  EXPECT_EQ(session.answers[1], centralHalf);
  EXPECT_EQ(countOf(session.errorText, "Object too big("), 1u);
  EXPECT_EQ(countOf(session.errorText, "Rebuilding tracker with target: "), 1u);
  EXPECT_EQ(session.exitCode, 0);
}

// A target that leaves the image takes the tracker to the border; whatever it locks onto there,
// every answer stays a finite polygon.
TEST(Korva, TargetLeavingTheImageKeepsAnswersFinite) {
  const Sequence sequence = loadSequence("leave");
  const Session session = runKorva(sequence, straightRun(36, sequence.frames()));
  ASSERT_EQ(session.answers.size(), sequence.frames() - 35);
  for (const std::vector<float>& answer : session.answers) {
    EXPECT_EQ(answer.size(), 8u);
    for (float v : answer) EXPECT_TRUE(std::isfinite(v));
  }
  EXPECT_EQ(session.exitCode, 0);
}

}  // namespace
