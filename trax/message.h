#pragma once

// The TraX message codec shared by the server and the client: one message per line,
//   @@TRAX:<name> "<argument>" ... "<key>=<value>" ...
// with \" \\ and \n escapes inside arguments. Readers also accept unquoted tokens.

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trax.h"

namespace trax {

// Starts every message line.
constexpr std::string_view messagePrefix = "@@TRAX:";

// Named arguments in the order they were read or are to be written.
using Properties = std::vector<std::pair<std::string, std::string>>;

// One protocol message with its arguments unescaped.
struct Message {
  int type = TRAX_ERROR;  // TRAX_HELLO ... TRAX_STATE
  std::vector<std::string> arguments;
  Properties properties;
};

// A region as it travels: one value for a special region (an integer code), left, top, width and
// height for a rectangle, x1, y1, x2, y2, ... for a polygon.
struct Region {
  int type = TRAX_REGION_SPECIAL;  // TRAX_REGION_SPECIAL, _RECTANGLE or _POLYGON
  std::vector<float> values;
};

// Whether `key` can name a named argument: 1 to 64 letters, digits, '.' or '_'.
bool isValidKey(std::string_view key);

// Parses one line (without its '\n'; one '\r' at its end is dropped): the prefix at the very
// start, a message name in any case, then arguments separated by spaces, each quoted or a bare
// token; a token whose part before the first '=' is a valid key is a named argument. Returns
// false with the reason in `error` when the prefix is missing, the name is unknown or a quote is
// not closed; `message` is then unspecified.
bool parseMessage(Message* message, std::string* error, std::string_view line);

// The message as one line without a line end: prefix, lower-case name, one space, then every
// argument quoted and escaped and followed by one space, positional ones first. A positional
// argument that begins with a valid key and '=' would be read back as a named argument.
std::string formatMessage(const Message& message);

// Parses a region argument of comma-separated decimal numbers (spaces around a number allowed):
// 1 value is a special region, 4 a rectangle, an even count of at least 6 a polygon. Returns
// false with the reason in `error` for an empty field, a value that is not a finite number (also
// nan, inf and values beyond float), a special code that is not an integer, 2 values (a polygon
// of fewer than 3 points) and any other count; `region` is then unspecified.
bool parseRegion(Region* region, std::string* error, std::string_view text);

// The region as a protocol argument: the integer code of a special region, otherwise every value
// with four decimals, comma-separated. Non-finite values are written as they are; senders check
// isSendable first.
std::string formatRegion(const Region& region);

// Whether a client can accept the region: every value finite and the value count fitting the
// type (1 special, 4 rectangle, an even count of at least 6 polygon).
bool isSendable(const Region& region);

// A rectangle's four-corner polygon (x, y), (x+w-1, y), (x+w-1, y+h-1), (x, y+h-1), computed in
// float arithmetic as the reference client converts rectangles for polygon-only servers.
// Regions of any other type are returned unchanged.
Region rectangleToPolygon(const Region& region);

// The local path named by an image argument of the path format: "file://" removed when present,
// a bare path taken as it is.
std::string imagePathFromArgument(std::string_view argument);

// `text` in single quotes for a diagnostic. A text of more than 200 bytes is shortened to its
// first and last 80 bytes around "..." and followed by its length, 'head...tail' (N bytes), so
// that no request, however long, is repeated whole on standard error.
std::string quoted(std::string_view text);

// Splits a byte stream into message lines. Text outside message lines (lines that do not start
// with the prefix, and fragments without a line end) goes to `other` when it is given, and is
// dropped as it arrives otherwise, so foreign output of any length costs no memory.
class MessageStream {
 public:
  explicit MessageStream(std::string* other) : other_(other) {}

  // Adds received bytes.
  void append(const char* data, size_t n);
  // Marks end of input: an unterminated message line becomes a complete one, other text is
  // passed on.
  void finish();
  // Moves the next complete message line into `line` (prefix included, line end removed); false
  // when there is none yet.
  bool nextLine(std::string* line);

 private:
  void passOn(const char* data, size_t n);

  std::string* other_;
  std::string pending_;   // start of the current line while it may still be a message line
  bool inOther_ = false;  // the current line is known not to be a message line
  std::deque<std::string> lines_;
};

}  // namespace trax
