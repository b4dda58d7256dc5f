// The client against real child processes: the stationary test server (the evaluation adapter with
// a tracker that never moves) over every transport, broken and early-ending sessions, and a few
// shell one-liners standing in for other servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "client.h"

namespace {

using trax::Client;
using trax::ClientOptions;
using trax::Region;
using trax::Transport;

// Four corners as x,y pairs from the top left, clockwise: x runs from 10 to 50, y from 20 to 60.
// The tests compare the returned floats with these for exact equality, which holds because whole
// numbers this small survive the trip through decimal text unchanged.
const Region SQUARE{TRAX_REGION_POLYGON, {10, 20, 50, 20, 50, 60, 10, 60}};
// Four points, no rectangle: the adapter answers a four-point polygon as it came.
const Region QUAD{TRAX_REGION_POLYGON, {1, 2, 41, 2, 41, 32, 3, 30}};

// The flag, when given, becomes the server's single command-line argument; null starts it with
// none. With merge set, the tests look for the server's standard error in output(), otherwise in
// errorOutput().
ClientOptions serverOptions(Transport transport, bool merge, const char* flag = nullptr) {
  ClientOptions options;
  options.command = {STATIONARY_SERVER};
  if (flag != nullptr) options.command.push_back(flag);
  options.transport = transport;
  options.mergeStandardError = merge;
  options.timeoutMs = 10000;  // a hang fails one case, not the whole test run
  return options;
}

// Lets one check serve merged and separate rows alike, since the server's log lands in either
// string. The parts are joined by stream, not by time of writing, so the result says nothing about
// order between the two.
std::string everything(const Client& client) { return client.output() + client.errorOutput(); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One way to run the same session. The chatter field adds the --chatter flag, and with it the
// checks for the extra text the server then prints.
struct TransportCase {
  const char* name;
  Transport transport;
  bool merge;
  bool chatter;
};

// The third row is the one where chatter shares standard output with the replies while standard
// error stays apart, so the client has to pick protocol lines out of ordinary text there too.
const TransportCase TRANSPORTS[] = {
    {"pipes, standard error merged into the replies, chatter", Transport::pipes, true, true},
    {"pipes, standard error apart", Transport::pipes, false, false},
    {"pipes, chatter on standard output", Transport::pipes, false, true},
    {"descriptors, standard error merged, chatter", Transport::descriptors, true, true},
    {"socket, chatter", Transport::socket, false, true},
};

TEST(TraxIntegration, StationaryServerAnswersEveryFrameOverEveryTransport) {
  for (const TransportCase& c : TRANSPORTS) {
    SCOPED_TRACE(c.name);
    Client client;
    // A failed ASSERT returns from the whole test, so a transport that cannot start also skips the
    // rows after it; a failed EXPECT lets the session go on.
    ASSERT_EQ(client.start(serverOptions(c.transport, c.merge, c.chatter ? "--chatter" : nullptr)),
              TRAX_OK)
        << client.error();
    EXPECT_EQ(client.server().version, 1);
    EXPECT_EQ(client.server().regionFormats, TRAX_REGION_POLYGON);
    EXPECT_EQ(client.server().imageFormats, TRAX_IMAGE_PATH);
    // Comparing two truth values checks both directions: the socket row must have a port, and
    // every other row must have none.
    EXPECT_EQ(client.port() > 0, c.transport == Transport::socket);
    Region state;
    ASSERT_EQ(client.initialize("/seq/00000001.jpg", SQUARE, &state), TRAX_STATE) << client.error();
    EXPECT_EQ(state.values, SQUARE.values);
    for (const char* path : {"/seq/00000002.jpg", "/seq/00000003.jpg", "/seq/00000004.jpg"}) {
      ASSERT_EQ(client.frame(path, &state), TRAX_STATE) << client.error();
      EXPECT_EQ(state.type, TRAX_REGION_POLYGON);
      EXPECT_EQ(state.values, SQUARE.values);
      // Only with pipes do the replies travel on standard output, so only there must the chatter
      // have been read by the time frame() returns. On the other transports it may arrive later
      // and is checked after quit().
      if (c.chatter && c.transport == Transport::pipes) {
        // Standard output was flushed before the reply, so its text came first.
        EXPECT_TRUE(contains(client.output(), "a line on standard output\nand a fragment"));
      }
    }
    EXPECT_EQ(client.quit(), TRAX_OK) << client.error();
    EXPECT_EQ(client.exitCode(), 0);
    // Taken after quit(), when the server has ended and its last lines can be expected in the
    // captured text.
    const std::string text = everything(client);
    EXPECT_TRUE(contains(text, "@@KORVA launched\n")) << text;
    // The wait result is 2 when the first message is an initialize; the bad-input cases below
    // expect 3 for a frame and -1 for a malformed message.
    EXPECT_TRUE(contains(text, "QORIN -- 2\n")) << text;
    EXPECT_TRUE(contains(text, "path:/seq/00000004.jpg|")) << text;
    if (c.chatter) {
      EXPECT_TRUE(contains(text, "a line on standard output\nand a fragment")) << text;
    }
    // The first and fourth rows get here, the two that have both chatter and merged standard
    // error.
    if (c.chatter && c.merge) {
      EXPECT_TRUE(contains(text, "R1:0.5|SAr:1|")) << text;
    }
  }
}

TEST(TraxIntegration, RectangleArrivesAsItsPolygon) {
  Client client;
  ASSERT_EQ(client.start(serverOptions(Transport::pipes, true)), TRAX_OK) << client.error();
  Region state;
  // Left 10, top 20, width 40, height 30: far corners at 10 + 40 - 1 and 20 + 30 - 1.
  ASSERT_EQ(
      client.initialize("/seq/1.jpg", Region{TRAX_REGION_RECTANGLE, {10, 20, 40, 30}}, &state),
      TRAX_STATE);
  // The corners run top left, top right, bottom right, bottom left. Width and height count pixels,
  // so 40 pixels starting at 10 end at 49, not 50.
  EXPECT_EQ(state.values, (std::vector<float>{10, 20, 49, 20, 49, 49, 10, 49}));
  EXPECT_EQ(client.quit(), TRAX_OK);
}

TEST(TraxIntegration, InitializeAfterTheHandshakeRestartsTheSameProcess) {
  Client client;
  ASSERT_EQ(client.start(serverOptions(Transport::pipes, true, "--chatter")), TRAX_OK);
  Region state;
  ASSERT_EQ(client.initialize("/seq/1.jpg", SQUARE, &state), TRAX_STATE);
  ASSERT_EQ(client.frame("/seq/2.jpg", &state), TRAX_STATE);
  // A different region from the first one, so a server that kept its old state would answer SQUARE
  // and fail the comparisons below.
  ASSERT_EQ(client.initialize("/seq/7.jpg", QUAD, &state), TRAX_STATE) << client.error();
  EXPECT_EQ(state.values, QUAD.values);
  ASSERT_EQ(client.frame("/seq/8.jpg", &state), TRAX_STATE);
  EXPECT_EQ(state.values, QUAD.values);
  EXPECT_EQ(client.quit(), TRAX_OK);
  EXPECT_EQ(client.exitCode(), 0);
  EXPECT_TRUE(contains(client.output(), "path:/seq/7.jpg|")) << client.output();
}

TEST(TraxIntegration, PathsWithEscapesOfAnyLengthArriveWhole) {
  // The space, quotes, backslash and newline all have to survive the quoting of a protocol that is
  // read line by line; a bare newline would cut the message in two. The 5000 letters exceed the
  // 4096 bytes Linux allows for a path, so the test depends on the text being carried, not on a
  // file being opened.
  const std::string path =
      "/tmp/a dir/\"quoted\"/back\\slash/" + std::string(5000, 'x') + "/new\nline.jpg";
  Client client;
  ASSERT_EQ(client.start(serverOptions(Transport::pipes, false)), TRAX_OK);
  Region state;
  ASSERT_EQ(client.initialize("/seq/1.jpg", SQUARE, &state), TRAX_STATE);
  ASSERT_EQ(client.frame(path, &state), TRAX_STATE) << client.error();
  EXPECT_EQ(client.quit(), TRAX_OK);
  // The server logs the path as it decoded it, so the match is against the unescaped text.
  // Standard error is not merged here, hence errorOutput().
  EXPECT_TRUE(contains(client.errorOutput(), "path:" + path + "|"));
}

TEST(TraxIntegration, ForeignLinesAndHugeGarbageAreSkipped) {
  Client client;
  ASSERT_EQ(client.start(serverOptions(Transport::pipes, true)), TRAX_OK);
  // sendRaw() writes the bytes as they stand, without the client's own quoting. The 8 MiB run of
  // 'g' (8 << 20 bytes) is a single line ended by the newline before @@TRAX, which has to begin
  // its own line to be recognised; the message itself ends in \r\n to cover that line ending too.
  ASSERT_EQ(client.sendRaw("hello from a wrapper script\n" + std::string(8 << 20, 'g') +
                           "\n@@TRAX:initialize \"file:///seq/1.jpg\" \"1,2,41,2,41,32,3,30\"\r\n"),
            TRAX_OK)
      << client.error();
  Region state;
  // The request did not go through initialize(), which reads its own reply, so the state has to be
  // fetched separately.
  ASSERT_EQ(client.readState(&state), TRAX_STATE) << client.error();
  EXPECT_EQ(state.values, QUAD.values);
  EXPECT_EQ(client.quit(), TRAX_OK);
  EXPECT_EQ(client.exitCode(), 0);
}

// A quit message counts as a regular end even before initialize. Mere end of input at that same
// point gives status 1, as EndOfInputBeforeInitializeFailsTheHandshake checks.
TEST(TraxIntegration, ClientThatQuitsEarlyEndsTheServerWithStatusZero) {
  for (bool initialized : {false, true}) {
    SCOPED_TRACE(initialized ? "after initialize" : "right after hello");
    Client client;
    ASSERT_EQ(client.start(serverOptions(Transport::socket, true)), TRAX_OK) << client.error();
    Region state;
    if (initialized) {
      ASSERT_EQ(client.initialize("/seq/1.jpg", SQUARE, &state), TRAX_STATE);
    }
    EXPECT_EQ(client.quit(), TRAX_OK) << client.error();
    EXPECT_EQ(client.exitCode(), 0);
  }
}

TEST(TraxIntegration, EndOfInputOrADeadClientEndsTheServerWithStatusZero) {
  for (Transport transport : {Transport::pipes, Transport::socket}) {
    {
      Client client;
      ASSERT_EQ(client.start(serverOptions(transport, true)), TRAX_OK);
      Region state;
      ASSERT_EQ(client.initialize("/seq/1.jpg", SQUARE, &state), TRAX_STATE);
      // Ends only the direction towards the server; the client can still read, which the next
      // steps and the captured output rely on.
      client.closeInput();
      Region none;
      EXPECT_EQ(client.readState(&none), TRAX_ERROR);  // the stream ends without a quit
      ASSERT_TRUE(client.waitExit()) << client.error();
      EXPECT_EQ(client.exitCode(), 0);
      EXPECT_TRUE(contains(client.output(), "trax: end of input")) << client.output();
    }
    {
      // Every channel closes at once, standard error included: nothing the server writes
      // afterwards may kill it with SIGPIPE.
      Client client;
      ASSERT_EQ(client.start(serverOptions(transport, true, "--chatter")), TRAX_OK);
      Region state;
      ASSERT_EQ(client.initialize("/seq/1.jpg", SQUARE, &state), TRAX_STATE);
      ASSERT_EQ(client.frame("/seq/2.jpg", &state), TRAX_STATE);
      client.disconnect();
      ASSERT_TRUE(client.waitExit()) << client.error();
      // A process killed by a signal has no exit status of its own, so the signal is checked as
      // well as the code.
      EXPECT_EQ(client.exitSignal(), 0);
      EXPECT_EQ(client.exitCode(), 0);
    }
  }
}

// A raw request, its closing newline included, and the text the server must log for it.
struct BadInputCase {
  const char* name;
  std::string request;
  const char* message;
  const char* qorin = "QORIN -- -1\n";  // the handshake's wait result
};

// Shared by two tests that expect the same message but different exit codes: 1 when the request
// comes first, 0 once the handshake is done. Each row must therefore be malformed at either stage.
// In the fourth row the stray x after the closing quote counts as a third argument; in the last,
// "1,2" is two numbers and so one point.
const BadInputCase BAD_INPUT[] = {
    {"unterminated quote", "@@TRAX:initialize \"file:///seq/1.jpg\" \"1,2,41,2,41,32\n",
     "trax: protocol error: unterminated quote"},
    {"unknown message name", "@@TRAX:reset \"file:///seq/1.jpg\"\n",
     "trax: protocol error: unknown message name 'reset'"},
    {"region with a value that is not a number",
     "@@TRAX:initialize \"file:///seq/1.jpg\" \"1,2,41,two,41,32\"\n",
     "trax: protocol error: the region holds a value that is not a finite number: 'two'"},
    {"three arguments", "@@TRAX:initialize \"file:///seq/1.jpg\" \"1,2,41,2\"x\n",
     "trax: protocol error: expected 2 argument(s), got 3"},
    {"polygon of fewer than 3 points", "@@TRAX:initialize \"file:///seq/1.jpg\" \"1,2\"\n",
     "trax: protocol error: the region is a polygon of fewer than 3 points"},
};

TEST(TraxIntegration, BadFirstMessageFailsTheHandshakeWithStatusOne) {
  // Copied so that a case can be added for this test alone: a frame is wrong as the first message
  // but valid after initialize, so it cannot stand in the shared table.
  std::vector<BadInputCase> cases(std::begin(BAD_INPUT), std::end(BAD_INPUT));
  cases.push_back({"frame first", "@@TRAX:frame \"file:///seq/1.jpg\"\n",
                   "korva: the first message is a frame, not initialize; exiting with status 1",
                   "QORIN -- 3\n"});
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_EQ(client.start(serverOptions(Transport::pipes, true)), TRAX_OK);
    ASSERT_EQ(client.sendRaw(c.request), TRAX_OK);
    trax::Message message;
    EXPECT_EQ(client.readMessage(&message), TRAX_QUIT) << client.error();  // the protocol closed
    ASSERT_TRUE(client.waitExit()) << client.error();
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_TRUE(contains(client.output(), c.message)) << client.output();
    EXPECT_TRUE(contains(client.output(), c.qorin)) << client.output();
  }
}

TEST(TraxIntegration, BadMessageAfterTheHandshakeEndsWithStatusZero) {
  for (const BadInputCase& c : BAD_INPUT) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_EQ(client.start(serverOptions(Transport::descriptors, false)), TRAX_OK);
    Region state;
    ASSERT_EQ(client.initialize("/seq/1.jpg", SQUARE, &state), TRAX_STATE);
    ASSERT_EQ(client.frame("/seq/2.jpg", &state), TRAX_STATE);
    ASSERT_EQ(client.sendRaw(c.request), TRAX_OK);
    // The server answers a malformed message with an orderly close of the protocol, seen as
    // TRAX_QUIT, unlike the TRAX_ERROR of a stream that just ends.
    EXPECT_EQ(client.readState(&state), TRAX_QUIT) << client.error();
    ASSERT_TRUE(client.waitExit()) << client.error();
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_TRUE(contains(client.errorOutput(), c.message)) << client.errorOutput();
  }
}

TEST(TraxIntegration, EndOfInputBeforeInitializeFailsTheHandshake) {
  Client client;
  ASSERT_EQ(client.start(serverOptions(Transport::pipes, false)), TRAX_OK);
  client.closeInput();
  ASSERT_TRUE(client.waitExit());
  EXPECT_EQ(client.exitCode(), 1);
  EXPECT_TRUE(contains(client.errorOutput(), "trax: end of input")) << client.errorOutput();
}

TEST(TraxIntegration, NonFiniteAnswerIsNeverSent) {
  Client client;
  ASSERT_EQ(client.start(serverOptions(Transport::pipes, true, "--nan")), TRAX_OK);
  Region state;
  ASSERT_EQ(client.initialize("/seq/1.jpg", SQUARE, &state), TRAX_STATE);
  // With --nan, initialize is still answered normally and the first frame yields the bad region.
  // The logged text shows it: nan in place of the first value, then SQUARE's 20 printed with four
  // decimals.
  EXPECT_EQ(client.frame("/seq/2.jpg", &state), TRAX_QUIT);  // quit instead of a nan state
  ASSERT_TRUE(client.waitExit());
  EXPECT_EQ(client.exitCode(), 0);
  EXPECT_TRUE(contains(client.output(),
                       "trax: refusing to send a region that a client would "
                       "reject: 'nan,20.0000,"))
      << client.output();
}

TEST(TraxIntegration, RefusedSocketPortEndsWithStatusOneNamingThePort) {
  const int bound = socket(AF_INET, SOCK_STREAM, 0);  // bound but not listening: refuses
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&address), length), 0);
  // The port was left at zero, so bind() let the kernel choose a free one; this call reads back
  // which.
  getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // The client itself uses pipes and opens no socket; the variable set on the next line is what
  // sends the server to the refusing port.
  ClientOptions options = serverOptions(Transport::pipes, true);
  options.environment = {{"TRAX_SOCKET", port}};
  Client client;
  EXPECT_EQ(client.start(options), TRAX_ERROR);  // no hello: the server never connected
  ASSERT_TRUE(client.waitExit());
  EXPECT_EQ(client.exitCode(), 1);
  EXPECT_TRUE(contains(client.output(), "trax: cannot connect to 127.0.0.1:" + port))
      << client.output();
  EXPECT_TRUE(contains(client.output(), "korva: cannot open the TraX channel")) << client.output();
  // Held open until the server has exited, so that no other process could take the port and accept
  // the connection.
  close(bound);
}

ClientOptions shell(const std::string& script) {
  ClientOptions options;
  options.command = {"sh", "-c", script};
  options.mergeStandardError = true;
  return options;
}

TEST(TraxClient, ReadsTheHelloOfANewerServerAndSetsTheEnvironment) {
  setenv("TRAX_SOCKET", "1", 1);  // inherited channel variables must not reach the child
  // The script reports its environment and directory on standard error, sends a hello, then echoes
  // the one line it reads. ${TRAX_SOCKET-unset} yields "unset" only if the variable is absent; an
  // empty value would print as empty and fail the check.
  ClientOptions options = shell(
      "echo \"FOO=$FOO TRAX_SOCKET=${TRAX_SOCKET-unset} dir=$(pwd)\" >&2; printf '%s\\n' "
      "'@@TRAX:hello \"trax.version=4\" \"trax.region=rectangle;polygon\" \"trax.image=path\" "
      "\"trax.multiobject=true\"'; read line; echo \"got: $line\"");
  options.environment = {{"FOO", "bar"}};
  options.workingDirectory = "/";
  Client client;
  ASSERT_EQ(client.start(options), TRAX_OK) << client.error();
  unsetenv("TRAX_SOCKET");
  EXPECT_EQ(client.server().version, 4);
  EXPECT_EQ(client.server().regionFormats, TRAX_REGION_RECTANGLE | TRAX_REGION_POLYGON);
  // sendFrame() only sends. The script never replies with a state, so frame() would have nothing
  // to read.
  ASSERT_EQ(client.sendFrame("/a.jpg"), TRAX_OK);
  ASSERT_TRUE(client.waitExit());
  EXPECT_EQ(client.exitCode(), 0);
  EXPECT_TRUE(contains(client.output(), "FOO=bar TRAX_SOCKET=unset dir=/\n")) << client.output();
  EXPECT_TRUE(contains(client.output(), "got: @@TRAX:frame \"file:///a.jpg\"\n"))
      << client.output();
}

TEST(TraxClient, CommandsThatCannotRunFailWithTheReason) {
  struct Case {
    std::vector<std::string> command;
    std::string directory;
    const char* reason;
  };
  // The rows fail at successive points: the search in PATH, running the file, changing directory,
  // and the handshake. The last command does run, but exits without writing a hello.
  const Case cases[] = {
      {{"korva-no-such-command"}, "", "cannot find 'korva-no-such-command' in PATH"},
      {{"/dev/null"}, "", "cannot run '/dev/null': Permission denied"},
      {{"true"}, "/no/such/directory", "cannot change to the directory '/no/such/directory'"},
      {{"true"}, "", "no hello from the server: the server closed the protocol stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ClientOptions options;
    options.command = c.command;
    options.workingDirectory = c.directory;
    Client client;
    EXPECT_EQ(client.start(options), TRAX_ERROR);
    EXPECT_TRUE(contains(client.error(), c.reason)) << client.error();
  }
}

TEST(TraxClient, WaitsGiveUpAfterTheTimeoutAndTheChildIsKilled) {
  pid_t pid = 0;
  {
    // exec replaces the shell with sleep, so the pid belongs to the sleeping process itself and
    // killing it leaves no grandchild behind.
    ClientOptions options = shell("exec sleep 60");
    options.timeoutMs = 200;
    Client client;
    EXPECT_EQ(client.start(options), TRAX_ERROR);
    EXPECT_TRUE(contains(client.error(), "timed out after 200 ms")) << client.error();
    // Copied out because the checks after the block need it once the client is gone.
    pid = client.pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(client.waitExit());
    // Signal 0 delivers nothing and only tests whether the process exists. A killed child that
    // nobody has waited for would still exist, so ESRCH after the block shows that it was reaped
    // too.
    EXPECT_EQ(::kill(pid, 0), 0);  // still running while the client lives
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped by the destructor
  EXPECT_EQ(errno, ESRCH);
}

TEST(TraxClient, ChattyChildNeverBlocksOnAFullPipe) {
  // 1 MiB on standard error before the hello: more than any pipe holds.
  Client client;
  // The child writes everything before its hello, so start() must keep draining the output while
  // it waits, or both sides would wait on each other. The echo after tr ends the long line, so
  // that the hello starts on a line of its own in the merged stream.
  ASSERT_EQ(client.start(shell("(head -c 1048576 /dev/zero | tr '\\0' e; echo) >&2; "
                               "echo '@@TRAX:hello \"trax.version=1\"'")),
            TRAX_OK)
      << client.error();
  EXPECT_GE(client.output().size(), size_t{1} << 20);
}

}  // namespace
