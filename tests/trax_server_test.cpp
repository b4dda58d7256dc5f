/*
 * Drives the C interface of the TraX server from the client's side and compares what it sends,
 * byte for byte, with what the protocol expects. The TraxServer fixture plays a scripted client:
 * serve opens channel_ with the script and sets up handle_, trax_server_wait then takes the
 * requests in order, trax_server_reply answers, and written returns the server's output. Closing
 * an open session sends a quit, so tests that check the end call trax_cleanup before they read the
 * output. Other tests use a real loopback socket, broken environment variables, or no server at
 * all.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_channel.h"
#include "trax.h"

namespace {

// The leading line break puts the message on a fresh line even if the program has printed text
// without a line end before it.
const char HELLO[] =
    "\n@@TRAX:hello \"trax.version=1\" \"trax.region=polygon\" \"trax.image=path\" \n";

// A server on a FileChannel.
class TraxServer : public ::testing::Test {
 protected:
  // Setup takes its transport from these variables, so a value inherited from the shell would send
  // the server to another channel than the test's.
  void SetUp() override {
    for (const char* name : {"TRAX_SOCKET", "TRAX_IN", "TRAX_OUT"}) unsetenv(name);
  }

  // The handle goes first, because cleanup may still write a quit and needs the channel for it.
  // Cleanup sets the handle to null and accepts a null one, so this also works after a test that
  // has already cleaned up or whose setup failed.
  void TearDown() override {
    trax_cleanup(&handle_);
    channel_.reset();
    SetUp();
  }

  // Sets up a server (polygons and paths) whose client sends `script`.
  trax_handle* serve(const std::string& script, trax_logging log = trax_no_log) {
    channel_.open(script);
    trax_metadata* metadata =
        trax_metadata_create(TRAX_REGION_POLYGON, TRAX_IMAGE_PATH, nullptr, nullptr, nullptr);
    handle_ = trax_server_setup(metadata, log);
    // The metadata is needed for setup alone; the handle is used long after this release.
    trax_metadata_release(&metadata);
    return handle_;
  }

  std::string written() const { return channel_.written(); }

  // Tests that call trax_server_setup themselves store the result here, so that TearDown releases
  // it.
  trax_handle* handle_ = nullptr;
  FileChannel channel_;
};

// Flattens a polygon into x, y, x, y for comparison with a plain vector. The start values of -1
// make a point that the getter failed to fill visible.
std::vector<float> points(const trax_region* region) {
  std::vector<float> values;
  for (int i = 0; i < trax_region_get_polygon_count(region); ++i) {
    float x = -1;
    float y = -1;
    trax_region_get_polygon_point(region, i, &x, &y);
    values.push_back(x);
    values.push_back(y);
  }
  return values;
}

// The script is empty, which shows that setup itself sends the hello, before any request is read.
TEST_F(TraxServer, HelloIsThatOfAVersionOneServerOnAFreshLine) {
  ASSERT_NE(serve(""), nullptr);
  EXPECT_EQ(written(), HELLO);
}

TEST_F(TraxServer, HelloNamesEveryFormatBitAndTheTrackerNames) {
  // This test needs its own metadata and no script, so it does not go through serve.
  channel_.openReplies();
  trax_metadata* metadata =
      trax_metadata_create(TRAX_REGION_RECTANGLE | TRAX_REGION_POLYGON | TRAX_REGION_MASK,
                           TRAX_IMAGE_PATH | TRAX_IMAGE_BUFFER, "korva \"k\"", "edges", "edge");
  handle_ = trax_server_setup(metadata, trax_no_log);
  trax_metadata_release(&metadata);
  EXPECT_EQ(metadata, nullptr);
  ASSERT_NE(handle_, nullptr);
  // Formats are listed in a fixed order joined by ';', and the quotes in the tracker name are
  // escaped. The names follow as properties; the plain hello above, set up with null names, leaves
  // them out.
  EXPECT_EQ(written(),
            "\n@@TRAX:hello \"trax.version=1\" \"trax.region=rectangle;polygon;mask\" "
            "\"trax.image=path;buffer\" \"trax.name=korva \\\"k\\\"\" \"trax.description=edges\" "
            "\"trax.family=edge\" \n");
}

TEST_F(TraxServer, RequestsArriveAsAnyClientWritesThem) {
  // The script mixes what clients may send: other output between messages, CRLF line ends, a name
  // in capitals and unquoted arguments. The waits below must follow its order, and the foreign
  // lines must not show up as requests.
  ASSERT_NE(serve("@@KORVA launched\n"
                  "@@TRAX:initialize \"file:///data/seq/00000001.jpg\" "
                  "\"10.0000,20.0000,50.0000,20.0000,50.0000,60.0000,10.0000,60.0000\" \n"
                  "Tracking :)|other output\n"
                  "@@TRAX:frame \"file:///data/a \\\"b\\\" c.jpg\"\r\n"
                  "@@TRAX:INITIALIZE /data/seq/00000005.jpg 10,20,40,30\n"
                  "@@TRAX:frame relative/6.jpg\n"
                  "@@TRAX:quit\n"
                  "@@TRAX:frame \"file:///never/read.jpg\"\n"),
            nullptr);
  trax_image* image = nullptr;
  trax_region* region = nullptr;
  // The caller owns the image and region that a wait returns and releases both. Release also sets
  // the pointer to null, so the null region after the following frame shows that a frame creates
  // none.
  ASSERT_EQ(trax_server_wait(handle_, &image, &region, nullptr), TRAX_INITIALIZE);
  EXPECT_STREQ(trax_image_get_path(image), "/data/seq/00000001.jpg");
  EXPECT_EQ(points(region), (std::vector<float>{10, 20, 50, 20, 50, 60, 10, 60}));
  trax_image_release(&image);
  trax_region_release(&region);
  EXPECT_EQ(region, nullptr);

  ASSERT_EQ(trax_server_wait(handle_, &image, &region, nullptr), TRAX_FRAME);
  EXPECT_STREQ(trax_image_get_path(image), "/data/a \"b\" c.jpg");
  EXPECT_EQ(region, nullptr);
  trax_image_release(&image);

  // A rectangle (left 10, top 20, width 40, height 30) arrives as its polygon with the far
  // corners at 10 + 40 - 1 and 20 + 30 - 1.
  ASSERT_EQ(trax_server_wait(handle_, &image, &region, nullptr), TRAX_INITIALIZE);
  EXPECT_STREQ(trax_image_get_path(image), "/data/seq/00000005.jpg");
  EXPECT_EQ(trax_region_get_type(region), TRAX_REGION_POLYGON);
  EXPECT_EQ(points(region), (std::vector<float>{10, 20, 49, 20, 49, 49, 10, 49}));
  trax_image_release(&image);
  trax_region_release(&region);

  ASSERT_EQ(trax_server_wait(handle_, &image, &region, nullptr), TRAX_FRAME);
  EXPECT_STREQ(trax_image_get_path(image), "relative/6.jpg");
  trax_image_release(&image);

  EXPECT_EQ(trax_server_wait(handle_, &image, &region, nullptr), TRAX_QUIT);
  // The quit has ended the session, so the frame after it in the script is not read and a further
  // wait is an error.
  EXPECT_EQ(trax_server_wait(handle_, &image, &region, nullptr), TRAX_ERROR);
  EXPECT_EQ(image, nullptr);
  // Cleaned up here rather than in TearDown, so that the output checked below includes anything
  // sent on closing.
  trax_cleanup(&handle_);
  EXPECT_EQ(handle_, nullptr);
  EXPECT_EQ(written(), HELLO);  // no quit back to a client that quit
}

TEST_F(TraxServer, PathsOfAnyLengthArriveWhole) {
  const std::string path = "/" + std::string(100000, 'p') + " \"q\" \\ r\ns.jpg";
  ASSERT_NE(serve("@@TRAX:frame \"file://" + std::string(1, '/') + std::string(100000, 'p') +
                  " \\\"q\\\" \\\\ r\\ns.jpg\"\n"),
            nullptr);
  trax_image* image = nullptr;
  ASSERT_EQ(trax_server_wait(handle_, &image, nullptr, nullptr), TRAX_FRAME);
  EXPECT_EQ(trax_image_get_path(image), path);
  trax_image_release(&image);
}

TEST_F(TraxServer, NamedArgumentsOfARequestFillTheProperties) {
  ASSERT_NE(
      serve("@@TRAX:initialize \"file:///a.jpg\" \"0,0,1,0,1,1\" \"tracker.k=v=w\" \"n=1\"\n"),
      nullptr);
  trax_properties* properties = trax_properties_create();
  // An entry from before the call: wait replaces the contents instead of adding to them, so the
  // count below is 2 and not 3.
  trax_properties_set(properties, "stale", "x");
  trax_image* image = nullptr;
  trax_region* region = nullptr;
  ASSERT_EQ(trax_server_wait(handle_, &image, &region, properties), TRAX_INITIALIZE);
  EXPECT_EQ(trax_properties_count(properties), 2);
  EXPECT_STREQ(trax_properties_get(properties, "tracker.k"), "v=w");
  EXPECT_STREQ(trax_properties_get(properties, "n"), "1");
  EXPECT_EQ(trax_properties_get(properties, "stale"), nullptr);
  trax_image_release(&image);
  trax_region_release(&region);
  trax_properties_release(&properties);
}

// One script and the way its session must end. quitSent also decides whether the test appends a
// valid frame to the script.
struct BadRequestCase {
  const char* script;
  const char* message;  // on standard error
  bool quitSent;        // the stream still works, so the session ends with a quit
};

TEST_F(TraxServer, BadRequestsEndTheSessionWithTheReason) {
  // A line end closes a message even inside an open quote, so the first case fails on its own line
  // instead of swallowing the frame that follows. The lone "3" parses as a special region and is
  // refused because an initialize needs a shape to track.
  const BadRequestCase cases[] = {
      {"@@TRAX:initialize \"file:///a.jpg\n", "unterminated quote", true},
      {"@@TRAX:launch \"file:///a.jpg\"\n", "unknown message name 'launch'", true},
      {"@@TRAX:initialize \"file:///a.jpg\" \"1,2,x,4\"\n", "not a finite number: 'x'", true},
      {"@@TRAX:initialize \"file:///a.jpg\" \"nan,2,3,4\"\n", "not a finite number", true},
      {"@@TRAX:initialize \"file:///a.jpg\" \"1,2\"\n", "fewer than 3 points", true},
      {"@@TRAX:initialize \"file:///a.jpg\" \"3\"\n", "not a rectangle or polygon", true},
      {"@@TRAX:initialize \"file:///a.jpg\"\n", "expected 2 argument(s), got 1", true},
      {"@@TRAX:frame\n", "expected 1 argument(s), got 0", true},
      {"@@TRAX:frame \"file://\"\n", "empty image path", true},
      {"@@TRAX:state \"1,2,3,4\"\n", "a client does not send", true},
      {"@@TRAX:hello \"trax.version=1\"\n", "a client does not send", true},
      {"", "end of input", false},
      {"Tracking :)|no line end", "end of input", false},
  };
  for (const BadRequestCase& c : cases) {
    SCOPED_TRACE(c.script);
    // Where the stream still works, a valid frame follows the bad line.
    ASSERT_NE(serve(c.script + std::string(c.quitSent ? "@@TRAX:frame \"file:///b.jpg\"\n" : "")),
              nullptr);
    // Capturing starts after setup, so the text holds what the two waits report.
    testing::internal::CaptureStderr();
    trax_image* image = nullptr;
    trax_region* region = nullptr;
    EXPECT_EQ(trax_server_wait(handle_, &image, &region, nullptr), TRAX_ERROR);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(region, nullptr);
    // The session has ended: the frame after the bad line is never read.
    EXPECT_EQ(trax_server_wait(handle_, &image, &region, nullptr), TRAX_ERROR);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find("trax: "), std::string::npos);
    EXPECT_NE(diagnostics.find(c.message), std::string::npos) << diagnostics;
    // The output is read after cleanup so that a quit sent on closing is included.
    trax_cleanup(&handle_);
    EXPECT_EQ(written(), std::string(HELLO) + (c.quitSent ? "\n@@TRAX:quit \n" : ""));
    // Called by hand to give the next case a new channel and cleared variables. The framework's
    // own call after the loop then finds a null handle.
    TearDown();
  }
}

TEST_F(TraxServer, ReplyIsOneFreshLineWithFourDecimals) {
  ASSERT_NE(serve("@@TRAX:frame \"file:///a.jpg\"\n"), nullptr);
  trax_region* polygon = trax_region_create_polygon(4);
  // Four points as x and y pairs: index i takes entries 2i and 2i + 1, so point 1 is (50.25, 20).
  // The last value, 1/3, must appear as 0.3333.
  const float corners[8] = {10, 20.5f, 50.25f, 20, 50, 60, 10, 1.0f / 3};
  for (int i = 0; i < 4; ++i) {
    trax_region_set_polygon_point(polygon, i, corners[2 * i], corners[2 * i + 1]);
  }
  trax_properties* properties = trax_properties_create();
  trax_properties_set(properties, "score", "0.5");
  // No wait comes before this reply: the server does not insist on a request first.
  EXPECT_EQ(trax_server_reply(handle_, polygon, properties), TRAX_OK);
  EXPECT_EQ(written(), std::string(HELLO) +
                           "\n@@TRAX:state "
                           "\"10.0000,20.5000,50.2500,20.0000,50.0000,60.0000,10.0000,0.3333\" "
                           "\"score=0.5\" \n");
  trax_region_release(&polygon);
  trax_properties_release(&properties);
}

TEST_F(TraxServer, RefusesRegionsAClientWouldReject) {
  ASSERT_NE(serve(""), nullptr);
  // New points start at zero, so the one coordinate set below is all that is wrong with this
  // polygon. The third region is finite but has too few points.
  trax_region* nanPolygon = trax_region_create_polygon(4);
  trax_region_set_polygon_point(nanPolygon, 2, std::nanf(""), 1);
  trax_region* infPolygon = trax_region_create_polygon(3);
  trax_region_set_polygon_point(infPolygon, 0, 1, -HUGE_VALF);
  trax_region* twoPoints = trax_region_create_polygon(2);
  for (trax_region* region : {nanPolygon, infPolygon, twoPoints}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(trax_server_reply(handle_, region, nullptr), TRAX_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("trax: refusing to send"),
              std::string::npos);
  }
  EXPECT_EQ(trax_server_reply(handle_, nullptr, nullptr), TRAX_ERROR);
  // A refused reply leaves no trace in the output, not even the line break that would come before
  // it.
  EXPECT_EQ(written(), HELLO);
  // The session is still open: a valid reply goes out.
  trax_region_set_polygon_point(nanPolygon, 2, 1, 1);
  EXPECT_EQ(trax_server_reply(handle_, nanPolygon, nullptr), TRAX_OK);
  // The loop variable is a copy, so the release clears the copy and not the three named pointers,
  // which must not be used after this.
  for (trax_region* region : {nanPolygon, infPolygon, twoPoints}) trax_region_release(&region);
}

TEST_F(TraxServer, NothingIsSentAfterTheClientQuit) {
  ASSERT_NE(serve("@@TRAX:quit\n"), nullptr);
  // Null is accepted for the image, region and properties when the caller does not want them.
  ASSERT_EQ(trax_server_wait(handle_, nullptr, nullptr, nullptr), TRAX_QUIT);
  trax_region* polygon = trax_region_create_polygon(3);
  // The handle still exists after the quit, but the session is over: the reply fails and writes
  // nothing.
  EXPECT_EQ(trax_server_reply(handle_, polygon, nullptr), TRAX_ERROR);
  trax_region_release(&polygon);
  EXPECT_EQ(written(), HELLO);
}

// Logging callback: data is the vector given in trax_logging. The string is built from the length,
// so the text need not end in a null.
void collect(const char* text, int length, void* data) {
  static_cast<std::vector<std::string>*>(data)->emplace_back(text, static_cast<size_t>(length));
}

TEST_F(TraxServer, LoggerSeesEveryLineBothWays) {
  std::vector<std::string> lines;
  ASSERT_NE(serve("@@TRAX:frame \"file:///a.jpg\"\n", trax_logging{collect, &lines}), nullptr);
  trax_image* image = nullptr;
  ASSERT_EQ(trax_server_wait(handle_, &image, nullptr, nullptr), TRAX_FRAME);
  trax_image_release(&image);
  trax_region* polygon = trax_region_create_polygon(3);
  ASSERT_EQ(trax_server_reply(handle_, polygon, nullptr), TRAX_OK);
  trax_region_release(&polygon);
  // Must run while the vector is alive: cleanup logs the quit through the callback, and TearDown
  // runs after the test's locals are gone.
  trax_cleanup(&handle_);
  // Lines in both directions appear in the order they passed, without the line breaks that
  // surround them in the output.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "@@TRAX:hello \"trax.version=1\" \"trax.region=polygon\" \"trax.image=path\" ",
                "@@TRAX:frame \"file:///a.jpg\"",
                "@@TRAX:state \"0.0000,0.0000,0.0000,0.0000,0.0000,0.0000\" ", "@@TRAX:quit "}));
}

// A TCP socket on 127.0.0.1 bound to an ephemeral port; listening or not.
int loopbackSocket(int* port, bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns an
  // int.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  if (listening) {
    EXPECT_EQ(listen(fd, 1), 0);
  }
  // Reads back the port that the system chose. The caller owns the returned descriptor and closes
  // it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Blocks until the other end closes, as read returns 0 only then. Appending in a loop matters
// because a stream may deliver one write in several pieces.
std::string readUntilClosed(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// A single thread plays both ends, so each side must have written before the other reads: the
// request goes out before the wait.
TEST_F(TraxServer, SocketTransportConnectsToTheClientsPort) {
  int port = 0;
  const int listener = loopbackSocket(&port, true);
  setenv("TRAX_SOCKET", std::to_string(port).c_str(), 1);
  trax_metadata* metadata =
      trax_metadata_create(TRAX_REGION_POLYGON, TRAX_IMAGE_PATH, nullptr, nullptr, nullptr);
  handle_ = trax_server_setup(metadata, trax_no_log);  // the backlog takes the connection
  trax_metadata_release(&metadata);
  ASSERT_NE(handle_, nullptr);
  const int client = accept(listener, nullptr, nullptr);
  ASSERT_GE(client, 0);
  const std::string request = "@@TRAX:frame \"file:///s.jpg\"\n";
  ASSERT_EQ(write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  trax_image* image = nullptr;
  ASSERT_EQ(trax_server_wait(handle_, &image, nullptr, nullptr), TRAX_FRAME);
  EXPECT_STREQ(trax_image_get_path(image), "/s.jpg");
  trax_image_release(&image);
  trax_region* polygon = trax_region_create_polygon(3);
  ASSERT_EQ(trax_server_reply(handle_, polygon, nullptr), TRAX_OK);
  trax_region_release(&polygon);
  // Closes the server's end. Without it readUntilClosed would wait for more data and never return.
  trax_cleanup(&handle_);
  EXPECT_EQ(readUntilClosed(client),
            std::string(HELLO) + "\n@@TRAX:state \"0.0000,0.0000,0.0000,0.0000,0.0000,0.0000\" \n" +
                "\n@@TRAX:quit \n");
  close(client);
  close(listener);
}

TEST_F(TraxServer, RefusedSocketFailsNamingThePort) {
  int port = 0;
  const int bound = loopbackSocket(&port, false);  // bound, so nobody else takes the port
  // The port is bound but nobody listens on it, so the connection is refused at once instead of
  // timing out.
  setenv("TRAX_SOCKET", std::to_string(port).c_str(), 1);
  testing::internal::CaptureStderr();
  handle_ = trax_server_setup(nullptr, trax_no_log);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handle_, nullptr);
  EXPECT_NE(diagnostics.find("trax: cannot connect to 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find("Connection refused"), std::string::npos) << diagnostics;
  // Closed after the checks, as the port must stay taken while setup tries to connect.
  close(bound);
}

// One variable with a value that setup must refuse, and the fragment expected on standard error.
struct EnvironmentCase {
  const char* variable;
  const char* value;
  const char* message;
};

TEST_F(TraxServer, InvalidChannelVariablesFailAtOnce) {
  // Port 65536 is one past the largest, 65535. An empty value is an error and not the same as an
  // unset variable. 987 is a well-formed number and fails later, because no such descriptor is
  // open.
  const EnvironmentCase cases[] = {
      {"TRAX_SOCKET", "abc", "TRAX_SOCKET is not a port number: 'abc'"},
      {"TRAX_SOCKET", "", "TRAX_SOCKET is not a port number: ''"},
      {"TRAX_SOCKET", "0", "TRAX_SOCKET is not a port number"},
      {"TRAX_SOCKET", "65536", "TRAX_SOCKET is not a port number"},
      {"TRAX_IN", "7x", "TRAX_IN is not a descriptor number: '7x'"},
      {"TRAX_OUT", "-1", "TRAX_OUT is not a descriptor number"},
      {"TRAX_IN", "987", "TRAX_IN=987 is not an open descriptor"},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.message);
    setenv(c.variable, c.value, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(trax_server_setup(nullptr, trax_no_log), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    // Unset within the loop so that the next case sees just its own variable.
    unsetenv(c.variable);
  }
}

TEST(TraxObjects, NullHandlesAndOutOfRangeIndicesAreHarmless) {
  trax_handle* none = nullptr;
  EXPECT_EQ(trax_server_wait(none, nullptr, nullptr, nullptr), TRAX_ERROR);
  EXPECT_EQ(trax_server_reply(none, nullptr, nullptr), TRAX_ERROR);
  EXPECT_EQ(trax_cleanup(&none), TRAX_OK);
  EXPECT_EQ(trax_image_get_path(nullptr), nullptr);

  // A negative count gives an empty polygon instead of a null pointer or a failure.
  trax_region* empty = trax_region_create_polygon(-3);
  EXPECT_EQ(trax_region_get_polygon_count(empty), 0);
  trax_region_release(&empty);
  trax_region* triangle = trax_region_create_polygon(3);
  // A triangle has the indices 0 to 2, so 3 is the first one past the end. Both writes must be
  // ignored, which the six zeros below confirm.
  trax_region_set_polygon_point(triangle, 3, 7, 7);
  trax_region_set_polygon_point(triangle, -1, 7, 7);
  // The getter must leave its outputs alone for a bad index, so the 5 set here has to survive.
  float x = 5;
  float y = 5;
  trax_region_get_polygon_point(triangle, 3, &x, &y);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 5);
  EXPECT_EQ(points(triangle), std::vector<float>(6, 0.0f));
  trax_region_release(&triangle);
  // The first release has set the pointer to null, so this one receives null and must do nothing.
  trax_region_release(&triangle);

  trax_properties* properties = trax_properties_create();
  // A key with a space is refused without an error, and setting k twice replaces its value, which
  // leaves a count of 1.
  trax_properties_set(properties, "bad key", "x");
  trax_properties_set(properties, "k", "1");
  trax_properties_set(properties, "k", "2");
  EXPECT_EQ(trax_properties_count(properties), 1);
  EXPECT_STREQ(trax_properties_get(properties, "k"), "2");
  trax_properties_release(&properties);
  EXPECT_EQ(properties, nullptr);
}

}  // namespace
