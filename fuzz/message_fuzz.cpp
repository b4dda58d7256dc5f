// Fuzz entry for the TraX message reader: the input as one line through parseMessage, and as a
// byte stream through MessageStream in chunks. Properties:
// - a line that parses is written back by formatMessage to a line that parses to the same message
//   (a positional argument that reads as key=value is the writer's documented limit, skipped);
// - the stream gives the same message lines and the same other text whatever the chunking, every
//   message line starts with the prefix, and no byte is lost or invented.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "message.h"

namespace {

bool readsAsNamed(const std::string& argument) {
  const size_t equals = argument.find('=');
  return equals != std::string::npos &&
         trax::isValidKey(std::string_view(argument).substr(0, equals));
}

void roundTrip(std::string_view line) {
  trax::Message message;
  std::string error;
  if (!trax::parseMessage(&message, &error, line)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  FUZZ_CHECK(message.type >= TRAX_HELLO && message.type <= TRAX_STATE);
  if (std::any_of(message.arguments.begin(), message.arguments.end(), readsAsNamed)) return;
  trax::Message again;
  FUZZ_CHECK(trax::parseMessage(&again, &error, trax::formatMessage(message)));
  FUZZ_CHECK(again.type == message.type);
  FUZZ_CHECK(again.arguments == message.arguments);
  FUZZ_CHECK(again.properties == message.properties);
}

struct Split {
  std::vector<std::string> lines;
  std::string other;
};

// The stream's output for the bytes given in chunks of `chunk` bytes (0: all at once).
Split split(std::string_view bytes, size_t chunk) {
  Split result;
  trax::MessageStream stream(&result.other);
  const size_t step = chunk == 0 ? std::max<size_t>(bytes.size(), 1) : chunk;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const std::string_view piece = bytes.substr(at, step);
    stream.append(piece.data(), piece.size());
  }
  stream.finish();
  std::string line;
  while (stream.nextLine(&line)) result.lines.push_back(line);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  roundTrip(bytes);

  const Split whole = split(bytes, 0);
  const Split chunked = split(bytes, size > 0 ? 1 + data[0] % 7 : 1);
  FUZZ_CHECK(chunked.lines == whole.lines);
  FUZZ_CHECK(chunked.other == whole.other);
  size_t total = whole.other.size();
  for (const std::string& line : whole.lines) {
    FUZZ_CHECK(line.compare(0, trax::messagePrefix.size(), trax::messagePrefix) == 0);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    total += line.size();
    roundTrip(line);
  }
  // Every message line lost its line end, except possibly the last one at end of input.
  FUZZ_CHECK(total <= size && size - total <= whole.lines.size());
  return 0;
}
