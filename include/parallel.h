#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <ostream>

namespace korva {

// The tracker's work inside a step may be spread over a small pool of threads that lives for the
// whole process. Nothing a caller sees depends on the number of threads: every range of a
// parallelFor writes its own results, and whatever must be combined is combined afterwards in
// index order by the caller. Without setThreadCount everything runs on the calling thread.

// Beyond this many threads the tracking step on 1280 x 720 frames gains almost nothing (the knee
// of its measured speed-up curve), while every extra thread costs start-up and wake-ups.
constexpr unsigned int maxDefaultThreads = 8;
// The largest KORVA_THREADS accepted.
constexpr unsigned int maxThreads = 256;

// The number of CPUs the process may run on (sched_getaffinity; 1 when it cannot be told), at
// most maxDefaultThreads.
unsigned int defaultThreadCount();

// The thread count asked for by `value`, the text of KORVA_THREADS: a whole number from 1 to
// maxThreads. A null value (the variable unset) gives defaultThreadCount(); anything else that is
// not such a number writes one line naming it to `diagnostics` and gives the default too.
unsigned int threadCountFromSetting(const char* value, std::ostream& diagnostics);

// Runs later parallelFor calls on `threads` threads, the calling one included (1: no workers), and
// OpenCV's own loops on the thread that calls them (cv::setNumThreads(0)). Starts or replaces the
// pool; must not be called while a parallelFor runs. 0 counts as 1.
void setThreadCount(unsigned int threads);
unsigned int threadCount();

// Calls work(begin, end) for disjoint ranges that together cover [0, n), each of at least
// minPerRange indices (except a shorter whole), and returns when all have run. Ranges may run on
// any thread and in any order, so work for one index must neither depend on nor touch another's
// results; how [0, n) is cut depends on the thread count. With one thread, fewer than
// 2 minPerRange indices, or a call from inside a parallelFor, it is the one call work(0, n) on the
// calling thread. An exception thrown by work is rethrown here (that of the lowest range).
void parallelFor(std::size_t n, std::size_t minPerRange,
                 const std::function<void(std::size_t, std::size_t)>& work);

// Work that runBeside started: get() waits for it and passes on its exception. Destroying it
// waits too, so that the task never outlives what it refers to.
class BesideTask {
 public:
  explicit BesideTask(std::future<void> done) : done_(std::move(done)) {}
  BesideTask(BesideTask&&) = default;
  BesideTask& operator=(BesideTask&&) = delete;
  ~BesideTask();
  void get();

 private:
  std::future<void> done_;
};

// Runs task() on a thread kept for such work while the caller goes on. The task's parallelFor
// loops run on that thread alone, so that they never take the pool from the caller's. With one
// thread the task has run, on the calling thread, when runBeside returns. For work that shares
// nothing with what the caller does meanwhile, so that no result depends on the timing.
BesideTask runBeside(std::function<void()> task);

}  // namespace korva
