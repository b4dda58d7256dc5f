// Bad input end to end: the korva binary under our TraX client meets broken frames, odd regions and
// misbehaving clients. Every case runs one korva process and expects no crash, no hang (each wait
// of the client is bounded), only finite numbers in what korva sends, the message of the case on
// standard error and the exit status of trax/README.md (0 after the handshake, 1 when the
// handshake fails). The frames are rendered by tools/synthetic.h into a temporary folder of the
// case.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "client.h"
#include "synthetic.h"

namespace {

using trax::Client;
using trax::Region;

// A bound on every wait, far above what any case needs even in the sanitizer build: a case that
// hangs fails instead of holding up the run.
constexpr int waitBoundMs = 240000;

// A temporary folder of the test, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korva-badinput-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default synthetic sequence (640 x 480, the card moving 1.5 pixels a frame): frame k as a
// lossless PNG (k counts from 1, as the VOT file names do) and the target's polygon there.
class Scene {
 public:
  explicit Scene(const TempFolder& folder) : folder_(folder) {}

  cv::Mat image(unsigned int k) const {
    cv::Mat frame;
    double polygon[korva::polygonLength];
    korva::renderFrame(frame, polygon, options_, k - 1);
    return frame;
  }
  Region truth(unsigned int k) const {
    double polygon[korva::polygonLength];
    korva::groundTruth(polygon, options_, k - 1);
    return Region{TRAX_REGION_POLYGON, std::vector<float>(polygon, polygon + korva::polygonLength)};
  }
  // Writes frame k as <k>.png once and returns its path.
  std::string frame(unsigned int k) const {
    const std::string path = folder_.file(std::to_string(k) + ".png");
    if (!std::filesystem::exists(path)) cv::imwrite(path, image(k));
    return path;
  }
  // Writes `image` under `name` and returns the path.
  std::string write(const std::string& name, const cv::Mat& image,
                    const std::vector<int>& parameters = {}) const {
    const std::string path = folder_.file(name);
    EXPECT_TRUE(cv::imwrite(path, image, parameters)) << path;
    return path;
  }
  std::string path(const std::string& name) const { return folder_.file(name); }
  std::string writeText(const std::string& name, const std::string& bytes) const {
    const std::string path = folder_.file(name);
    writeBytes(path, bytes);
    return path;
  }

 private:
  const TempFolder& folder_;
  korva::SequenceOptions options_;
};

// One request or action of a scripted session and what korva must do in answer.
struct Step {
  enum Act { initialize, frame, raw, closeInput, disconnect } act;
  std::string text;  // the image path of initialize and frame, the bytes of raw
  Region region;     // of initialize
  enum Expect { nothing, state, serverQuits, streamEnds } expect;
};

Step initializeStep(const std::string& path, const Region& region) {
  return {Step::initialize, path, region, Step::state};
}
Step frameStep(const std::string& path) { return {Step::frame, path, {}, Step::state}; }
Step rawStep(const std::string& bytes, Step::Expect expect) {
  return {Step::raw, bytes, {}, expect};
}

// A request line as a client would write it, with the region as given text (it may be broken).
std::string initializeLine(const std::string& path, const std::string& region) {
  return "@@TRAX:initialize \"file://" + path + "\" \"" + region + "\"\n";
}
std::string frameLine(const std::string& path) { return "@@TRAX:frame \"file://" + path + "\"\n"; }

struct Outcome {
  std::vector<std::vector<float>> answers;  // one per answered step, in order
  int exitCode = -1;
  int exitSignal = 0;
  std::string errorText;
};

// Runs korva (or `command`, a wrapper of it) through the steps; after the last one it sends quit
// unless the session is over, and waits for the exit.
Outcome runKorva(const std::vector<Step>& steps,
                 const std::vector<std::string>& command = {KORVA_BINARY}) {
  Outcome outcome;
  trax::ClientOptions options;
  options.command = command;
  options.timeoutMs = waitBoundMs;
  Client client;
  EXPECT_EQ(client.start(options), TRAX_OK) << client.error();
  bool over = false;
  bool stuck = false;  // an answer did not come: korva is killed rather than waited for again
  for (size_t i = 0; i < steps.size() && !over; ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    int sent = TRAX_OK;
    switch (step.act) {
      case Step::initialize:
        sent = client.sendInitialize(step.text, step.region);
        break;
      case Step::frame:
        sent = client.sendFrame(step.text);
        break;
      case Step::raw:
        sent = client.sendRaw(step.text);
        break;
      case Step::closeInput:
        client.closeInput();
        break;
      case Step::disconnect:
        client.disconnect();
        over = true;
        break;
    }
    EXPECT_EQ(sent, TRAX_OK) << client.error();
    Region answer;
    switch (step.expect) {
      case Step::nothing:
        break;
      case Step::state: {
        const int result = client.readState(&answer);
        EXPECT_EQ(result, TRAX_STATE) << client.error();
        if (result == TRAX_STATE) {
          outcome.answers.push_back(answer.values);
        } else {
          over = stuck = true;
        }
        break;
      }
      case Step::serverQuits:
        EXPECT_EQ(client.readState(&answer), TRAX_QUIT) << client.error();
        over = true;
        break;
      case Step::streamEnds:
        EXPECT_EQ(client.readState(&answer), TRAX_ERROR);
        over = true;
        break;
    }
  }
  if (stuck) {
    client.kill();
  } else if (steps.empty() || steps.back().act != Step::disconnect) {
    client.quit();
  }
  EXPECT_TRUE(client.waitExit()) << client.error();
  outcome.exitCode = client.exitCode();
  outcome.exitSignal = client.exitSignal();
  outcome.errorText = client.errorOutput();
  return outcome;
}

size_t answeredSteps(const std::vector<Step>& steps) {
  size_t n = 0;
  for (const Step& step : steps) n += step.expect == Step::state ? 1 : 0;
  return n;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What holds in every case: a normal exit with the expected status and only finite answers.
void expectCleanEnd(const Outcome& outcome, int status) {
  EXPECT_EQ(outcome.exitSignal, 0);
  EXPECT_EQ(outcome.exitCode, status);
  for (size_t i = 0; i < outcome.answers.size(); ++i) {
    for (float v : outcome.answers[i]) EXPECT_TRUE(std::isfinite(v)) << "answer " << i;
  }
}

// The tail of standard error, enough to see what went wrong.
std::string tail(const std::string& text) {
  return text.size() <= 3000 ? text : "..." + text.substr(text.size() - 3000);
}

// ---------------------------------------------------------------------------------------------
// Frames. Every case initialises on frame 1, answers frame 2, then gets the bad frame (made from
// frame 3) and frame 4.

enum class FrameOutcome {
  repeatsLast,  // unreadable: the answer repeats the previous one, tracking goes on
  asColour,     // read as 8-bit colour: answered exactly as the 8-bit colour PNG of its pixels
  partlyRead,   // the decoder fills what is missing: tracked, with a warning naming the path
  rebuilds,     // another size: the tracker is rebuilt on it, the answer repeats the previous one
};

struct FrameCase {
  const char* name;
  std::string (*make)(const Scene& scene);  // writes the bad frame, returns its path
  FrameOutcome outcome;
  const char* message;  // on standard error, after the path in quotes
};

cv::Mat to16Bit(const cv::Mat& image) {
  cv::Mat wide;
  image.convertTo(wide, CV_16UC3, 257);  // v * 257 has v as its high byte
  return wide;
}

const FrameCase FRAME_CASES[] = {
    {"missing_file", [](const Scene& s) { return s.frame(3) + ".missing.png"; },
     FrameOutcome::repeatsLast, "(No such file or directory)"},
    {"empty_file", [](const Scene& s) { return s.writeText("empty.jpg", ""); },
     FrameOutcome::repeatsLast, "(empty or not an image)"},
    {"text_file_named_jpg",
     [](const Scene& s) { return s.writeText("notes.jpg", "this is not an image\n"); },
     FrameOutcome::repeatsLast, "(empty or not an image)"},
    // A FIFO without a writer would block the decoder for ever; /dev/stdin is the protocol's own
    // pipe, whose requests the decoder would swallow.
    {"fifo",
     [](const Scene& s) {
       const std::string path = s.path("frame.fifo");
       EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
       return path;
     },
     FrameOutcome::repeatsLast, "(not a regular file)"},
    {"standard_input", [](const Scene&) { return std::string("/dev/stdin"); },
     FrameOutcome::repeatsLast, "(not a regular file)"},
    {"folder", [](const Scene& s) { return s.path(""); }, FrameOutcome::repeatsLast,
     "(not a regular file)"},
    {"jpeg_cut_in_its_header",
     [](const Scene& s) {
       const std::string whole = readBytes(s.write("whole.jpg", s.image(3)));
       return s.writeText("header.jpg", whole.substr(0, 100));
     },
     FrameOutcome::repeatsLast, "(empty or not an image)"},
    {"jpeg_cut_in_its_data",
     [](const Scene& s) {
       const std::string whole = readBytes(s.write("whole.jpg", s.image(3)));
       return s.writeText("truncated.jpg", whole.substr(0, whole.size() / 2));
     },
     FrameOutcome::partlyRead, "is a truncated JPEG"},
    {"one_pixel",
     [](const Scene& s) { return s.write("pixel.png", s.image(3)(cv::Rect(5, 5, 1, 1))); },
     FrameOutcome::repeatsLast, "is smaller than 2 x 2 pixels"},
    {"grayscale_png",
     [](const Scene& s) {
       cv::Mat grey;
       cv::cvtColor(s.image(3), grey, cv::COLOR_BGR2GRAY);
       return s.write("grey.png", grey);
     },
     FrameOutcome::asColour, nullptr},
    {"sixteen_bit_png", [](const Scene& s) { return s.write("wide.png", to16Bit(s.image(3))); },
     FrameOutcome::asColour, nullptr},
    {"png_with_alpha",
     [](const Scene& s) {
       cv::Mat withAlpha;
       cv::cvtColor(s.image(3), withAlpha, cv::COLOR_BGR2BGRA);
       for (int y = 0; y < withAlpha.rows; ++y) {
         for (int x = 0; x < withAlpha.cols; ++x) withAlpha.at<cv::Vec4b>(y, x)[3] = x % 256;
       }
       return s.write("alpha.png", withAlpha);
     },
     FrameOutcome::asColour, nullptr},
    {"smaller_frame",
     [](const Scene& s) {
       cv::Mat half;
       cv::resize(s.image(3), half, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
       return s.write("half.png", half);
     },
     FrameOutcome::rebuilds, "is 320 x 240 pixels, the tracker's frames are 640 x 480"},
};

// The colour reference of the asColour cases: the grey, 16-bit and alpha frames are the colour
// frame seen through imread's conversion to 8-bit BGR, so the tracker sees the same pixels.
cv::Mat asRead(const FrameCase& c, const Scene& scene) {
  cv::Mat colour = scene.image(3);
  if (std::string(c.name) == "grayscale_png") {
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  }
  return colour;
}

class BadFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(BadFrame, IsAnsweredAndTrackingGoesOn) {
  const FrameCase& c = GetParam();
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const Scene scene(folder);
  const std::string bad = c.make(scene);
  const Outcome outcome =
      runKorva({initializeStep(scene.frame(1), scene.truth(1)), frameStep(scene.frame(2)),
                frameStep(bad), frameStep(scene.frame(4))});
  expectCleanEnd(outcome, 0);
  ASSERT_EQ(outcome.answers.size(), 4u) << tail(outcome.errorText);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(outcome.answers[i].size(), 8u);
  if (c.message != nullptr) {
    EXPECT_TRUE(contains(outcome.errorText, "'" + bad + "' " + c.message) ||
                contains(outcome.errorText, "'" + bad + "': " + c.message))
        << tail(outcome.errorText);
  }
  switch (c.outcome) {
    case FrameOutcome::repeatsLast:
      EXPECT_EQ(outcome.answers[2], outcome.answers[1]);
      // The bad frame never reached the tracker: frames 2 and 4 were its steps 1 and 2.
      EXPECT_TRUE(contains(outcome.errorText, "_frame_2\n"));
      EXPECT_FALSE(contains(outcome.errorText, "_frame_3\n"));
      break;
    case FrameOutcome::asColour: {
      const std::string colour = scene.write("colour.png", asRead(c, scene));
      const Outcome reference =
          runKorva({initializeStep(scene.frame(1), scene.truth(1)), frameStep(scene.frame(2)),
                    frameStep(colour), frameStep(scene.frame(4))});
      EXPECT_EQ(outcome.answers, reference.answers);
      break;
    }
    case FrameOutcome::partlyRead:
      EXPECT_TRUE(contains(outcome.errorText, "_frame_3\n"));
      break;
    case FrameOutcome::rebuilds:
      // Rebuilt on the smaller frame, then again on frame 4, each time on the last answer.
      EXPECT_EQ(outcome.answers[2], outcome.answers[1]);
      EXPECT_EQ(outcome.answers[3], outcome.answers[1]);
      EXPECT_TRUE(contains(outcome.errorText, "frame '" + scene.frame(4) +
                                                  "' is 640 x 480 pixels, the tracker's frames "
                                                  "are 320 x 240"));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, BadFrame, testing::ValuesIn(FRAME_CASES),
                         [](const testing::TestParamInfo<FrameCase>& info) {
                           return std::string(info.param.name);
                         });

// Whether this build runs under AddressSanitizer, whose shadow memory no data-size limit admits.
constexpr bool underAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Large frames in a 640 x 480 sequence, with korva's data size limited to 1 GB: a frame of
// 4000 x 3000 pixels, which tracking could not fit in that, is refused as an unreadable one (no
// allocation failure ends korva); one of 1280 x 960 is tracked, the tracker rebuilt on it once.
TEST(BadFrameHuge, BeyondTheMemoryLimitIsRefusedWithinItRebuilds) {
  if (underAddressSanitizer) GTEST_SKIP() << "a data-size limit leaves no room for the sanitizer";
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const Scene scene(folder);
  cv::Mat large;
  cv::resize(scene.image(3), large, cv::Size(4000, 3000), 0, 0, cv::INTER_LINEAR);
  const std::string huge = scene.write("huge.jpg", large, {cv::IMWRITE_JPEG_QUALITY, 90});
  cv::resize(scene.image(4), large, cv::Size(1280, 960), 0, 0, cv::INTER_LINEAR);
  const std::string bigger = scene.write("bigger.jpg", large, {cv::IMWRITE_JPEG_QUALITY, 90});
  large.release();
  const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -d 1048576 && exec \"$0\"",
                                            KORVA_BINARY};
  const Outcome outcome = runKorva({initializeStep(scene.frame(1), scene.truth(1)),
                                    frameStep(scene.frame(2)), frameStep(huge), frameStep(bigger)},
                                   limited);
  expectCleanEnd(outcome, 0);
  ASSERT_EQ(outcome.answers.size(), 4u) << tail(outcome.errorText);
  EXPECT_EQ(outcome.answers[2], outcome.answers[1]);
  EXPECT_EQ(outcome.answers[3], outcome.answers[1]);
  EXPECT_TRUE(contains(outcome.errorText,
                       "cannot track frame '" + huge + "': its 4000 x 3000 pixels need about"))
      << tail(outcome.errorText);
  EXPECT_TRUE(contains(outcome.errorText, "frame '" + bigger +
                                              "' is 1280 x 960 pixels, the tracker's frames are "
                                              "640 x 480"))
      << tail(outcome.errorText);
  EXPECT_TRUE(contains(outcome.errorText, "Gradient image size=[1280 x 960]"));
}

// ---------------------------------------------------------------------------------------------
// Regions. Every case initialises on frame 1 with the region as written, then sends frames 2 to 5.

struct RegionCase {
  const char* name;
  const char* region;   // the initialize argument as sent
  const char* initial;  // the answer to the initialize (to float rounding), when it differs from
                        // the region's values
  int status;           // 1: the handshake fails and nothing is answered
  const char* message;  // on standard error
};

const RegionCase REGION_CASES[] = {
    {"zero_area", "300,200,300,200,300,200,300,200", nullptr, 0, "is degenerate"},
    {"zero_width", "300,200,300,200,300,290,300,290", nullptr, 0, "is degenerate"},
    {"entirely_outside", "1000,900,1100,900,1100,990,1000,990", nullptr, 0,
     "Starting with 0 edgels."},
    {"partly_outside", "580,420,700,420,700,510,580,510", nullptr, 0,
     "Creating edge quality field"},
    {"not_a_number", "nan,195,380,195,380,285,260,285", nullptr, 1, "not a finite number: 'nan'"},
    {"infinite", "260,195,inf,195,380,285,260,285", nullptr, 1, "not a finite number: 'inf'"},
    {"beyond_float", "260,195,1e39,195,380,285,260,285", nullptr, 1, "not a finite number: '1e39'"},
    {"far_negative", "-1000100,-1000090,-1000000,-1000090,-1000000,-1000000,-1000100,-1000000",
     nullptr, 0, "Starting with 0 edgels."},
    {"huge", "1e30,1e30,2e30,1e30,2e30,2e30,1e30,2e30", nullptr, 0, "larger than the frame"},
    {"huge_around_the_image", "-1e15,-1e15,1e15,-1e15,1e15,1e15,-1e15,1e15", nullptr, 0,
     "larger than the frame"},
    {"thin_and_long", "300,200,1e12,200,1e12,201,300,201", nullptr, 0, "larger than the frame"},
    {"largest_floats", "-3e38,-3e38,3e38,-3e38,3e38,3e38,-3e38,3e38", nullptr, 0,
     "larger than the frame"},
    {"rectangle", "260,195,121,91", "260,195,380,195,380,285,260,285", 0, nullptr},
    {"rectangle_beyond_float", "3e38,3e38,3e38,3e38", nullptr, 1,
     "the rectangle's far corner is not a finite number"},
    // Other polygons are answered with the corners of their minimum-area rectangle. The
    // triangle's is the one on its hypotenuse (0.8, 0.6) x 150, 72 high (120 * 90 / 150).
    {"triangle", "260,195,380,195,380,285", "260,195,303.2,137.4,423.2,227.4,380,285", 0, nullptr},
    {"ten_point_polygon",
     "300,195,340,195,370,210,380,240,370,270,340,285,300,285,270,270,260,240,270,210",
     "260,195,380,195,380,285,260,285", 0, nullptr},
    // A rectangle drawn with six points, beyond where float squares overflow.
    {"six_points_at_1e19", "1e19,1e19,2e19,1e19,3e19,1e19,3e19,2e19,2e19,2e19,1e19,2e19",
     "1e19,1e19,3e19,1e19,3e19,2e19,1e19,2e19", 0, "larger than the frame"},
    {"six_points_at_the_float_limit", "-3e38,-3e38,0,-3e38,3e38,-3e38,3e38,3e38,0,3e38,-3e38,3e38",
     "-3e38,-3e38,3e38,-3e38,3e38,3e38,-3e38,3e38", 0, "larger than the frame"},
    {"clockwise", "260,195,260,285,380,285,380,195", nullptr, 0,
     "SWITCHING FROM CLOCKWISE TO CCW BBOX"},
};

std::vector<float> valuesOf(const char* text) {
  Region region;
  std::string error;
  EXPECT_TRUE(trax::parseRegion(&region, &error, text)) << error;
  return region.values;
}

class OddRegion : public testing::TestWithParam<RegionCase> {};

TEST_P(OddRegion, IsAnsweredWithFiniteBoxes) {
  const RegionCase& c = GetParam();
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const Scene scene(folder);
  std::vector<Step> steps{rawStep(initializeLine(scene.frame(1), c.region),
                                  c.status == 0 ? Step::state : Step::serverQuits)};
  for (unsigned int k = 2; k <= 5; ++k) steps.push_back(frameStep(scene.frame(k)));
  const Outcome outcome = runKorva(steps);
  expectCleanEnd(outcome, c.status);
  if (c.message != nullptr) {
    EXPECT_TRUE(contains(outcome.errorText, c.message)) << tail(outcome.errorText);
  }
  if (c.status != 0) {
    EXPECT_TRUE(outcome.answers.empty());
    return;
  }
  ASSERT_EQ(outcome.answers.size(), 5u) << tail(outcome.errorText);
  if (c.initial == nullptr) {
    EXPECT_EQ(outcome.answers[0], valuesOf(c.region));
  } else {
    const std::vector<float> initial = valuesOf(c.initial);
    ASSERT_EQ(outcome.answers[0].size(), initial.size());
    for (size_t i = 0; i < initial.size(); ++i) {
      EXPECT_NEAR(outcome.answers[0][i], initial[i], 1e-4 * std::max(1.0f, std::fabs(initial[i])))
          << "value " << i;
    }
  }
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(outcome.answers[i].size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Regions, OddRegion, testing::ValuesIn(REGION_CASES),
                         [](const testing::TestParamInfo<RegionCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Protocol.

class Protocol : public testing::Test {
 protected:
  Protocol() : scene_(folder_) {}

  Step start() const { return initializeStep(scene_.frame(1), scene_.truth(1)); }
  Step frame(unsigned int k) const { return frameStep(scene_.frame(k)); }

  TempFolder folder_;
  Scene scene_;
};

// A client that dies takes korva's standard error with it, so only the exit is seen: status 0 and
// no signal, between two requests (korva reads end of input) and while korva works on a frame
// (its answer cannot be written).
TEST_F(Protocol, ClientThatDiesMidSequenceEndsKorvaWithStatusZero) {
  const Step death{Step::disconnect, "", {}, Step::nothing};
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "between requests" : "before its answer");
    const Outcome outcome = runKorva(
        {start(), frame(2),
         rawStep(frameLine(scene_.frame(3)), waiting ? Step::state : Step::nothing), death});
    expectCleanEnd(outcome, 0);
    EXPECT_EQ(outcome.answers.size(), waiting ? 3u : 2u);
  }
}

TEST_F(Protocol, ForeignLinesAreSkippedAndBrokenRequestsEndTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ends;            // the session ends at this line
    const char* message;  // on standard error when it ends
  };
  const char binaryBytes[] = "\x01\x02\xff\xfe\x00 \x7f@@TRAX\n";
  const std::string binary(binaryBytes, sizeof binaryBytes - 1);
  const Case CASES[] = {
      {"text", "hello from a wrapper\nanother line\n", false, nullptr},
      {"binary", binary, false, nullptr},
      {"a megabyte of text on one line", std::string(1 << 20, 'g') + "\n", false, nullptr},
      {"the prefix alone", "@@TRAX:\n", true, "unknown message name ''"},
      {"unknown message", "@@TRAX:reset \"x\"\n", true, "unknown message name 'reset'"},
      {"a megabyte of arguments", "@@TRAX:frame " + std::string(1 << 20, 'a') + " b\n", true,
       "expected 1 argument(s), got 2"},
      {"unterminated quote", "@@TRAX:frame \"file://" + scene_.frame(3) + "\n", true,
       "unterminated quote"},
      {"a path holding a NUL byte", "@@TRAX:frame \"file://" + scene_.frame(3) + '\0' + "x\"\n",
       true, "the image path holds a NUL byte"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    for (bool beforeInitialize : {true, false}) {
      SCOPED_TRACE(beforeInitialize ? "before initialize" : "after the first frame");
      std::vector<Step> steps;
      if (!beforeInitialize) steps = {start(), frame(2)};
      steps.push_back(rawStep(c.bytes, c.ends ? Step::serverQuits : Step::nothing));
      if (!c.ends) {
        steps.push_back(beforeInitialize ? start() : frame(3));
        steps.push_back(frame(4));
      }
      const Outcome outcome = runKorva(steps);
      expectCleanEnd(outcome, c.ends && beforeInitialize ? 1 : 0);
      EXPECT_EQ(outcome.answers.size(), answeredSteps(steps));
      if (c.message != nullptr) {
        EXPECT_TRUE(contains(outcome.errorText, c.message)) << tail(outcome.errorText);
      }
    }
  }
}

// A frame path of a megabyte is read whole and answered as any unreadable frame; the message
// names the path by its head, its tail and its length, not whole.
TEST_F(Protocol, PathOfAMegabyteIsAnUnreadableFrame) {
  const std::string path = folder_.path() + "/" + std::string(1 << 20, 'p') + ".png";
  const Outcome outcome = runKorva({start(), frame(2), frameStep(path), frame(3)});
  expectCleanEnd(outcome, 0);
  ASSERT_EQ(outcome.answers.size(), 4u);
  EXPECT_EQ(outcome.answers[2], outcome.answers[1]);
  const std::string shortened = "'" + path.substr(0, 80) + "..." + path.substr(path.size() - 80) +
                                "' (" + std::to_string(path.size()) + " bytes)";
  EXPECT_TRUE(contains(outcome.errorText, "cannot read frame " + shortened))
      << tail(outcome.errorText);
  EXPECT_LT(outcome.errorText.size(), 100000u);
}

// Standard output without a reader from the start: the start-up line cannot be written, which
// fails the handshake (status 1) instead of killing korva with SIGPIPE.
TEST(ProtocolStart, StandardOutputWithoutAReaderFailsTheHandshake) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    execl(KORVA_BINARY, KORVA_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[0]);
  close(output[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// quit (and end of input) at every point of the exchange ends korva at once with the documented
// status: 0, except end of input before initialize, which fails the handshake.
TEST_F(Protocol, QuitOrEndOfInputAtEveryPointEndsKorva) {
  const Step quit = rawStep("@@TRAX:quit\n", Step::streamEnds);
  const Step endOfInput{Step::closeInput, "", {}, Step::streamEnds};
  const std::string missing = folder_.file("missing.png");
  cv::Mat small;
  cv::resize(scene_.image(3), small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
  const std::string smaller = scene_.write("small.png", small);
  struct Point {
    const char* name;
    std::vector<Step> before;
  };
  const std::vector<Point> POINTS = {
      {"before initialize", {}},
      {"after initialize", {start()}},
      {"after frames", {start(), frame(2), frame(3)}},
      {"after an unreadable frame", {start(), frame(2), frameStep(missing)}},
      {"after a rebuild on another size", {start(), frame(2), frameStep(smaller)}},
      {"after a re-initialisation",
       {start(), frame(2), initializeStep(scene_.frame(3), scene_.truth(3))}},
  };
  for (const Point& point : POINTS) {
    SCOPED_TRACE(point.name);
    for (const Step& end : {quit, endOfInput}) {
      SCOPED_TRACE(end.act == Step::raw ? "quit" : "end of input");
      std::vector<Step> steps = point.before;
      steps.push_back(end);
      const Outcome outcome = runKorva(steps);
      const bool handshakeFails = point.before.empty() && end.act == Step::closeInput;
      expectCleanEnd(outcome, handshakeFails ? 1 : 0);
      EXPECT_EQ(outcome.answers.size(), point.before.size());
      if (end.act == Step::closeInput) {
        EXPECT_TRUE(contains(outcome.errorText, "trax: end of input")) << tail(outcome.errorText);
      }
    }
  }
  // A request and quit in one write: the request is answered first.
  const Outcome outcome = runKorva(
      {start(), rawStep(frameLine(scene_.frame(2)) + "@@TRAX:quit\n", Step::state), endOfInput});
  expectCleanEnd(outcome, 0);
  EXPECT_EQ(outcome.answers.size(), 2u);
}

// An initialize that does not parse ends the session after the handshake (status 0); one that
// parses but gives a box the tracker cannot use restarts it, and korva answers on.
TEST_F(Protocol, InitializeWithABadRegionInTheMiddleOfASequence) {
  struct Case {
    const char* name;
    const char* region;
    bool ends;
    const char* message;
  };
  const Case CASES[] = {
      {"not a number", "nan,195,380,195,380,285,260,285", true, "not a finite number: 'nan'"},
      {"two values", "260,195", true, "a polygon of fewer than 3 points"},
      {"five values", "1,2,3,4,5", true, "neither a rectangle nor a polygon"},
      {"a special region", "0", true, "not a rectangle or polygon"},
      {"empty", "", true, "not a finite number: ''"},
      {"zero area", "300,200,300,200,300,200,300,200", false, "is degenerate"},
      {"huge", "1e30,1e30,2e30,1e30,2e30,2e30,1e30,2e30", false, "larger than the frame"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runKorva({start(), frame(2),
                                      rawStep(initializeLine(scene_.frame(3), c.region),
                                              c.ends ? Step::serverQuits : Step::state),
                                      frame(4), frame(5)});
    expectCleanEnd(outcome, 0);
    EXPECT_EQ(outcome.answers.size(), c.ends ? 2u : 5u);
    EXPECT_TRUE(contains(outcome.errorText, c.message)) << tail(outcome.errorText);
  }
}

}  // namespace
