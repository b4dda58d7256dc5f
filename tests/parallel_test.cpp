#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korva;

TEST(Parallel, ThreadCountSettingTakesWholeNumbersAndNamesAnythingElse) {
  struct Case {
    const char* value;
    unsigned int threads;  // 0: the default, with one line on the diagnostics
  };
  const Case CASES[] = {
      {"1", 1},     {"2", 2},
      {"256", 256}, {"0", 0},
      {"257", 0},   {"-3", 0},
      {"+3", 0},    {" 3", 0},
      {"3 ", 0},    {"3x", 0},
      {"", 0},      {"abc", 0},
      {"1.5", 0},   {"99999999999999999999", 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    std::ostringstream diagnostics;
    const unsigned int threads = threadCountFromSetting(c.value, diagnostics);
    if (c.threads != 0) {
      EXPECT_EQ(threads, c.threads);
      EXPECT_EQ(diagnostics.str(), "");
    } else {
      EXPECT_EQ(threads, defaultThreadCount());
      EXPECT_EQ(diagnostics.str(), std::string("korva: KORVA_THREADS='") + c.value +
                                       "' is not a whole number from 1 to 256; using " +
                                       std::to_string(defaultThreadCount()) + " threads\n");
    }
  }
  std::ostringstream unset;
  EXPECT_EQ(threadCountFromSetting(nullptr, unset), defaultThreadCount());
  EXPECT_EQ(unset.str(), "");
  EXPECT_GE(defaultThreadCount(), 1u);
  EXPECT_LE(defaultThreadCount(), maxDefaultThreads);
}

// Every index is handed out exactly once, in ranges of at least the minimum (or the whole when it
// is shorter than two), on one thread or many, also to a loop inside a range.
TEST(Parallel, RangesCoverEveryIndexOnce) {
  const unsigned int before = threadCount();
  for (const unsigned int threads : {1u, 2u, 3u, 8u}) {
    setThreadCount(threads);
    ASSERT_EQ(threadCount(), threads);
    for (const std::size_t n : {0u, 1u, 7u, 64u, 1000u, 4099u}) {
      for (const std::size_t least : {1u, 5u, 100u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, n " << n << ", min " << least);
        std::vector<std::atomic<int>> visits(n);
        std::atomic<bool> shortRange{false};
        parallelFor(n, least, [&](std::size_t begin, std::size_t end) {
          if (end - begin < least && end - begin != n) shortRange = true;
          for (std::size_t k = begin; k < end; ++k) {
            // A loop inside a range (run on that range's thread) covers its indices too.
            parallelFor(
                3, 1, [&](std::size_t b, std::size_t e) { visits[k] += static_cast<int>(e - b); });
          }
        });
        EXPECT_FALSE(shortRange);
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(visits[k].load(), 3) << k;
      }
    }
  }
  setThreadCount(before);
}

TEST(Parallel, ExceptionOfTheLowestFailingRangeReachesTheCaller) {
  const unsigned int before = threadCount();
  setThreadCount(4);
  try {
    parallelFor(1000, 10, [](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        if (k == 500 || k == 900) throw static_cast<int>(k);
      }
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (int k) {
    EXPECT_EQ(k, 500);
  }
  // The pool serves the next loop as usual.
  std::vector<int> squares(100);
  parallelFor(100, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) squares[k] = static_cast<int>(k * k);
  });
  EXPECT_EQ(squares[99], 99 * 99);
  setThreadCount(before);
}

// A task beside the caller: done when runBeside returns on one thread, waited for otherwise; its
// loops run whole on its own thread, its exception reaches get(), and an unread task is waited
// for when it goes.
TEST(Parallel, TaskBesideTheCallerRunsWholeAndPassesOnItsException) {
  const unsigned int before = threadCount();
  for (const unsigned int threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    setThreadCount(threads);
    std::vector<int> ranges;
    BesideTask done = runBeside([&] {
      parallelFor(1000, 1, [&](std::size_t begin, std::size_t end) {
        ranges.push_back(static_cast<int>(end - begin));
      });
    });
    if (threads == 1) {
      EXPECT_EQ(ranges, std::vector<int>{1000});
    }
    done.get();
    EXPECT_EQ(ranges, std::vector<int>{1000});
    BesideTask failed = runBeside([] { throw 7; });
    EXPECT_THROW(failed.get(), int);
    std::atomic<bool> finished{false};
    {
      const BesideTask unread = runBeside([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
      });
    }
    EXPECT_TRUE(finished);
  }
  setThreadCount(before);
}

}  // namespace
