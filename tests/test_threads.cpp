// Linked into every test executable of the tracker core: its parallel loops run on KORVA_THREADS
// threads, one when the variable is unset, so that a test run with it set (the ThreadSanitizer
// step sets 8) checks the tracker's tests on that many threads.

#include <cstdlib>
#include <iostream>

#include "parallel.h"

namespace {

[[maybe_unused]] const bool threadsSet = [] {
  const char* value = std::getenv("KORVA_THREADS");
  korva::setThreadCount(value ? korva::threadCountFromSetting(value, std::cerr) : 1);
  return true;
}();

}  // namespace
