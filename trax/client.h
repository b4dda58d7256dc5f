#pragma once

// Client side of the TraX protocol: runs a tracker command as a child process and drives it the
// way the VOT toolkit does. Used by the evaluation tool and the end-to-end tests.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message.h"

namespace trax {

// The channel between the client and its child.
enum class Transport {
  pipes,        // the child's standard input and output
  descriptors,  // two further pipes, their numbers passed to the child in TRAX_IN and TRAX_OUT
  socket,       // the client listens on 127.0.0.1 (ephemeral port), the child gets TRAX_SOCKET
};

struct ClientOptions {
  // The child's argv, run without a shell; command[0] is searched in PATH when it has no '/'.
  std::vector<std::string> command;
  Transport transport = Transport::pipes;
  // The child's standard error goes into the pipe of its standard output (as the VOT toolkit
  // runs trackers), so it shares the protocol stream with the pipes transport.
  bool mergeStandardError = false;
  // Set in the child on top of the caller's environment. TRAX_SOCKET, TRAX_IN and TRAX_OUT are
  // removed from the inherited environment; the transport sets the one it uses.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string workingDirectory;  // the child's; empty keeps the caller's
  int timeoutMs = 30000;         // bound on every wait: connection, hello, state, write, exit
};

// A server's capabilities, from its hello.
struct ServerInfo {
  int version = 0;
  int regionFormats = 0;  // TRAX_REGION_* bits
  int imageFormats = 0;   // TRAX_IMAGE_* bits
  Properties properties;  // every named argument of the hello, as received
};

// Reads the capabilities from a hello of any protocol version: "trax.version" (1 when absent),
// "trax.region" and "trax.image" as format names joined with ';' (unknown names are ignored).
// Returns false with the reason when the message is not a hello or the version is not a positive
// integer.
bool parseHello(ServerInfo* info, std::string* error, const Message& hello);

// One child process speaking TraX. Every call that waits gives up after the timeout; a failed call
// returns TRAX_ERROR (or false) and describes the failure in error(). While waiting, the client
// keeps reading the child's output, so a chatty child never blocks on a full pipe. The child
// never outlives the client: the destructor kills (SIGKILL) and reaps it if it still runs.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the child, connects the transport and reads the server's hello. TRAX_OK, or
  // TRAX_ERROR when the command cannot run, the child does not connect or its first message is
  // not a valid hello; the child is then left as it is for exitCode() and output().
  int start(const ClientOptions& options);

  // Send a request without waiting for the answer: TRAX_OK or TRAX_ERROR. The image goes as
  // "file://" + imagePath; a region with a value that is not finite is refused.
  int sendInitialize(const std::string& imagePath, const Region& region,
                     const Properties& properties = {});
  int sendFrame(const std::string& imagePath, const Properties& properties = {});
  int sendQuit();
  // Sends the bytes as they are (no line end is added): broken or foreign input for tests.
  int sendRaw(std::string_view bytes);

  // Waits for the server's next message. Returns its type, or TRAX_ERROR on a line that does not
  // parse, end of the protocol stream or the timeout.
  int readMessage(Message* message);
  // Waits for a state and reads its region: TRAX_STATE, TRAX_QUIT when the server ended the
  // session, TRAX_ERROR for anything else (another message, a state without a valid region).
  int readState(Region* region, Properties* properties = nullptr);

  // A request and its answer: the result of readState.
  int initialize(const std::string& imagePath, const Region& region, Region* state);
  int frame(const std::string& imagePath, Region* state);
  // Sends quit, closes the stream to the child and waits for it to exit: TRAX_OK when it exited.
  int quit();

  // Closes the client's side of the stream to the child, which then reads end of input; the
  // client goes on reading.
  void closeInput();
  // Closes every channel to the child at once, as a client that died.
  void disconnect();
  // Waits for the child to exit (reading its output meanwhile); true when it has exited.
  bool waitExit();
  // Kills the child (SIGKILL) if it still runs and reaps it.
  void kill();

  bool exited() const { return reaped_; }
  // The child's exit status when it exited normally, -1 while it runs or when a signal ended it.
  int exitCode() const;
  // The signal that ended the child, 0 otherwise.
  int exitSignal() const;
  pid_t pid() const { return pid_; }
  // The listening port of the socket transport, 0 otherwise.
  int port() const { return port_; }
  const ServerInfo& server() const { return server_; }
  // What the child wrote on its standard output (with mergeStandardError, its standard error
  // too), in order, without the protocol messages when they share that stream.
  const std::string& output() const { return output_; }
  // The child's standard error when it is captured apart (empty with mergeStandardError).
  const std::string& errorOutput() const { return errorOutput_; }
  // The reason of the last failure.
  const std::string& error() const { return error_; }
  void setTimeout(int timeoutMs) { timeoutMs_ = timeoutMs; }

 private:
  // The child's ends of the channels while it starts (client.cpp).
  struct ChildEnds;
  struct PumpResult {
    bool readData = false;
    bool writable = false;
  };

  int fail(const std::string& reason);
  // The steps of start: the channels for the transport (with the variables that name them to the
  // child; false with errno on a failed call), the child's report that it could not run (TRAX_OK
  // when it ran), and the socket connection (TRAX_OK at once for the other transports).
  bool openChannels(ChildEnds* child, std::vector<std::string>* environment,
                    const ClientOptions& options);
  int awaitExec(ChildEnds* child, const std::string& program, const ClientOptions& options);
  int awaitConnection();
  // The child's side of the fork: never returns.
  [[noreturn]] static void execChild(const ChildEnds& child, const ClientOptions& options,
                                     const std::string& program, char* const* argv,
                                     char* const* envp);
  int send(const Message& message);
  // Waits up to timeoutMs for the child's streams, reads what arrived into the buffers and closes
  // the streams that ended; accepts the socket connection when it comes.
  PumpResult pump(int timeoutMs, bool wantWrite);
  void readFrom(int* fd, PumpResult* result);
  bool reap(bool block);
  void closeAll();
  int remainingMs(long long deadlineMs) const;
  std::string exitDescription() const;

  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  int timeoutMs_ = 30000;
  int toChild_ = -1;    // requests
  int fromChild_ = -1;  // replies; the same descriptor as toChild_ for the socket
  int stdout_ = -1;     // the child's standard output when the replies come another way
  int stderr_ = -1;     // the child's standard error when it is not merged
  int listen_ = -1;
  int port_ = 0;
  ServerInfo server_;
  std::string output_;
  std::string errorOutput_;
  std::string error_;
  MessageStream protocol_{nullptr};
};

}  // namespace trax
