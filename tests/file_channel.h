#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A TraX channel of two temporary files for a server under test, handed to it as TRAX_IN and
// TRAX_OUT: every request is written before the server starts and ends with end of input, so
// nothing can block.
class FileChannel {
 public:
  FileChannel() = default;
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;
  ~FileChannel() { reset(); }

  // Writes `requests` and points TRAX_IN and TRAX_OUT at new descriptors of the two files: the
  // server closes the descriptors it is given, so it gets its own.
  void open(const std::string& requests) {
    reset();
    requests_ = std::tmpfile();
    replies_ = std::tmpfile();
    std::fwrite(requests.data(), 1, requests.size(), requests_);
    std::fflush(requests_);
    std::rewind(requests_);
    inFd_ = dup(fileno(requests_));
    outFd_ = dup(fileno(replies_));
    setenv("TRAX_IN", std::to_string(inFd_).c_str(), 1);
    setenv("TRAX_OUT", std::to_string(outFd_).c_str(), 1);
  }

  // Only the replies, as TRAX_OUT, for a server that is set up and never asked anything.
  void openReplies() {
    reset();
    replies_ = std::tmpfile();
    outFd_ = dup(fileno(replies_));
    setenv("TRAX_OUT", std::to_string(outFd_).c_str(), 1);
  }

  // After a death test: the server ran in the child, so this process still holds the descriptors
  // it was handed.
  void closeServerDescriptors() {
    for (int* fd : {&inFd_, &outFd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  // Everything the server has written.
  std::string written() const {
    struct stat info;
    fstat(fileno(replies_), &info);
    std::string text(static_cast<size_t>(info.st_size), '\0');
    EXPECT_EQ(pread(fileno(replies_), text.data(), text.size(), 0),
              static_cast<ssize_t>(text.size()));
    return text;
  }

  // Closes both files and unsets TRAX_IN and TRAX_OUT.
  void reset() {
    for (FILE** file : {&requests_, &replies_}) {
      if (*file != nullptr) std::fclose(*file);
      *file = nullptr;
    }
    inFd_ = -1;
    outFd_ = -1;
    unsetenv("TRAX_IN");
    unsetenv("TRAX_OUT");
  }

 private:
  FILE* requests_ = nullptr;
  FILE* replies_ = nullptr;
  int inFd_ = -1;
  int outFd_ = -1;
};
