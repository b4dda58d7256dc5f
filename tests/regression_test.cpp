// Regression guard: korva's exact behaviour on a few generated sequences. The real korva binary
// runs under our TraX client, as the VOT toolkit runs it, and two FNV-1a 64 digests are compared
// with the ones recorded below: one of every answer (the float values of each polygon, byte for
// byte) and one of the whole standard error. Any change of an answer or of a printed character
// fails the test; changes for speed must leave both untouched. To say where a change begins, each
// case also records a short digest (16 bits, four hex digits) of every frame's answer and of every
// chunk of eight lines of standard error: a failure names the first frame whose answer differs
// and the first chunk of lines that differs, with their new text.
//
// Updating the digests is a deliberate act: when a change of behaviour is intended, run this test,
// copy the rows its failures print into CASES, and commit them with a message that says why the
// output changed. Every run leaves korva's answers and standard error beside the sequence
// (<sequence>.answers.txt, <sequence>.stderr.txt) so that two builds' outputs can be compared
// with diff before the digests are replaced. The tests carry the CTest label `golden`.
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
  const char* frameDigests;  // four hex digits per frame's answer
  const char* chunkDigests;  // four hex digits per eight lines of standard error
};

// translation, rotation-scale and occlusion take the ordinary paths (estimation, re-detection,
// corrections, new models). The two leave cases run out of the image: with seed 14 into the
// position guard and rebuilds, with seed 7 into failed estimations (all ten attempts), lost
// inliers, candidates the prior rejects and rebuilds.
const RegressionCase CASES[] = {
    {"translation", 11, 100, 0xe112b26c3169e9e1ull, 0xa7cd221412ab5da1ull,
     "eef26f08da07a7b0aaa9cd5ca5691b349b70a6acbc6ba9c17d7a87147aa6b6d6"
     "7a87d61704d806f30ba72a1b22289f3546c3d6fa9532aab0919f5bd58bbcbb5f"
     "9f017a52752ca5906c4fe8d396e7717dea8d9f791e4064c6b22af770dce3c637"
     "5bddbf0bf3f8ae3c15a847a17b9e7eb38372cb1b0e115ce30539947b8d59cabb"
     "96a7bcb6defbc06a2bd62ebfb447a23ea2aef89f5bae648b9924b3a737a7f4a4"
     "d9e1d1c2e8af2bab706b1ab496f056c4fb85ac5de37e5e0cfe4d94138396c0e9"
     "9a3232a3a52de57e",
     "6c946f7dbf5472df67c45e3c7bc59905230997724b20dc67b9915f554f65820d"
     "0e67dbd8827bd72f18fee8fe85706d51ee08c685ee0bb31835f64ce29d59f761"
     "88537bbd88928576501d45a5558a4115f2869782ce704fa5db591bd4e923139f"
     "d701f014f82cc944f8472ff7"},
    {"rotation-scale", 12, 100, 0xfb074021b2e4d2c9ull, 0x6194558406034aecull,
     "eef2701f11152d28165e9d416aaf92bb81dc85fdbff103c117c1d8edef604957"
     "67aebbbd98fe6802c9f1b124f0bad16921d097bada5ce62e750a164df4d61471"
     "c4065750a2bb7c39d4bd657fb7bee3a798ad6a22420e3b8d5661370dff74321e"
     "78f1e4d2678393e027c66982cff90c11d4c9476a710efe9aaac1ef4f7151b8d9"
     "cba62855dfd218507287409106635c36392e7215f39847b2fffef91709979000"
     "10ebb0a52d69667f091eb0cf14897f1b984dbbfd9e87b8b03891f49813d344ed"
     "d877e82bfcc1c090",
     "6c94d1c9872cca7609512b8a671cc209a2f57535268dda8f6ed2a7a008542884"
     "ee97abc486fb353a3470561b82b8e258336dad666ddd5f7355a9a6798108e12f"
     "278abd8dce1178dc54464bdc0d214c6e28012731ae66aed2f4efaad033145cdd"
     "409a5264d8abb23b20e88ebba3be6cd05406"},
    {"occlusion", 13, 100, 0xbfea1585588c5b8aull, 0x4d57affd70da9c18ull,
     "eef26a5f780f7ef02aa57ab9e811ba6380518b02abc20bbdd1a252a4a9c4a986"
     "d226c91251bd54a4198597b014174ad4871baef1339a1837f13d71070717a79c"
     "a74095808bbc8213d31f407934e5c7e1340be267c4bf70374bf2a6a22fd9e74b"
     "cb3fa3ff4a847014c713c5ad5fe187f8973dc3d08169b7fb7469b1e898dd436b"
     "32d61d14b817f4d23418637998a0765a654b81d6ce6d2e0c37b3d1db21de3b8d"
     "494485a8681bcb8ee441b4069eb9bd008e1147ae32814d715e3c01e9d23cd0d2"
     "7eb36ffcae5e4891",
     "6c945adbd4f67609a964a114d9796f7cd96e91fe26e8dd8bea20b6e96ef298a4"
     "f5553b60862b855f1f159bd8f0f53af925dc60640cfdf3b4b21e691950d883e1"
     "3d8b08a47f18368156a10b55582c552dde35d2ee023c476c06ed97eef273ad6d"
     "ca378b01ba613442e7ba"},
    {"leave", 14, 52, 0x49d02946e354a5ebull, 0x63d1678f9ca1e60cull,
     "eef2f3ad3ff89de3591f79b6ca7e5ae6036df4351575e21156e75b611b8190e2"
     "a42686dc80fee82f43c590b6794e2847f333f6f8b923d1e41e338f5eeb6c38f1"
     "0293a9930fcdb1d0159103452b8fa9acde76a074111851185118511850995099"
     "5099dbf41d3106c9",
     "6c94e710b95ccbf1ead6cfea13b84c624e4179115316d00cd88a2146c18b3042"
     "78063b51904221aef2365cd589a01f4feb9c13ef6e77ea5dc087dd8c67e9fd88"
     "9f11653e0281cbc4"},
    {"leave", 7, 51, 0x84f142a148fbd9beull, 0x292af74cc9671fc7ull,
     "eef2786b8089f674e9e77d70a23b6c1a8e006ed276a6772929bbef7226838ec3"
     "a20b8631645bd7484576bfb0ec2401559af5588c9db27a9a91ed5874bd301669"
     "36b41192a559dfb6218c84b274519e4b01c80b3d50554953b2bff14263147467"
     "746774677467",
     "6c943ab08a83a893543506d0bd9920b8ba86e8f175d5bc1b9c0a7b71852a666f"
     "c9530c0b9629c6fba69b36ba5b74abe2466b7428f8aa291fe859f18e5c4bbcde"
     "b6aace6862a6"},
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

constexpr unsigned int linesPerChunk = 8;

// Four hex digits per piece: the top 16 bits of its FNV-1a 64 digest. They only locate a change;
// the whole digests decide whether there is one.
std::string shortDigests(const std::vector<std::string>& pieces) {
  std::string digits;
  for (const std::string& piece : pieces) {
    Fnv1a64 hash;
    hash.add(piece.data(), piece.size());
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned int>(hash.value() >> 48));
    digits += text;
  }
  return digits;
}

// Index of the first piece whose short digest differs between the two lists (a piece only one
// list has differs); the number of pieces when they agree.
size_t firstDifference(const std::string& recorded, const std::string& now) {
  size_t i = 0;
  while (4 * i < recorded.size() && 4 * i < now.size() &&
         recorded.compare(4 * i, 4, now, 4 * i, 4) == 0) {
    ++i;
  }
  return 4 * i < std::max(recorded.size(), now.size()) ? i : now.size() / 4;
}

// The text split into chunks of linesPerChunk lines (each line with its newline).
std::vector<std::string> lineChunks(const std::string& text) {
  std::vector<std::string> chunks;
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (lines++ % linesPerChunk == 0) chunks.emplace_back();
    chunks.back().append(text, at, end - at);
    at = end;
  }
  return chunks;
}

// A C++ string literal of the digits, split into pieces of 64 for the rows of CASES.
std::string literal(const std::string& digits) {
  std::string text;
  for (size_t at = 0; at < digits.size(); at += 64) {
    text += (at > 0 ? "\n     \"" : "\"") + digits.substr(at, 64) + "\"";
  }
  return digits.empty() ? "\"\"" : text;
}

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
  std::vector<std::string> frameAnswers;     // the bytes each frame adds to the answers' digest
  std::vector<std::string> frameAnswerText;  // each frame's answer as text
  for (unsigned int k = 1; k <= c.frames; ++k) {
    trax::Region state;
    const int result = k == 1 ? client.initialize(framePath(folder, k), firstRegion(folder), &state)
                              : client.frame(framePath(folder, k), &state);
    ASSERT_EQ(result, TRAX_STATE) << "frame " << k << ": " << client.error();
    const std::uint32_t count = static_cast<std::uint32_t>(state.values.size());
    std::string bytes(reinterpret_cast<const char*>(&count), sizeof count);
    bytes.append(reinterpret_cast<const char*>(state.values.data()),
                 state.values.size() * sizeof(float));
    answers.add(bytes.data(), bytes.size());
    frameAnswers.push_back(bytes);
    std::string line;
    for (float v : state.values) {
      char text[32];
      std::snprintf(text, sizeof text, "%.9g ", v);
      line += text;
    }
    frameAnswerText.push_back(line);
    answerText += line + "\n";
  }
  ASSERT_EQ(client.quit(), TRAX_OK) << client.error();
  EXPECT_EQ(client.exitCode(), 0);

  const std::string& errorText = client.errorOutput();
  Fnv1a64 errors;
  errors.add(errorText.data(), errorText.size());
  std::ofstream(folder + ".answers.txt") << answerText;
  std::ofstream(folder + ".stderr.txt") << errorText;

  const std::vector<std::string> chunks = lineChunks(errorText);
  const std::string frameDigests = shortDigests(frameAnswers);
  const std::string chunkDigests = shortDigests(chunks);
  const std::string row = std::string("{\"") + c.preset + "\", " + std::to_string(c.seed) + ", " +
                          std::to_string(c.frames) + ", " + hex(answers.value()) + ", " +
                          hex(errors.value()) + ",\n     " + literal(frameDigests) + ",\n     " +
                          literal(chunkDigests) + "},";
  const std::string hint = "\nkorva's output is in " + folder +
                           ".answers.txt and .stderr.txt; if the change is intended, the row of "
                           "CASES becomes\n    " +
                           row;

  std::string where;
  const size_t frame = firstDifference(c.frameDigests, frameDigests);
  if (frame < frameAnswerText.size()) {
    where = "\nthe first answer that differs is frame " + std::to_string(frame + 1) + "'s, now " +
            frameAnswerText[frame];
  }
  EXPECT_EQ(hex(answers.value()), hex(c.answersDigest)) << "the answers changed" << where << hint;

  where.clear();
  const size_t chunk = firstDifference(c.chunkDigests, chunkDigests);
  if (chunk < chunks.size()) {
    where = "\nthe first difference lies in lines " + std::to_string(chunk * linesPerChunk + 1) +
            " to " + std::to_string((chunk + 1) * linesPerChunk) + ", which now read\n" +
            chunks[chunk];
  } else if (chunk * 4 < std::string(c.chunkDigests).size()) {
    where = "\nit now ends after line " + std::to_string(chunk * linesPerChunk) + " or before";
  }
  EXPECT_EQ(hex(errors.value()), hex(c.errorDigest))
      << "the standard error changed" << where << hint;
}

INSTANTIATE_TEST_SUITE_P(Sequences, Regression, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<RegressionCase>& info) {
                           std::string name = info.param.preset;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + "_" + std::to_string(info.param.seed);
                         });

}  // namespace
