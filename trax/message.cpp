/*
 * Translates between protocol text and messages or regions, and cuts a received byte stream into
 * message lines. Incoming bytes are collected until a line is complete, the line is split into
 * unescaped positional and named arguments, and a region argument is then parsed into floats whose
 * count decides its type. The formatting functions go the other way, quoting and escaping so that
 * the parser reads the same text back. Apart from the stream splitter, which keeps an unfinished
 * line between calls, the functions hold no state.
 */
#include "message.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace trax {

namespace {

struct MessageName {
  const char* name;
  int type;
};

const MessageName MESSAGE_NAMES[] = {{"hello", TRAX_HELLO},
                                     {"initialize", TRAX_INITIALIZE},
                                     {"frame", TRAX_FRAME},
                                     {"quit", TRAX_QUIT},
                                     {"state", TRAX_STATE}};

constexpr size_t maxKeyLength = 64;
constexpr int regionDecimals = 4;
constexpr size_t quotedWholeLength = 200;  // longer texts are shortened in diagnostics
constexpr size_t quotedEndLength = 80;     // bytes kept at each end of a shortened text

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers only the received name, so the table entries must stay in lower case. TRAX_ERROR means no
// entry matched.
int messageType(std::string_view name) {
  for (const MessageName& entry : MESSAGE_NAMES) {
    std::string_view candidate(entry.name);
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = lowerAscii(name[i]) == candidate[i];
    if (same) return entry.type;
  }
  return TRAX_ERROR;
}

const char* messageName(int type) {
  for (const MessageName& entry : MESSAGE_NAMES) {
    if (entry.type == type) return entry.name;
  }
  return "error";
}

// A special region's code must survive the trip through an int.
bool isIntegerCode(float value) {
  // The upper bound is 2^31 and excluded, because a float cannot hold 2^31 - 1 exactly. NaN fails
  // the first comparison, and infinities fail the range.
  return value == std::trunc(value) && value >= -2147483648.0f && value < 2147483648.0f;
}

// Only n has a special meaning; any other escaped character stands for itself, which covers both
// the quote and the backslash.
char unescaped(char c) { return c == 'n' ? '\n' : c; }

// A raw line feed would end the message line early, so it is written as a backslash and n.
void appendQuoted(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// One comma-separated field as a finite float; from_chars keeps the result independent of the
// locale and correctly rounded to float.
bool parseValue(float* value, std::string_view field) {
  field = trimSpaces(field);
  // from_chars does not accept a leading plus sign.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  const char* end = field.data() + field.size();
  std::from_chars_result result = std::from_chars(field.data(), end, *value);
  // Comparing with the end rejects trailing text such as "12px". The finite check is needed
  // because from_chars also reads "inf" and "nan".
  return result.ec == std::errc() && result.ptr == end && std::isfinite(*value);
}

}  // namespace

bool isValidKey(std::string_view key) {
  if (key.empty() || key.size() > maxKeyLength) return false;
  for (char c : key) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_') return false;
  }
  return true;
}

std::string quoted(std::string_view text) {
  if (text.size() <= quotedWholeLength) return "'" + std::string(text) + "'";
  return "'" + std::string(text.substr(0, quotedEndLength)) + "..." +
         std::string(text.substr(text.size() - quotedEndLength)) + "' (" +
         std::to_string(text.size()) + " bytes)";
}

bool parseMessage(Message* message, std::string* error, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // substr shortens itself to the line, so a line shorter than the prefix simply compares unequal.
  if (line.substr(0, messagePrefix.size()) != messagePrefix) {
    *error = "the line does not start with @@TRAX:";
    return false;
  }
  size_t pos = messagePrefix.size();
  size_t nameEnd = line.find(' ', pos);
  if (nameEnd == std::string_view::npos) nameEnd = line.size();
  std::string_view name = line.substr(pos, nameEnd - pos);
  message->type = messageType(name);
  if (message->type == TRAX_ERROR) {
    *error = "unknown message name " + quoted(name);
    return false;
  }
  // Cleared so that a caller can reuse one Message for several lines without keeping old
  // arguments.
  message->arguments.clear();
  message->properties.clear();
  pos = nameEnd;
  while (true) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos == line.size()) return true;
    std::string token;
    // The closing quote ends the token even when no space follows, so "a"b gives the two tokens a
    // and b. An empty pair of quotes gives an empty positional argument.
    if (line[pos] == '"') {
      bool closed = false;
      for (++pos; pos < line.size(); ++pos) {
        if (line[pos] == '"') {
          closed = true;
          ++pos;
          break;
        }
        if (line[pos] == '\\') {
          // A backslash as the last byte leaves the quote open, so the line is rejected below.
          if (++pos == line.size()) break;
          token += unescaped(line[pos]);
        } else {
          token += line[pos];
        }
      }
      if (!closed) {
        *error = "unterminated quote";
        return false;
      }
    } else {
      for (; pos < line.size() && line[pos] != ' '; ++pos) {
        // A backslash at the very end of a bare token has nothing to escape and stays.
        if (line[pos] == '\\' && pos + 1 < line.size())
          token += unescaped(line[++pos]);
        else
          token += line[pos];
      }
    }
    size_t equals = token.find('=');
    if (equals != std::string::npos && isValidKey(std::string_view(token).substr(0, equals))) {
      message->properties.emplace_back(token.substr(0, equals), token.substr(equals + 1));
    } else {
      message->arguments.push_back(std::move(token));
    }
  }
}

// The space after the name is written even without arguments, so a bare quit becomes "@@TRAX:quit"
// plus one space.
std::string formatMessage(const Message& message) {
  std::string line(messagePrefix);
  line += messageName(message.type);
  line += ' ';
  for (const std::string& argument : message.arguments) {
    line += '"';
    appendQuoted(line, argument);
    line += "\" ";
  }
  for (const auto& [key, value] : message.properties) {
    line += '"';
    appendQuoted(line, key);
    line += '=';
    appendQuoted(line, value);
    line += "\" ";
  }
  return line;
}

bool parseRegion(Region* region, std::string* error, std::string_view text) {
  region->values.clear();
  while (true) {
    // Without a further comma, substr takes the whole rest as the last field. Empty text or a
    // trailing comma therefore yields an empty field, which parseValue refuses.
    size_t comma = text.find(',');
    std::string_view field = text.substr(0, comma);
    float value = 0;
    if (!parseValue(&value, field)) {
      *error = "the region holds a value that is not a finite number: " + quoted(field);
      return false;
    }
    region->values.push_back(value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // At least one value was read here. Counts 2 and 4 are handled before the even case, which
  // leaves 6, 8 and so on for polygons.
  size_t n = region->values.size();
  if (n == 1) {
    region->type = TRAX_REGION_SPECIAL;
    if (!isIntegerCode(region->values[0])) {
      *error = "the special region code is not an integer";
      return false;
    }
  } else if (n == 4) {
    region->type = TRAX_REGION_RECTANGLE;
  } else if (n == 2) {
    *error = "the region is a polygon of fewer than 3 points";
    return false;
  } else if (n % 2 == 0) {
    region->type = TRAX_REGION_POLYGON;
  } else {
    *error = "the region has " + std::to_string(n) + " values, neither a rectangle nor a polygon";
    return false;
  }
  return true;
}

std::string formatRegion(const Region& region) {
  char buffer[64];  // the largest float takes 39 digits before the 4 decimals
  // A special region that fails these checks falls through to the decimal form, which avoids
  // casting a value that int cannot hold.
  if (region.type == TRAX_REGION_SPECIAL && region.values.size() == 1 &&
      isIntegerCode(region.values[0])) {
    std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<int>(region.values[0]));
    return std::string(buffer, result.ptr);
  }
  std::string text;
  for (size_t i = 0; i < region.values.size(); ++i) {
    if (i > 0) text += ',';
    // Widening to double is exact, and to_chars ignores the locale, so the decimal point cannot
    // turn into a comma and split the value: 12.5 gives "12.5000".
    std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(region.values[i]),
                      std::chars_format::fixed, regionDecimals);
    text.append(buffer, result.ptr);
  }
  return text;
}

bool isSendable(const Region& region) {
  for (float value : region.values) {
    if (!std::isfinite(value)) return false;
  }
  size_t n = region.values.size();
  switch (region.type) {
    case TRAX_REGION_SPECIAL:
      return n == 1 && isIntegerCode(region.values[0]);
    case TRAX_REGION_RECTANGLE:
      return n == 4;
    case TRAX_REGION_POLYGON:
      return n >= 6 && n % 2 == 0;
    default:
      return false;
  }
}

// The corners are the outermost pixels, hence the minus one: 10,20,30,40 gives right 39 and bottom
// 59, so the polygon is 10,20,39,20,39,59,10,59.
Region rectangleToPolygon(const Region& region) {
  if (region.type != TRAX_REGION_RECTANGLE || region.values.size() != 4) return region;
  const float x = region.values[0];
  const float y = region.values[1];
  const float right = x + region.values[2] - 1.0f;
  const float bottom = y + region.values[3] - 1.0f;
  return Region{TRAX_REGION_POLYGON, {x, y, right, y, right, bottom, x, bottom}};
}

std::string imagePathFromArgument(std::string_view argument) {
  constexpr std::string_view fileScheme = "file://";
  if (argument.substr(0, fileScheme.size()) == fileScheme)
    argument.remove_prefix(fileScheme.size());
  return std::string(argument);
}

void MessageStream::passOn(const char* data, size_t n) {
  if (other_ != nullptr) other_->append(data, n);
}

// Works line by line through a chunk that may begin or end anywhere. "@@TR" followed by "AX:quit"
// and a line feed gives one message line, because the first piece waits in pending_.
void MessageStream::append(const char* data, size_t n) {
  while (n > 0) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', n));
    size_t length = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : n;
    if (inOther_) {
      passOn(data, length);
    } else {
      pending_.append(data, length);
      // Compares just the bytes present so far: "@@T" may still become a message, while "@x" is
      // passed on at once, including what was held back.
      size_t compared = std::min(pending_.size(), messagePrefix.size());
      if (pending_.compare(0, compared, messagePrefix, 0, compared) != 0) {
        passOn(pending_.data(), pending_.size());
        pending_.clear();
        inOther_ = true;
      } else if (newline != nullptr) {
        // Drops the line feed; a carriage return before it stays for parseMessage to remove. The
        // prefix has no line feed, so a line that gets here holds the whole prefix.
        pending_.pop_back();
        lines_.push_back(std::move(pending_));
        // A moved-from string has an unspecified value, so it is emptied before the next line is
        // collected.
        pending_.clear();
      }
    }
    // A line feed ends foreign text too, so the next line is tested for the prefix afresh.
    if (newline != nullptr) inOther_ = false;
    data += length;
    n -= length;
  }
}

void MessageStream::finish() {
  // append has already compared these bytes with the prefix, so the length alone shows that it is
  // complete. A shorter piece such as "@@TR" counts as foreign text.
  if (pending_.size() >= messagePrefix.size()) {
    lines_.push_back(std::move(pending_));
  } else {
    passOn(pending_.data(), pending_.size());
  }
  pending_.clear();
  inOther_ = false;
}

bool MessageStream::nextLine(std::string* line) {
  if (lines_.empty()) return false;
  *line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

}  // namespace trax
