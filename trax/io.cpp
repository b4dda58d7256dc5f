/*
 * Sends bytes to a descriptor without letting SIGPIPE end the process. The single write tries the
 * socket call first and falls back to a masked write, the full write loops over it, and the
 * diagnostic goes out through that loop.
 */
#include "io.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace trax {

ssize_t writeNoSignal(int fd, const char* data, size_t n) {
  ssize_t written = send(fd, data, n, MSG_NOSIGNAL);
  // ENOTSOCK comes before any byte is taken, so the write below cannot send data twice.
  if (written >= 0 || errno != ENOTSOCK) return written;
  // Not a socket: hold SIGPIPE back during the write and take away the one it raised, unless one
  // was already pending for someone else.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  written = write(fd, data, n);
  // Saved because the signal calls below may change errno, which callers test for EINTR and EPIPE.
  const int writeError = errno;
  if (written < 0 && writeError == EPIPE && !wasPending) {
    const timespec noWait = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeError;
  return written;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = writeNoSignal(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void diagnose(std::string_view text) {
  std::string line = "trax: ";
  line += text;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

}  // namespace trax
