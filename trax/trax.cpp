/*
 * Runs the tracker's side of one TraX session over a socket or a pair of descriptors. Setup opens
 * the channel and sends the hello; after that the tracker alternates between waiting for a request
 * and replying with a region, and cleanup closes the session. All of these calls share the handle,
 * whose session state decides whether a wait or reply may still run and whether cleanup says quit.
 * Incoming bytes pass through the message stream, the parser and a series of checks before
 * becoming image, region and property objects, which the caller then owns.
 */
#include "trax.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "io.h"
#include "message.h"

struct trax_image {
  std::string path;
};

struct trax_region {
  trax::Region region;
};

struct trax_properties {
  trax::Properties entries;
};

namespace {

// A session starts open and never returns to it. Waiting and replying need open, while cleanup
// sends quit for both open and failed.
enum class Session {
  open,
  failed,  // a broken request: the stream still works, so cleanup can send quit
  ended,   // the client quit, or the stream itself failed
};

// Limits when another attempt may start, not the total time: an attempt begun just before the
// deadline still runs to its end.
constexpr int connectSeconds = 5;
constexpr int connectRetryMs = 100;
constexpr size_t readChunk = 65536;

// The copy comes from malloc, so it must be released with free, not delete.
char* copyString(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Names of the set bits of `formats`, joined with ';' in bit order.
std::string formatNames(int formats, const char* const* names, int count) {
  // For example, formats 5 with the region names has bits 0 and 2 set and gives "special;polygon".
  // Bits at or above count are ignored, and no known bit gives an empty text.
  std::string text;
  for (int bit = 0; bit < count; ++bit) {
    if ((formats & (1 << bit)) == 0) continue;
    if (!text.empty()) text += ';';
    text += names[bit];
  }
  return text;
}

// A decimal in [low, high] covering the whole text.
bool parseNumber(int* value, const char* text, int low, int high) {
  // Without this check an empty text would pass the loop untouched and count as 0 wherever low is
  // 0. On any failure *value keeps its old content.
  if (*text == '\0') return false;
  long number = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    number = number * 10 + (*c - '0');
    // Checking after each digit stops a long text before the number can run away: with high 65535,
    // "99999999" is rejected at its fifth digit.
    if (number > high) return false;
  }
  // The lower bound can only be judged on the whole number, since the leading digits of a valid
  // value may be below it. Leading zeros are accepted, so "0080" is 80.
  if (number < low) return false;
  *value = static_cast<int>(number);
  return true;
}

// Connects to 127.0.0.1:port, retrying for connectSeconds. Returns the socket or -1 after a
// diagnostic.
int connectToClient(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The steady clock keeps the retry period right even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(connectSeconds);
  int lastError = 0;
  do {
    // Each attempt gets a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect. SOCK_CLOEXEC keeps the connection from leaking into programs the tracker
    // executes.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      trax::diagnose(std::string("cannot create a socket: ") + std::strerror(errno));
      return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const int on = 1;  // replies are small and awaited one by one
      // The result is ignored because the connection works without this option, only with possible
      // delays.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    // Saved before close, which may overwrite errno.
    lastError = errno;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(connectRetryMs));
  } while (std::chrono::steady_clock::now() < deadline);
  trax::diagnose("cannot connect to 127.0.0.1:" + std::to_string(port) +
                 " (TRAX_SOCKET): " + std::strerror(lastError) + ", gave up after " +
                 std::to_string(connectSeconds) + " s");
  return -1;
}

// The descriptor named by the environment variable, or `fallback` when it is unset; -1 after a
// diagnostic when it is not an open descriptor.
int descriptorFromEnvironment(const char* variable, int fallback) {
  const char* value = std::getenv(variable);
  // Only an unset variable selects the fallback; one set to an empty text goes on to parseNumber
  // and is rejected.
  if (value == nullptr) return fallback;
  int fd = -1;
  if (!parseNumber(&fd, value, 0, 1 << 30)) {
    trax::diagnose(std::string(variable) + " is not a descriptor number: " + trax::quoted(value));
    return -1;
  }
  // F_GETFD only queries the descriptor, so it shows whether the number is open without consuming
  // protocol data.
  if (fcntl(fd, F_GETFD) < 0) {
    trax::diagnose(std::string(variable) + "=" + value +
                   " is not an open descriptor: " + std::strerror(errno));
    return -1;
  }
  return fd;
}

}  // namespace

// State of one session. For a socket, in and out hold the same descriptor; a negative value marks
// a channel that could not be opened, which only setup and cleanup ever see.
struct trax_handle {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  bool isSocket = false;
  trax_logging log = trax_no_log;
  Session session = Session::open;
  // Keeps bytes already read but not yet returned as lines, so it must live as long as the session
  // rather than a single wait.
  trax::MessageStream stream{nullptr};

  void logLine(const std::string& line) const {
    if (log.callback != nullptr) log.callback(line.data(), static_cast<int>(line.size()), log.data);
  }

  // Writes the message on a fresh line in one write.
  bool send(const trax::Message& message) {
    const std::string line = trax::formatMessage(message);
    logLine(line);
    // The message is written straight to the descriptor, bypassing both output buffers. Text the
    // tracker printed earlier would otherwise appear after the message, or in the middle of a
    // later one. cout goes first because it may pass its text on to stdout.
    if (out == STDOUT_FILENO) {
      std::cout.flush();
      std::fflush(stdout);
    }
    if (!trax::writeAll(out, "\n" + line + "\n")) {
      trax::diagnose(std::string("cannot write to the client: ") + std::strerror(errno));
      // Marks the channel as unusable, so cleanup does not try to write a quit to it.
      session = Session::ended;
      return false;
    }
    return true;
  }

  // The next message line from the client, blocking; false at end of input or a read error.
  bool readLine(std::string* line) {
    char buffer[readChunk];
    // Buffered lines are used up before reading again. One read can bring several messages, and
    // blocking while a complete one is waiting could leave client and server waiting for each
    // other.
    while (!stream.nextLine(line)) {
      ssize_t n = read(in, buffer, sizeof buffer);
      if (n > 0) {
        stream.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        stream.finish();
        // Asked once more after finish, so that a line it makes available is still delivered
        // before the end of input is reported.
        if (stream.nextLine(line)) return true;
        trax::diagnose("end of input: the client closed the protocol stream");
        return false;
      } else if (errno != EINTR) {
        trax::diagnose(std::string("cannot read from the client: ") + std::strerror(errno));
        return false;
      }
    }
    return true;
  }

  // Returns TRAX_ERROR so that a check can report, mark the session and leave in one statement.
  int protocolError(const std::string& reason) {
    trax::diagnose("protocol error: " + reason);
    session = Session::failed;
    return TRAX_ERROR;
  }
};

const trax_logging trax_no_log = {nullptr, nullptr};

trax_metadata* trax_metadata_create(int region_formats, int image_formats, const char* name,
                                    const char* description, const char* family) {
  // Zeroed memory leaves every field defined. If copying a string fails, its field is null and
  // setup leaves that property out of the hello.
  trax_metadata* metadata = static_cast<trax_metadata*>(std::calloc(1, sizeof(trax_metadata)));
  if (metadata == nullptr) return nullptr;
  metadata->format_region = region_formats;
  metadata->format_image = image_formats;
  metadata->tracker_name = copyString(name);
  metadata->tracker_description = copyString(description);
  metadata->tracker_family = copyString(family);
  return metadata;
}

void trax_metadata_release(trax_metadata** metadata) {
  if (metadata == nullptr || *metadata == nullptr) return;
  std::free((*metadata)->tracker_name);
  std::free((*metadata)->tracker_description);
  std::free((*metadata)->tracker_family);
  std::free(*metadata);
  *metadata = nullptr;
}

trax_handle* trax_server_setup(const trax_metadata* metadata, trax_logging log) {
  trax_handle* handle = new trax_handle;
  handle->log = log;
  // A set TRAX_SOCKET takes precedence: if it is invalid, setup fails instead of trying TRAX_IN
  // and TRAX_OUT.
  if (const char* port = std::getenv("TRAX_SOCKET")) {
    int number = 0;
    if (!parseNumber(&number, port, 1, 65535)) {
      trax::diagnose(std::string("TRAX_SOCKET is not a port number: ") + trax::quoted(port));
      // Deleted directly rather than through trax_cleanup: the handle still has its default
      // standard streams and an open session, so cleanup would write a quit to standard output.
      delete handle;
      return nullptr;
    }
    handle->in = handle->out = connectToClient(number);
    handle->isSocket = true;
  } else {
    handle->in = descriptorFromEnvironment("TRAX_IN", STDIN_FILENO);
    handle->out = descriptorFromEnvironment("TRAX_OUT", STDOUT_FILENO);
  }
  if (handle->in < 0 || handle->out < 0) {
    // Cleanup sends no quit when either descriptor is negative, but still closes the other one if
    // it is above 2.
    trax_cleanup(&handle);
    return nullptr;
  }
  // The position in each table is the bit number of the matching TRAX_REGION_* or TRAX_IMAGE_*
  // constant, so the order must follow those values.
  static const char* const REGION_NAMES[] = {"special", "rectangle", "polygon", "mask"};
  static const char* const IMAGE_NAMES[] = {"path", "url", "memory", "buffer"};
  trax::Message hello{TRAX_HELLO, {}, {{"trax.version", "1"}}};
  if (metadata != nullptr) {
    hello.properties.emplace_back("trax.region",
                                  formatNames(metadata->format_region, REGION_NAMES, 4));
    hello.properties.emplace_back("trax.image",
                                  formatNames(metadata->format_image, IMAGE_NAMES, 4));
    if (metadata->tracker_name != nullptr) {
      hello.properties.emplace_back("trax.name", metadata->tracker_name);
    }
    if (metadata->tracker_description != nullptr) {
      hello.properties.emplace_back("trax.description", metadata->tracker_description);
    }
    if (metadata->tracker_family != nullptr) {
      hello.properties.emplace_back("trax.family", metadata->tracker_family);
    }
  }
  if (!handle->send(hello)) {
    trax_cleanup(&handle);
    return nullptr;
  }
  return handle;
}

int trax_server_wait(trax_handle* server, trax_image** image, trax_region** region,
                     trax_properties* properties) {
  // Cleared before any check, so the caller can release both outputs safely whatever the result.
  if (image != nullptr) *image = nullptr;
  if (region != nullptr) *region = nullptr;
  if (server == nullptr || server->session != Session::open) return TRAX_ERROR;
  std::string line;
  if (!server->readLine(&line)) {
    server->session = Session::ended;
    return TRAX_ERROR;
  }
  // Logged before parsing, so that a broken request shows up in the log too.
  server->logLine(line);
  trax::Message message;
  std::string error;
  if (!trax::parseMessage(&message, &error, line)) {
    return server->protocolError(error + " in " + trax::quoted(line));
  }
  // An initialize carries an image and a region, a frame only an image. The count must be checked
  // before the arguments are indexed below.
  size_t expected = 0;
  if (message.type == TRAX_INITIALIZE) {
    expected = 2;
  } else if (message.type == TRAX_FRAME) {
    expected = 1;
  } else if (message.type != TRAX_QUIT) {
    return server->protocolError("a client does not send " + trax::quoted(line));
  }
  // A quit is accepted with any number of arguments, since none of them is used.
  if (message.type != TRAX_QUIT && message.arguments.size() != expected) {
    return server->protocolError("expected " + std::to_string(expected) + " argument(s), got " +
                                 std::to_string(message.arguments.size()) + " in " +
                                 trax::quoted(line));
  }
  trax::Region received;
  if (message.type == TRAX_INITIALIZE) {
    if (!trax::parseRegion(&received, &error, message.arguments[1])) {
      return server->protocolError(error + " in " + trax::quoted(line));
    }
    if (received.type == TRAX_REGION_SPECIAL) {
      return server->protocolError("the region is not a rectangle or polygon in " +
                                   trax::quoted(line));
    }
    // For example, x 10, y 20, width 30, height 40 becomes (10, 20), (39, 20), (39, 59), (10, 59),
    // so the tracker only has to handle polygons.
    received = trax::rectangleToPolygon(received);
    // x + width - 1 of two finite floats can overflow to infinity.
    if (!trax::isSendable(received)) {
      return server->protocolError("the rectangle's far corner is not a finite number in " +
                                   trax::quoted(line));
    }
  }
  std::string path;
  if (message.type != TRAX_QUIT) {
    path = trax::imagePathFromArgument(message.arguments[0]);
    if (path.empty()) return server->protocolError("empty image path in " + trax::quoted(line));
    // The path is handed on as a C string: a NUL would cut it short, to another file or to none.
    if (path.find('\0') != std::string::npos) {
      return server->protocolError("the image path holds a NUL byte in " + trax::quoted(line));
    }
  }
  // The client has already left, so cleanup must not answer with a quit of its own.
  if (message.type == TRAX_QUIT) server->session = Session::ended;
  // Outputs are filled only after every check has passed, so a rejected request leaves the
  // caller's properties as they were. The assignment replaces the whole set; keys from an earlier
  // request do not linger.
  if (properties != nullptr) properties->entries = message.properties;
  if (image != nullptr && message.type != TRAX_QUIT) *image = new trax_image{path};
  if (region != nullptr && message.type == TRAX_INITIALIZE) *region = new trax_region{received};
  return message.type;
}

int trax_server_reply(trax_handle* server, const trax_region* region,
                      const trax_properties* properties) {
  if (server == nullptr || server->session != Session::open || region == nullptr) return TRAX_ERROR;
  // A refusal leaves the session open, so the tracker can still reply with another region.
  if (!trax::isSendable(region->region)) {
    trax::diagnose("refusing to send a region that a client would reject: " +
                   trax::quoted(trax::formatRegion(region->region)));
    return TRAX_ERROR;
  }
  trax::Message state{TRAX_STATE, {trax::formatRegion(region->region)}, {}};
  if (properties != nullptr) state.properties = properties->entries;
  return server->send(state) ? TRAX_OK : TRAX_ERROR;
}

int trax_cleanup(trax_handle** handle) {
  if (handle == nullptr || *handle == nullptr) return TRAX_OK;
  trax_handle* server = *handle;
  // The descriptor checks cover a setup that failed halfway. The result of the send is ignored, as
  // everything is released either way.
  if (server->session != Session::ended && server->in >= 0 && server->out >= 0) {
    server->send(trax::Message{TRAX_QUIT, {}, {}});
  }
  if (server->isSocket) {
    // Both fields hold the same socket, so it is closed once; a second close could hit an
    // unrelated descriptor that has reused the number.
    if (server->in >= 0) close(server->in);
  } else {
    if (server->in > STDERR_FILENO) close(server->in);
    // TRAX_IN and TRAX_OUT may name the same descriptor, which must also be closed only once.
    if (server->out > STDERR_FILENO && server->out != server->in) close(server->out);
  }
  delete server;
  *handle = nullptr;
  return TRAX_OK;
}

// The pointer belongs to the image and becomes invalid when the image is released.
const char* trax_image_get_path(const trax_image* image) {
  return image != nullptr ? image->path.c_str() : nullptr;
}

void trax_image_release(trax_image** image) {
  if (image == nullptr) return;
  delete *image;
  *image = nullptr;
}

trax_region* trax_region_create_polygon(int count) {
  // Points are stored as x, y pairs, so 3 points need 6 values. Widening before doubling keeps a
  // large count from overflowing int.
  const size_t values = count > 0 ? 2 * static_cast<size_t>(count) : 0;
  return new trax_region{trax::Region{TRAX_REGION_POLYGON, std::vector<float>(values, 0.0f)}};
}

int trax_region_get_type(const trax_region* region) {
  return region != nullptr ? region->region.type : 0;
}

int trax_region_get_polygon_count(const trax_region* region) {
  // Point access relies on this 0: every index is then out of range, so null and non-polygon
  // regions are turned away there without a check of their own.
  if (region == nullptr || region->region.type != TRAX_REGION_POLYGON) return 0;
  return static_cast<int>(region->region.values.size() / 2);
}

void trax_region_get_polygon_point(const trax_region* region, int index, float* x, float* y) {
  // Index 1 refers to values 2 and 3. With a valid index, x and y must both point to storage.
  if (index < 0 || index >= trax_region_get_polygon_count(region)) return;
  *x = region->region.values[2 * static_cast<size_t>(index)];
  *y = region->region.values[2 * static_cast<size_t>(index) + 1];
}

void trax_region_set_polygon_point(trax_region* region, int index, float x, float y) {
  if (index < 0 || index >= trax_region_get_polygon_count(region)) return;
  region->region.values[2 * static_cast<size_t>(index)] = x;
  region->region.values[2 * static_cast<size_t>(index) + 1] = y;
}

void trax_region_release(trax_region** region) {
  if (region == nullptr) return;
  delete *region;
  *region = nullptr;
}

trax_properties* trax_properties_create(void) { return new trax_properties; }

void trax_properties_release(trax_properties** properties) {
  if (properties == nullptr) return;
  delete *properties;
  *properties = nullptr;
}

void trax_properties_set(trax_properties* properties, const char* key, const char* value) {
  if (properties == nullptr || key == nullptr || value == nullptr || !trax::isValidKey(key)) return;
  // A replaced key keeps its position and new keys go to the end, so entries stay in the order in
  // which they were first set.
  for (auto& entry : properties->entries) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  properties->entries.emplace_back(key, value);
}

const char* trax_properties_get(const trax_properties* properties, const char* key) {
  if (properties == nullptr || key == nullptr) return nullptr;
  for (const auto& entry : properties->entries) {
    if (entry.first == key) return entry.second.c_str();
  }
  return nullptr;
}

int trax_properties_count(const trax_properties* properties) {
  return properties != nullptr ? static_cast<int>(properties->entries.size()) : 0;
}
