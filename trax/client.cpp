/*
 * Starts a server program as a child process and exchanges TraX messages with it over its standard
 * streams, two extra pipes or a loopback TCP connection. start() must come first: it opens the
 * channels, forks, learns whether the program could be run and reads the hello. After that,
 * initialize() and frame() each send one request and read one reply, and quit() ends the session.
 * Waits for data go through pump(), which polls the open streams and sorts what arrives. A
 * descriptor of -1 marks a closed stream. Connecting, sending, receiving and waiting for the exit
 * each get a fresh timeoutMs_.
 */
#include "client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "io.h"

extern char** environ;

namespace trax {

namespace {

// The most that one read takes from a stream, and the size of the stack buffer in readFrom().
constexpr size_t readChunk = 65536;
constexpr int exitPollMs = 10;  // waitpid has no descriptor to poll, so exit is checked this often
constexpr int connectPollMs = 50;  // the same while the child has not connected yet

// What the child reports through the status pipe when it cannot start.
enum ChildStage { changingDirectory = 1, executing = 2 };

// One row of a name-to-bit table. Names must be in lower case, because formatBits() lowers the
// received text before comparing.
struct FormatName {
  const char* name;
  int bit;
};

const FormatName REGION_FORMATS[] = {{"special", TRAX_REGION_SPECIAL},
                                     {"rectangle", TRAX_REGION_RECTANGLE},
                                     {"polygon", TRAX_REGION_POLYGON},
                                     {"mask", TRAX_REGION_MASK}};
const FormatName IMAGE_FORMATS[] = {{"path", TRAX_IMAGE_PATH},
                                    {"url", TRAX_IMAGE_URL},
                                    {"memory", TRAX_IMAGE_MEMORY},
                                    {"buffer", TRAX_IMAGE_BUFFER}};

// Milliseconds on the steady clock, so a change of the system time neither shortens nor stretches
// a deadline. Only differences between two values mean anything.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Changes only A to Z, whatever the locale; other bytes pass through untouched.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The bits of the format names in `value` (joined with ';'); unknown names add nothing.
template <size_t N>
int formatBits(std::string_view value, const FormatName (&names)[N]) {
  // "path;memory" takes two rounds and gives TRAX_IMAGE_PATH | TRAX_IMAGE_MEMORY. An empty value,
  // or the empty piece after a trailing ';', matches no name and adds nothing.
  int bits = 0;
  while (true) {
    size_t separator = value.find(';');
    std::string name = lowerCase(value.substr(0, separator));
    for (const FormatName& format : names) {
      if (name == format.name) bits |= format.bit;
    }
    if (separator == std::string_view::npos) return bits;
    value.remove_prefix(separator + 1);
  }
}

// The executable that execve should run for argv[0]: as given when it contains '/', else the
// first match in PATH; empty when there is none.
std::string findProgram(const std::string& name) {
  // A relative name with a slash is resolved by execve after the child has changed directory, so
  // it is relative to the options' workingDirectory when one is set.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t separator = directories.find(':');
    std::string directory(directories.substr(0, separator));
    // An empty PATH entry stands for the current directory: with ":/bin" the first candidate is
    // "./name", not "/name".
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    struct stat info;
    // Directories can carry the execute bit too, so the candidate must also be a regular file.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (separator == std::string_view::npos) return "";
    directories.remove_prefix(separator + 1);
  }
}

// The caller's environment without the TraX channel variables and the names the options set,
// followed by the options' variables.
std::vector<std::string> childEnvironment(const ClientOptions& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    // Inherited channel variables would point the child at a channel that is not this client's;
    // openChannels() adds the right one for the chosen transport later.
    bool replaced = name == "TRAX_SOCKET" || name == "TRAX_IN" || name == "TRAX_OUT";
    for (const auto& variable : options.environment) replaced = replaced || name == variable.first;
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  return environment;
}

// Closes the descriptor once and marks it closed. Resetting it to -1 matters because the system
// reuses numbers: a second close could hit an unrelated descriptor.
void closeDescriptor(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Adds O_NONBLOCK to the flags already set; a negative descriptor is skipped.
void setNonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads errno, so it has to run before any cleanup call that could overwrite it.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Null-terminated pointers to the strings, for execve; valid while the strings are.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Fills info from the hello. A message of another type leaves info untouched; otherwise info is
// first reset to version 1 and no formats, which then stand for properties that are absent.
// Unknown keys are kept in the properties and otherwise ignored.
bool parseHello(ServerInfo* info, std::string* error, const Message& hello) {
  if (hello.type != TRAX_HELLO) {
    *error = "the first message of the server is not hello";
    return false;
  }
  *info = ServerInfo{1, 0, 0, hello.properties};
  for (const auto& [key, value] : hello.properties) {
    if (key == "trax.version") {
      char* end = nullptr;
      long version = std::strtol(value.c_str(), &end, 10);
      // The whole value must be a number: "2x" stops at 'x' and is refused. A number too large for
      // long comes back as the largest long and fails the upper limit.
      if (value.empty() || *end != '\0' || version < 1 || version > 1000000) {
        *error = "the hello names an invalid protocol version: '" + value + "'";
        return false;
      }
      info->version = static_cast<int>(version);
    } else if (key == "trax.region") {
      info->regionFormats = formatBits(value, REGION_FORMATS);
    } else if (key == "trax.image") {
      info->imageFormats = formatBits(value, IMAGE_FORMATS);
    }
  }
  return true;
}

// kill() also collects the child's exit status, so no zombie process stays behind.
Client::~Client() {
  kill();
  closeAll();
}

// Stores the reason and returns TRAX_ERROR, so that a caller can report and return in one
// statement.
int Client::fail(const std::string& reason) {
  error_ = reason;
  return TRAX_ERROR;
}

// Clamped at 0 because poll() takes a negative timeout as "wait forever".
int Client::remainingMs(long long deadlineMs) const {
  return static_cast<int>(std::max(0LL, deadlineMs - nowMs()));
}

// The descriptors the child keeps: its standard streams, the TRAX_IN/TRAX_OUT pipes and the
// status pipe through which it reports a failure to start. The parent closes them after the fork.
struct Client::ChildEnds {
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int requests = -1;
  int replies = -1;
  int status[2] = {-1, -1};

  void closeAll() {
    for (int* fd : {&stdinFd, &stdoutFd, &stderrFd, &requests, &replies, &status[0], &status[1]}) {
      closeDescriptor(fd);
    }
  }
};

// A failure to open the channels or to fork leaves pid_ at -1, so start() may be called again.
// After a successful fork it may not, even when a later step fails. If the connection or the hello
// fails, the child is not stopped here; that is left to kill() or the destructor.
int Client::start(const ClientOptions& options) {
  if (pid_ != -1) return fail("this client has already started a child");
  if (options.command.empty()) return fail("no command to run");
  timeoutMs_ = options.timeoutMs;
  // Text between the messages belongs to output() only when the messages come on standard
  // output; on a channel of their own it is just the blank lines before each reply.
  protocol_ = MessageStream(options.transport == Transport::pipes ? &output_ : nullptr);
  const std::string program = findProgram(options.command[0]);
  if (program.empty()) return fail("cannot find '" + options.command[0] + "' in PATH");
  std::vector<std::string> environment = childEnvironment(options);

  ChildEnds child;
  if (!openChannels(&child, &environment, options)) {
    // The message is built before the descriptors are closed, since closing may change errno.
    fail(systemError("cannot set up the channels to the child"));
    child.closeAll();
    closeAll();
    return TRAX_ERROR;
  }
  // Both arrays are built before the fork, because allocating memory in the child is not
  // async-signal-safe. They point into options.command and environment, which must stay unchanged
  // until execve.
  const std::vector<char*> argv = pointersTo(options.command);
  const std::vector<char*> envp = pointersTo(environment);
  pid_ = fork();
  // execChild() does not return: it ends in execve or _exit.
  if (pid_ == 0) execChild(child, options, program, argv.data(), envp.data());
  if (pid_ < 0) {
    fail(systemError("cannot fork"));
    child.closeAll();
    closeAll();
    return TRAX_ERROR;
  }
  if (awaitExec(&child, program, options) == TRAX_ERROR) return TRAX_ERROR;
  // Only the parent's ends become non-blocking; the child's pipe ends are separate open files and
  // keep blocking. With the socket transport toChild_ and fromChild_ are still -1 here, and
  // accept4 sets the flag later.
  for (int fd : {toChild_, fromChild_, stdout_, stderr_}) setNonBlocking(fd);
  if (awaitConnection() == TRAX_ERROR) return TRAX_ERROR;

  Message hello;
  if (readMessage(&hello) == TRAX_ERROR) return fail("no hello from the server: " + error_);
  std::string reason;
  if (!parseHello(&server_, &reason, hello)) return fail(reason);
  return TRAX_OK;
}

// Creates the parent's and the child's ends for the chosen transport and adds the variables that
// name the channel. Everything is opened close-on-exec, so the program inherits only what
// execChild() passes on. On false, some descriptors may be open already; the caller closes them.
bool Client::openChannels(ChildEnds* child, std::vector<std::string>* environment,
                          const ClientOptions& options) {
  int ends[2];
  auto makePipe = [&](int* parentEnd, int* childEnd, bool parentWrites) {
    if (pipe2(ends, O_CLOEXEC) < 0) return false;
    *parentEnd = parentWrites ? ends[1] : ends[0];
    *childEnd = parentWrites ? ends[0] : ends[1];
    return true;
  };
  bool ready = makePipe(&stdout_, &child->stdoutFd, false);
  if (ready && !options.mergeStandardError) ready = makePipe(&stderr_, &child->stderrFd, false);
  if (ready && options.transport == Transport::pipes) {
    ready = makePipe(&toChild_, &child->stdinFd, true);
    // Here the child's standard output carries the messages, so its read end moves to fromChild_
    // and readFrom() feeds it to the parser.
    std::swap(fromChild_, stdout_);
  } else if (ready) {
    // With a separate channel the child reads an empty standard input instead of sharing the
    // caller's.
    child->stdinFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ready = child->stdinFd >= 0;
  }
  if (ready && options.transport == Transport::descriptors) {
    ready = makePipe(&toChild_, &child->requests, true) &&
            makePipe(&fromChild_, &child->replies, false);
    // The numbers remain valid in the child, since fork copies the descriptor table without
    // renumbering.
    environment->push_back("TRAX_IN=" + std::to_string(child->requests));
    environment->push_back("TRAX_OUT=" + std::to_string(child->replies));
  }
  if (ready && options.transport == Transport::socket) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;  // an ephemeral port, so parallel tests never collide
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system choose; getsockname then writes the chosen port back into
    // address.
    ready = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(listen_, 1) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    environment->push_back("TRAX_SOCKET=" + std::to_string(port_));
  }
  // Both ends close on exec. A successful execve therefore closes the child's write end without a
  // byte written, which awaitExec() sees as end of file.
  return ready && pipe2(child->status, O_CLOEXEC) == 0;
}

// Connects the child's ends, changes directory and runs the program; a failure is reported
// through the status pipe as its stage and errno. Only async-signal-safe calls from the fork to
// execve.
void Client::execChild(const ChildEnds& child, const ClientOptions& options,
                       const std::string& program, char* const* argv, char* const* envp) {
  // Ignored signals and the signal mask survive execve, so both are reset lest the program inherit
  // the caller's settings.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Copies made by dup2 do not carry close-on-exec: the standard streams survive execve while the
  // original descriptors close.
  dup2(child.stdinFd, STDIN_FILENO);
  dup2(child.stdoutFd, STDOUT_FILENO);
  dup2(options.mergeStandardError ? child.stdoutFd : child.stderrFd, STDERR_FILENO);
  // The program finds these two by the numbers in TRAX_IN and TRAX_OUT, so they must stay open
  // under the same numbers.
  if (child.requests >= 0) fcntl(child.requests, F_SETFD, 0);
  if (child.replies >= 0) fcntl(child.replies, F_SETFD, 0);
  int report[2] = {changingDirectory, 0};
  if (options.workingDirectory.empty() || chdir(options.workingDirectory.c_str()) == 0) {
    report[0] = executing;
    execve(program.c_str(), argv, envp);
  }
  report[1] = errno;
  ssize_t ignored = write(child.status[1], report, sizeof report);
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be written twice.
  _exit(127);
}

// Waits until the child has either started the program or reported why not. No bytes mean success;
// a report holds the stage and the errno.
int Client::awaitExec(ChildEnds* child, const std::string& program, const ClientOptions& options) {
  // The parent's own write end has to go first, or the read below would never see end of file.
  closeDescriptor(&child->status[1]);
  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = read(child->status[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  // The parent must also drop its copies of the child's ends; while they are open, the streams
  // from the child would not end when it exits.
  child->closeAll();
  if (got <= 0) return TRAX_OK;
  reap(true);
  closeAll();
  // The child's errno is put in place for systemError(), after the calls that could change it.
  errno = report[1];
  if (report[0] == changingDirectory) {
    return fail(systemError("cannot change to the directory '" + options.workingDirectory + "'"));
  }
  return fail(systemError("cannot run '" + program + "'"));
}

// Returns at once for the pipe transports, where listen_ is -1. Otherwise it runs until pump()
// accepts a connection and closes listen_.
int Client::awaitConnection() {
  const long long deadline = nowMs() + timeoutMs_;
  while (listen_ >= 0) {
    // The exit is checked before the pump, so a child that connected and then ended at once still
    // gets its connection accepted by one last pump without waiting.
    const bool ended = reap(false);
    pump(ended ? 0 : std::min(remainingMs(deadline), connectPollMs), false);
    if (listen_ < 0) break;
    if (ended) {
      return fail("the child ended before connecting to port " + std::to_string(port_) + " (" +
                  exitDescription() + ")");
    }
    if (remainingMs(deadline) == 0) {
      return fail("timed out after " + std::to_string(timeoutMs_) +
                  " ms waiting for the child to connect to port " + std::to_string(port_));
    }
  }
  return TRAX_OK;
}

// Waits up to timeoutMs for activity, then does at most one read per ready stream. With no stream
// open, poll simply sleeps for that time. A timeout or an interrupted poll gives an empty result,
// and callers check their own deadlines.
Client::PumpResult Client::pump(int timeoutMs, bool wantWrite) {
  PumpResult result;
  pollfd fds[5];
  int* owners[5];
  int n = 0;
  auto watch = [&](int* fd, short events) {
    if (*fd < 0) return;
    fds[n] = pollfd{*fd, events, 0};
    owners[n++] = fd;
  };
  // A socket is a single descriptor for both directions, so it gets one poll entry that asks for
  // both events.
  const bool shared = toChild_ >= 0 && toChild_ == fromChild_;
  watch(&fromChild_, static_cast<short>(POLLIN | (wantWrite && shared ? POLLOUT : 0)));
  watch(&stdout_, POLLIN);
  watch(&stderr_, POLLIN);
  watch(&listen_, POLLIN);
  if (wantWrite && !shared) watch(&toChild_, POLLOUT);
  if (poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return result;
  for (int i = 0; i < n; ++i) {
    const short events = fds[i].revents;
    if (events == 0) continue;
    int* fd = owners[i];
    if (fd == &listen_) {
      int connection = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) continue;
      const int on = 1;
      // Sends small messages right away instead of holding them back to be merged with later data.
      setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      toChild_ = fromChild_ = connection;
      closeDescriptor(&listen_);
    } else if (fd == &toChild_) {
      // Set for an error event as well; the next write in sendRaw() then reports the cause.
      result.writable = true;
    } else {
      if ((events & POLLOUT) != 0) result.writable = true;
      if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) readFrom(fd, &result);
    }
  }
  return result;
}

// Takes fd by address, because the member it points to tells where the bytes belong and has to
// become -1 at the end of the stream.
void Client::readFrom(int* fd, PumpResult* result) {
  char buffer[readChunk];
  ssize_t n = read(*fd, buffer, sizeof buffer);
  if (n > 0) {
    result->readData = true;
    if (fd == &fromChild_) {
      protocol_.append(buffer, static_cast<size_t>(n));
    } else if (fd == &stderr_) {
      errorOutput_.append(buffer, static_cast<size_t>(n));
    } else {
      output_.append(buffer, static_cast<size_t>(n));
    }
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // End of the stream, or a read error (a reset connection): either way nothing more comes.
  if (fd == &fromChild_) {
    protocol_.finish();
    // Must happen before the close: on a socket both members hold the same number, and toChild_
    // would keep a stale one.
    if (toChild_ == fromChild_) toChild_ = -1;
  }
  closeDescriptor(fd);
}

// Writes everything or fails; part of the bytes may have gone out by then. While the channel is
// full, pump() keeps reading, so a child blocked on its own output can go on and take the input.
int Client::sendRaw(std::string_view bytes) {
  const long long deadline = nowMs() + timeoutMs_;
  while (!bytes.empty()) {
    if (toChild_ < 0) return fail("the stream to the server is closed");
    ssize_t written = writeNoSignal(toChild_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(systemError("cannot write to the server"));
    }
    if (remainingMs(deadline) == 0) {
      return fail("timed out after " + std::to_string(timeoutMs_) + " ms writing to the server");
    }
    pump(remainingMs(deadline), true);
  }
  return TRAX_OK;
}

int Client::send(const Message& message) { return sendRaw(formatMessage(message) + "\n"); }

int Client::sendInitialize(const std::string& imagePath, const Region& region,
                           const Properties& properties) {
  // Checked before anything is sent, so the session is still usable after a refusal.
  if (!isSendable(region)) {
    return fail("refusing to send a region with a non-finite value or a wrong value count");
  }
  return send(Message{TRAX_INITIALIZE, {"file://" + imagePath, formatRegion(region)}, properties});
}

int Client::sendFrame(const std::string& imagePath, const Properties& properties) {
  return send(Message{TRAX_FRAME, {"file://" + imagePath}, properties});
}

int Client::sendQuit() { return send(Message{TRAX_QUIT, {}, {}}); }

// Returns the message type or TRAX_ERROR. Buffered lines are tried before the closed stream and
// the deadline, so messages that arrived before the server ended are still delivered.
int Client::readMessage(Message* message) {
  const long long deadline = nowMs() + timeoutMs_;
  std::string line;
  while (!protocol_.nextLine(&line)) {
    if (fromChild_ < 0) return fail("the server closed the protocol stream");
    if (remainingMs(deadline) == 0) {
      return fail("timed out after " + std::to_string(timeoutMs_) +
                  " ms waiting for a message from the server");
    }
    pump(remainingMs(deadline), false);
  }
  std::string reason;
  if (!parseMessage(message, &reason, line)) {
    return fail("broken message from the server (" + reason + "): " + line);
  }
  return message->type;
}

// Returns TRAX_STATE, TRAX_QUIT or TRAX_ERROR. A quit from the server also sets the error text,
// but keeps its own code so that callers can tell it apart. properties may be null and is written
// only on success.
int Client::readState(Region* region, Properties* properties) {
  Message message;
  const int type = readMessage(&message);
  if (type == TRAX_ERROR) return TRAX_ERROR;
  if (type == TRAX_QUIT) {
    fail("the server ended the session");
    return TRAX_QUIT;
  }
  if (type != TRAX_STATE || message.arguments.size() != 1) {
    return fail("expected a state with one region, got: " + formatMessage(message));
  }
  std::string reason;
  if (!parseRegion(region, &reason, message.arguments[0])) {
    return fail("the server sent an invalid region: " + reason);
  }
  if (properties != nullptr) *properties = std::move(message.properties);
  return TRAX_STATE;
}

int Client::initialize(const std::string& imagePath, const Region& region, Region* state) {
  if (sendInitialize(imagePath, region) != TRAX_OK) return TRAX_ERROR;
  return readState(state);
}

int Client::frame(const std::string& imagePath, Region* state) {
  if (sendFrame(imagePath) != TRAX_OK) return TRAX_ERROR;
  return readState(state);
}

int Client::quit() {
  sendQuit();  // the server may be gone already; waiting for its exit is what counts
  closeInput();
  return waitExit() ? TRAX_OK : TRAX_ERROR;
}

void Client::closeInput() {
  if (toChild_ < 0) return;
  if (toChild_ == fromChild_) {
    // Closing the socket would cut off replies still to come; shutting down the write side gives
    // the server its end of input and leaves fromChild_ readable.
    shutdown(toChild_, SHUT_WR);
  } else {
    close(toChild_);
  }
  toChild_ = -1;
}

void Client::disconnect() { closeAll(); }

// Collects the exit status at most once and returns whether that has happened. After that the
// system may give the process id to another process, so it is not waited for again.
bool Client::reap(bool block) {
  if (reaped_ || pid_ <= 0) return reaped_;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    status_ = status;
    reaped_ = true;
  }
  return reaped_;
}

bool Client::waitExit() {
  if (pid_ <= 0) {
    fail("no child has been started");
    return false;
  }
  const long long deadline = nowMs() + timeoutMs_;
  while (!reap(false)) {
    if (remainingMs(deadline) == 0) {
      fail("timed out after " + std::to_string(timeoutMs_) + " ms waiting for the child to exit");
      return false;
    }
    // Pumping in steps of at most 10 ms also empties the pipes, so a child with much left to write
    // can finish and exit.
    pump(std::min(remainingMs(deadline), exitPollMs), false);
  }
  // What the child wrote just before it ended is still in the pipes.
  while (pump(0, false).readData && remainingMs(deadline) > 0) {
  }
  return true;
}

void Client::kill() {
  // A collected process id may belong to another process by now and must not be signalled.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

void Client::closeAll() {
  // On a socket both members share one descriptor, which the loop below closes once through
  // fromChild_.
  if (toChild_ != fromChild_) closeDescriptor(&toChild_);
  toChild_ = -1;
  for (int* fd : {&fromChild_, &stdout_, &stderr_, &listen_}) closeDescriptor(fd);
}

// -1 covers a child that is still running, was not started or was ended by a signal; exitSignal()
// tells the last case apart.
int Client::exitCode() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int Client::exitSignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::string Client::exitDescription() const {
  if (!reaped_) return "still running";
  if (WIFSIGNALED(status_)) return "ended by signal " + std::to_string(WTERMSIG(status_));
  return "exit status " + std::to_string(WEXITSTATUS(status_));
}

}  // namespace trax
