#pragma once

// Descriptor writes that survive a peer that went away, for the server and the client alike.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace trax {

// One write(2) of up to n bytes to `fd` that never raises SIGPIPE: a closed pipe or socket gives
// -1 with errno EPIPE instead of ending the process. Returns what write(2) returns.
ssize_t writeNoSignal(int fd, const char* data, size_t n);

// Writes all of `text` to a blocking descriptor, continuing after partial writes and EINTR.
// Returns false with errno set when a write fails.
bool writeAll(int fd, std::string_view text);

// Writes "trax: <text>" and a line end to standard error in one write.
void diagnose(std::string_view text);

}  // namespace trax
