/*
 * Checks the trax functions that turn text into messages, regions, image paths and server
 * descriptions, and back, working on strings in memory without a server. Table tests keep their
 * cases in an array and run one loop over it, with SCOPED_TRACE putting the failing case into the
 * report. The parse functions return false and fill an error string on bad input, so the rejection
 * tables look for a fragment of that string. The hello tests chain two steps: parseMessage turns
 * the line into a Message, and parseHello reads a ServerInfo from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "client.h"
#include "message.h"

namespace {

using trax::Message;
using trax::Properties;
using trax::Region;

// One line and the message it must parse into. The line is a std::string, not a literal, because
// the key length case is put together at run time.
struct LineCase {
  const char* name;
  std::string line;
  int type;
  std::vector<std::string> arguments;
  Properties properties;
};

// A token becomes a property when the text before its first '=' is a valid key; otherwise the
// whole token stays an argument. So "k=a=b" gives key k with value a=b, while "a-b=c" stays whole
// because of the hyphen in its key. A closing quote ends a token even without a space after it:
// the three quotes before b in the last case read as an empty argument and the start of the next.
const LineCase READ_CASES[] = {
    {"hello of a version 1 server",
     "@@TRAX:hello \"trax.version=1\" \"trax.region=polygon\" \"trax.image=path\" ",
     TRAX_HELLO,
     {},
     {{"trax.version", "1"}, {"trax.region", "polygon"}, {"trax.image", "path"}}},
    {"initialize as the toolkit sends it",
     "@@TRAX:initialize \"file:///data/seq/00000001.jpg\" "
     "\"10.0000,20.0000,50.0000,20.0000,50.0000,60.0000,10.0000,60.0000\"",
     TRAX_INITIALIZE,
     {"file:///data/seq/00000001.jpg",
      "10.0000,20.0000,50.0000,20.0000,50.0000,60.0000,10.0000,60.0000"},
     {}},
    {"name in any case", "@@TRAX:FrAmE \"a.jpg\"", TRAX_FRAME, {"a.jpg"}, {}},
    {"carriage return before the line end", "@@TRAX:frame \"a.jpg\" \r", TRAX_FRAME, {"a.jpg"}, {}},
    {"no arguments, no space", "@@TRAX:quit", TRAX_QUIT, {}, {}},
    {"escaped quote, backslash, newline and other character",
     R"(@@TRAX:frame "a \"b\" c:\\d\ne\x")",
     TRAX_FRAME,
     {"a \"b\" c:\\d\nex"},
     {}},
    {"unquoted tokens", "@@TRAX:frame   /a/b.jpg  key=v", TRAX_FRAME, {"/a/b.jpg"}, {{"key", "v"}}},
    {"escapes in unquoted tokens, a trailing backslash stays",
     R"(@@TRAX:frame a\ b c\)",
     TRAX_FRAME,
     {"a b", "c\\"},
     {}},
    {"named argument with '=' in its value",
     "@@TRAX:quit \"k=a=b\"",
     TRAX_QUIT,
     {},
     {{"k", "a=b"}}},
    {"invalid keys leave the token positional",
     "@@TRAX:frame \"file:///x=y.jpg\" \"a b=c\" \"=v\" \"a-b=c\"",
     TRAX_FRAME,
     {"file:///x=y.jpg", "a b=c", "=v", "a-b=c"},
     {}},
    {"key of 64 characters is named, of 65 positional",
     "@@TRAX:quit \"" + std::string(64, 'k') + "=1\" \"" + std::string(65, 'k') + "=2\"",
     TRAX_QUIT,
     {std::string(65, 'k') + "=2"},
     {{std::string(64, 'k'), "1"}}},
    {"base64 with padding is positional",
     "@@TRAX:frame \"data:image/png;base64,aGk=\"",
     TRAX_FRAME,
     {"data:image/png;base64,aGk="},
     {}},
    {"empty and adjacent quoted arguments", "@@TRAX:frame \"\"\"b\"", TRAX_FRAME, {"", "b"}, {}},
};

TEST(TraxMessage, ReadsArgumentsAsWritten) {
  for (const LineCase& c : READ_CASES) {
    SCOPED_TRACE(c.name);
    Message message;
    std::string error;
    // ASSERT stops the whole test at the first line that fails to parse, since comparing a
    // half-filled message would only add noise. The streamed error shows the parser's own reason.
    ASSERT_TRUE(trax::parseMessage(&message, &error, c.line)) << error;
    EXPECT_EQ(message.type, c.type);
    EXPECT_EQ(message.arguments, c.arguments);
    EXPECT_EQ(message.properties, c.properties);
  }
}

// The region tests below reuse this type, with region text in place of a message line. The reason
// is a fragment that must occur somewhere in the error.
struct BrokenLineCase {
  const char* line;
  const char* reason;
};

TEST(TraxMessage, RejectsBrokenLinesWithTheReason) {
  // In the second case the backslash escapes the last quote, so the argument never closes. A bare
  // prefix counts as a message with an empty name, whereas a missing colon or a leading space
  // means that the prefix itself does not match.
  const BrokenLineCase cases[] = {
      {"@@TRAX:frame \"abc", "unterminated quote"},
      {R"(@@TRAX:frame "abc\")", "unterminated quote"},
      {"@@TRAX:launch \"x\"", "unknown message name 'launch'"},
      {"@@TRAX:", "unknown message name ''"},
      {"@@TRAX:framex", "unknown message name 'framex'"},
      {"@@TRAX frame", "does not start with @@TRAX:"},
      {" @@TRAX:frame \"a\"", "does not start with @@TRAX:"},
  };
  for (const BrokenLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    Message message;
    std::string error;
    EXPECT_FALSE(trax::parseMessage(&message, &error, c.line));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// The trailing space is written even without arguments, so a bare quit ends in a space too. The
// reader must accept that space, as formatted lines are parsed again in the round trip below.
TEST(TraxMessage, WritesQuotedEscapedArgumentsEachFollowedByASpace) {
  EXPECT_EQ(trax::formatMessage(Message{TRAX_QUIT, {}, {}}), "@@TRAX:quit ");
  EXPECT_EQ(trax::formatMessage(Message{TRAX_STATE, {"1.0000,2.0000,3.0000,4.0000"}, {}}),
            "@@TRAX:state \"1.0000,2.0000,3.0000,4.0000\" ");
  EXPECT_EQ(trax::formatMessage(Message{TRAX_HELLO, {}, {{"trax.version", "1"}, {"n", "a\"b"}}}),
            "@@TRAX:hello \"trax.version=1\" \"n=a\\\"b\" ");
  // A line break inside an argument must not reach the output, as it would end the message early.
  // Here the five characters a, backslash, b, line break, c become seven: the backslash doubles
  // and the break turns into a backslash and an n.
  EXPECT_EQ(trax::formatMessage(Message{TRAX_FRAME, {"a\\b\nc"}, {}}),
            "@@TRAX:frame \"a\\\\b\\nc\" ");
}

// Whatever formatMessage escapes, parseMessage must undo. The cases cover quotes, backslashes and
// line breaks in one argument, an argument of 100000 characters, an empty argument, and a property
// with an empty value, which must come back as a property and not as the argument "k=".
TEST(TraxMessage, WrittenLinesReadBackUnchanged) {
  const Message messages[] = {
      {TRAX_INITIALIZE,
       {"file:///tmp/a dir/\"quoted\" \\ back\nslash.jpg", "1,2,3,4"},
       {{"tracker.param", "x=\"y\""}}},
      {TRAX_FRAME, {std::string(100000, 'p')}, {}},
      {TRAX_STATE, {""}, {{"k", ""}}},
  };
  for (const Message& original : messages) {
    Message read;
    std::string error;
    ASSERT_TRUE(trax::parseMessage(&read, &error, trax::formatMessage(original))) << error;
    EXPECT_EQ(read.type, original.type);
    EXPECT_EQ(read.arguments, original.arguments);
    EXPECT_EQ(read.properties, original.properties);
  }
}

struct RegionCase {
  const char* text;
  int type;
  std::vector<float> values;
};

// The count of values selects the type: one is a special code, four a rectangle, and six or eight
// a polygon. Blanks around a number, a plus sign and an exponent are accepted, so "3e1" reads as
// 30.
TEST(TraxRegion, ReadsSpecialRectangleAndPolygon) {
  const RegionCase cases[] = {
      {"0", TRAX_REGION_SPECIAL, {0}},
      {"-1", TRAX_REGION_SPECIAL, {-1}},
      {"10.0000,20.0000,40.5000,30.2500", TRAX_REGION_RECTANGLE, {10, 20, 40.5f, 30.25f}},
      {" 1.5 , +2 ,3e1,-4", TRAX_REGION_RECTANGLE, {1.5f, 2, 30, -4}},
      {"1,2,3,4,5,6", TRAX_REGION_POLYGON, {1, 2, 3, 4, 5, 6}},
      {"0.1,0,0,0,0,0,0,0", TRAX_REGION_POLYGON, {0.1f, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.text);
    Region region;
    std::string error;
    ASSERT_TRUE(trax::parseRegion(&region, &error, c.text)) << error;
    EXPECT_EQ(region.type, c.type);
    EXPECT_EQ(region.values, c.values);  // from_chars rounds "0.1" exactly as 0.1f does
  }
}

TEST(TraxRegion, RejectsRegionsAClientCouldNotMean) {
  // A doubled comma, a trailing comma and empty text all leave an empty field, which is no number.
  // A single value is taken as a special code and so must be an integer. Two values make one
  // point, too few for a polygon, and odd counts such as 3 or 7 cannot be split into x and y
  // pairs.
  const BrokenLineCase cases[] = {
      {"", "not a finite number"},
      {"1,,2,3", "not a finite number"},
      {"1,2,x,4", "not a finite number: 'x'"},
      {"1,2,3,4,", "not a finite number"},
      {"nan,0,1,1", "not a finite number"},
      {"0,0,inf,1", "not a finite number"},
      {"1e39,0,1,1", "not a finite number"},  // beyond float
      {"0x10,0,1,1", "not a finite number"},
      {"1.5", "not an integer"},
      {"1,2", "fewer than 3 points"},
      {"1,2,3", "3 values"},
      {"1,2,3,4,5,6,7", "7 values"},
      {"m10,10,2,2,1", "not a finite number"},  // masks are not offered
  };
  for (const BrokenLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    Region region;
    std::string error;
    EXPECT_FALSE(trax::parseRegion(&region, &error, c.line));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(TraxRegion, WritesFourDecimalsAndIntegerCodes) {
  // Coordinates use fixed notation, so 1e6 is written out in full and 1/3 is cut to 0.3333. A
  // region therefore need not read back bit for bit.
  EXPECT_EQ(trax::formatRegion(Region{TRAX_REGION_POLYGON, {10, 2.5f, -7.25f, 1.0f / 3, 0, 1e6f}}),
            "10.0000,2.5000,-7.2500,0.3333,0.0000,1000000.0000");
  EXPECT_EQ(trax::formatRegion(Region{TRAX_REGION_SPECIAL, {-1}}), "-1");
}

// Each rejected region breaks one rule: a NaN, an infinity, two points or none in a polygon, three
// values in a rectangle, or a fraction as a special code.
TEST(TraxRegion, SendableOnlyWhenFiniteAndCountFitsType) {
  const float nan = std::nanf("");
  EXPECT_TRUE(trax::isSendable(Region{TRAX_REGION_POLYGON, {0, 0, 1, 0, 1, 1}}));
  EXPECT_TRUE(trax::isSendable(Region{TRAX_REGION_RECTANGLE, {0, 0, 1, 1}}));
  EXPECT_TRUE(trax::isSendable(Region{TRAX_REGION_SPECIAL, {2}}));
  EXPECT_FALSE(trax::isSendable(Region{TRAX_REGION_POLYGON, {0, 0, 1, nan, 1, 1}}));
  EXPECT_FALSE(trax::isSendable(Region{TRAX_REGION_POLYGON, {0, 0, HUGE_VALF, 0, 1, 1}}));
  EXPECT_FALSE(trax::isSendable(Region{TRAX_REGION_POLYGON, {0, 0, 1, 1}}));
  EXPECT_FALSE(trax::isSendable(Region{TRAX_REGION_POLYGON, {}}));
  EXPECT_FALSE(trax::isSendable(Region{TRAX_REGION_RECTANGLE, {0, 0, 1}}));
  EXPECT_FALSE(trax::isSendable(Region{TRAX_REGION_SPECIAL, {0.5f}}));
}

TEST(TraxRegion, RectangleBecomesPolygonWithInclusiveFarCorners) {
  // Left 10, top 20, width 40, height 30: the far corners are 10 + 40 - 1 and 20 + 30 - 1.
  const Region polygon = trax::rectangleToPolygon(Region{TRAX_REGION_RECTANGLE, {10, 20, 40, 30}});
  EXPECT_EQ(polygon.type, TRAX_REGION_POLYGON);
  // The corners run from the top left to the top right, bottom right and bottom left, as x and y
  // pairs.
  EXPECT_EQ(polygon.values, (std::vector<float>{10, 20, 49, 20, 49, 49, 10, 49}));
  // A polygon passes through unchanged, so a caller can convert without checking the type first.
  const Region already{TRAX_REGION_POLYGON, {1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(trax::rectangleToPolygon(already).values, already.values);
}

TEST(TraxImage, FileUrlLosesItsSchemeBarePathStays) {
  EXPECT_EQ(trax::imagePathFromArgument("file:///data/seq/1.jpg"), "/data/seq/1.jpg");
  EXPECT_EQ(trax::imagePathFromArgument("/data/seq/1.jpg"), "/data/seq/1.jpg");
  EXPECT_EQ(trax::imagePathFromArgument("seq/1.jpg"), "seq/1.jpg");
  EXPECT_EQ(trax::imagePathFromArgument("file://"), "");
}

// A merged stream as the toolkit reads it: program output, diagnostics without line ends, and
// replies that start on a fresh line.
const char MIXED_STREAM[] =
    "@@KORVA launched\n"
    "\n@@TRAX:hello \"trax.version=1\" \r\n"
    "QORIN -- 2\n"
    "Tracking :)|R1:0.5|\n@@TRAX:state \"1,2,3,4\" \n"
    "not @@TRAX:frame at the start\n"
    "@@TRA\n"
    "@@TRAX:quit";
// What must reach the sink once the three messages are taken out. The line break before a message
// belongs to the other text, hence the empty line after "launched". "@@TRA" begins like the
// message prefix but must still come through whole.
const char MIXED_OTHER[] =
    "@@KORVA launched\n\nQORIN -- 2\nTracking :)|R1:0.5|\nnot @@TRAX:frame at the start\n@@TRA\n";

TEST(TraxMessageStream, SplitsMessagesFromOtherTextInAnyChunking) {
  // Chunks of 1 and 3 bytes cut the prefix and the line ends in different places; the last size
  // passes the whole stream in one call.
  for (size_t chunk : {size_t{1}, size_t{3}, sizeof MIXED_STREAM}) {
    SCOPED_TRACE(chunk);
    std::string other;
    trax::MessageStream stream(&other);
    // The array size counts the terminating null, which is not part of the stream.
    const size_t n = sizeof MIXED_STREAM - 1;
    for (size_t i = 0; i < n; i += chunk) stream.append(MIXED_STREAM + i, std::min(chunk, n - i));
    std::string line;
    ASSERT_TRUE(stream.nextLine(&line));
    // The stream removes just the line feed. The carriage return stays in the line, and
    // parseMessage accepts it as trailing space.
    EXPECT_EQ(line, "@@TRAX:hello \"trax.version=1\" \r");
    ASSERT_TRUE(stream.nextLine(&line));
    EXPECT_EQ(line, "@@TRAX:state \"1,2,3,4\" ");
    EXPECT_FALSE(stream.nextLine(&line));  // the quit line has no line end yet
    // After finish no more text can come, so the unterminated quit line is handed out as complete.
    stream.finish();
    ASSERT_TRUE(stream.nextLine(&line));
    EXPECT_EQ(line, "@@TRAX:quit");
    EXPECT_FALSE(stream.nextLine(&line));
    EXPECT_EQ(other, MIXED_OTHER);
  }
}

TEST(TraxMessageStream, WithoutASinkForeignTextIsDropped) {
  trax::MessageStream stream(nullptr);
  // One mebibyte without a line end. The line break that starts the next append ends it, so the
  // frame begins a line of its own.
  const std::string noise(1 << 20, 'x');
  stream.append(noise.data(), noise.size());
  stream.append("\n@@TRAX:frame \"a\"\n", 19);
  std::string line;
  ASSERT_TRUE(stream.nextLine(&line));
  EXPECT_EQ(line, "@@TRAX:frame \"a\"");
}

// The two format fields are bit masks, combined from the TRAX_REGION and TRAX_IMAGE constants.
struct HelloCase {
  const char* line;
  int version;
  int regionFormats;
  int imageFormats;
};

TEST(TraxHello, ReadsServersOfVersionsOneToFour) {
  // Format lists are split at ';' and matched in any case, and an unknown name such as "newshape"
  // adds no bit. Without trax.version the server counts as version 1, and without trax.image the
  // image mask is 0.
  const HelloCase cases[] = {
      {"@@TRAX:hello \"trax.version=1\" \"trax.region=polygon\" \"trax.image=path\" ", 1,
       TRAX_REGION_POLYGON, TRAX_IMAGE_PATH},
      {"@@TRAX:hello \"trax.version=2\" \"trax.region=rectangle;polygon\" "
       "\"trax.image=path;memory;buffer\" \"trax.name=t\"",
       2, TRAX_REGION_RECTANGLE | TRAX_REGION_POLYGON,
       TRAX_IMAGE_PATH | TRAX_IMAGE_MEMORY | TRAX_IMAGE_BUFFER},
      {"@@TRAX:hello \"trax.version=3\" \"trax.region=rectangle;mask\" \"trax.image=url\" "
       "\"trax.channels=color;depth\"",
       3, TRAX_REGION_RECTANGLE | TRAX_REGION_MASK, TRAX_IMAGE_URL},
      {"@@TRAX:hello \"trax.version=4\" \"trax.region=special;POLYGON;newshape\" "
       "\"trax.image=path\" \"trax.multiobject=true\" \"trax.identifier=x\"",
       4, TRAX_REGION_SPECIAL | TRAX_REGION_POLYGON, TRAX_IMAGE_PATH},
      {"@@TRAX:hello \"trax.region=rectangle\"", 1, TRAX_REGION_RECTANGLE, 0},
  };
  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.line);
    Message hello;
    std::string error;
    ASSERT_TRUE(trax::parseMessage(&hello, &error, c.line)) << error;
    trax::ServerInfo info;
    ASSERT_TRUE(trax::parseHello(&info, &error, hello)) << error;
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.regionFormats, c.regionFormats);
    EXPECT_EQ(info.imageFormats, c.imageFormats);
    // The properties are kept whole, so entries without a field of their own, such as
    // trax.channels, remain available.
    EXPECT_EQ(info.properties, hello.properties);
  }
}

TEST(TraxHello, RejectsOtherMessagesAndBadVersions) {
  // Each line is a well-formed message, so the refusal must come from parseHello. An empty version
  // is an error, unlike an absent one, which reads as 1.
  for (const char* line : {"@@TRAX:state \"1\"", "@@TRAX:hello \"trax.version=x\"",
                           "@@TRAX:hello \"trax.version=0\"", "@@TRAX:hello \"trax.version=\""}) {
    SCOPED_TRACE(line);
    Message message;
    std::string error;
    ASSERT_TRUE(trax::parseMessage(&message, &error, line));
    trax::ServerInfo info;
    EXPECT_FALSE(trax::parseHello(&info, &error, message));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
