// Regression guard: korva's exact behaviour on a few generated sequences. The real korva binary
// runs under our TraX client, as the VOT toolkit runs it, and two FNV-1a 64 digests are compared
// with the ones recorded below: one of every answer (the float values of each polygon, byte for
// byte) and one of the whole standard error. Any change of an answer or of a printed character
// fails the test; changes for speed must leave both untouched.
//
// Updating the digests is a deliberate act: when a change of behaviour is intended, run this test,
// copy the rows its failures print into CASES, and commit them with a message that says why the
// output changed. Every run leaves korva's answers and standard error beside the sequence
// (<sequence>.answers.txt, <sequence>.stderr.txt) so that two builds' outputs can be compared
// with diff before the digests are replaced.
//
// The digests hold for this machine's OpenCV and libjpeg: the frames are written as JPEG files
// and decoded by korva.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "synthetic.h"

namespace {

struct RegressionCase {
  const char* preset;  // korva-seqgen preset, on a 640x480 frame with the other defaults
  unsigned int seed;
  unsigned int frames;
  std::uint64_t answersDigest;
  std::uint64_t errorDigest;
};

// translation, rotation-scale and occlusion take the ordinary paths (estimation, re-detection,
// corrections, new models). The two leave cases run out of the image: with seed 14 into the
// position guard and rebuilds, with seed 7 into failed estimations (all ten attempts), lost
// inliers, candidates the prior rejects and rebuilds.
const RegressionCase CASES[] = {
    {"translation", 11, 100, 0xe112b26c3169e9e1ull, 0xa7cd221412ab5da1ull},
    {"rotation-scale", 12, 100, 0xfb074021b2e4d2c9ull, 0x6194558406034aecull},
    {"occlusion", 13, 100, 0xbfea1585588c5b8aull, 0x4d57affd70da9c18ull},
    {"leave", 14, 52, 0x49d02946e354a5ebull, 0x63d1678f9ca1e60cull},
    {"leave", 7, 51, 0x84f142a148fbd9beull, 0x292af74cc9671fc7ull},
};

class Fnv1a64 {
 public:
  void add(const void* data, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ull;
    }
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(v));
  return text;
}

// The first ground-truth polygon of a sequence folder, as the toolkit would send it.
trax::Region firstRegion(const std::string& folder) {
  std::ifstream file(folder + "/groundtruth.txt");
  std::string line;
  std::getline(file, line);
  std::replace(line.begin(), line.end(), ',', ' ');
  std::istringstream values(line);
  trax::Region region;
  region.type = TRAX_REGION_POLYGON;
  for (unsigned int i = 0; i < korva::polygonLength; ++i) {
    float v = 0;
    values >> v;
    region.values.push_back(v);
  }
  return region;
}

std::string framePath(const std::string& folder, unsigned int k) {
  char name[16];
  std::snprintf(name, sizeof name, "/%08u.jpg", k);
  return folder + name;
}

class Regression : public testing::TestWithParam<RegressionCase> {};

TEST_P(Regression, OutputMatchesTheRecordedDigests) {
  const RegressionCase& c = GetParam();
  korva::SequenceOptions options;
  options.seed = c.seed;
  options.frames = c.frames;
  ASSERT_TRUE(korva::applyPreset(options, c.preset));
  // Runs at several thread counts may go on at once; each writes its own copy of the sequence.
  const char* threads = std::getenv("KORVA_THREADS");
  const std::string folder = std::string(KORVA_REGRESSION_SEQUENCES) + "/threads" +
                             (threads ? threads : "") + "/" + c.preset + "_" +
                             std::to_string(c.seed);
  std::string error;
  ASSERT_TRUE(korva::writeSequence(folder, options, &error)) << error;

  trax::ClientOptions clientOptions;
  clientOptions.command = {KORVA_BINARY};
  clientOptions.timeoutMs = 300000;
  trax::Client client;
  ASSERT_EQ(client.start(clientOptions), TRAX_OK) << client.error();
  Fnv1a64 answers;
  std::string answerText;
  for (unsigned int k = 1; k <= c.frames; ++k) {
    trax::Region state;
    const int result = k == 1 ? client.initialize(framePath(folder, k), firstRegion(folder), &state)
                              : client.frame(framePath(folder, k), &state);
    ASSERT_EQ(result, TRAX_STATE) << "frame " << k << ": " << client.error();
    const std::uint32_t count = static_cast<std::uint32_t>(state.values.size());
    answers.add(&count, sizeof count);
    answers.add(state.values.data(), state.values.size() * sizeof(float));
    for (float v : state.values) {
      char text[32];
      std::snprintf(text, sizeof text, "%.9g ", v);
      answerText += text;
    }
    answerText += "\n";
  }
  ASSERT_EQ(client.quit(), TRAX_OK) << client.error();
  EXPECT_EQ(client.exitCode(), 0);

  const std::string& errorText = client.errorOutput();
  Fnv1a64 errors;
  errors.add(errorText.data(), errorText.size());
  std::ofstream(folder + ".answers.txt") << answerText;
  std::ofstream(folder + ".stderr.txt") << errorText;

  const std::string row = std::string("{\"") + c.preset + "\", " + std::to_string(c.seed) + ", " +
                          std::to_string(c.frames) + ", " + hex(answers.value()) + ", " +
                          hex(errors.value()) + "},";
  const std::string hint = "\nkorva's output is in " + folder +
                           ".answers.txt and .stderr.txt; if the change is intended, the row of "
                           "CASES becomes\n    " +
                           row;
  EXPECT_EQ(hex(answers.value()), hex(c.answersDigest)) << "the answers changed" << hint;
  EXPECT_EQ(hex(errors.value()), hex(c.errorDigest)) << "the standard error changed" << hint;
}

INSTANTIATE_TEST_SUITE_P(Sequences, Regression, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<RegressionCase>& info) {
                           std::string name = info.param.preset;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + "_" + std::to_string(info.param.seed);
                         });

}  // namespace
