#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <thread>
#include <vector>

namespace korva {

namespace {

// Ranges per thread: the cost per index varies (edgels near strong edges load more profiles), so
// a few ranges per thread, taken as threads become free, keep the threads busy to the end.
constexpr std::size_t rangesPerThread = 4;

// Set on the threads that run ranges (workers, and the caller while it joins in), so that a
// parallelFor inside one runs inline instead of waiting for threads that are busy with its caller.
thread_local bool insideParallelFor = false;

// Threads that wait for a job, take its ranges one by one with the caller, and go back to waiting.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned int workers) : side_([this] { serveBeside(); }) {
    for (unsigned int k = 0; k < workers; ++k) threads_.emplace_back([this] { serve(); });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    besideWake_.notify_all();
    for (std::thread& t : threads_) t.join();
    side_.join();
  }

  unsigned int threads() const { return static_cast<unsigned int>(threads_.size()) + 1; }

  // Queues job for the thread that runs work beside the callers of the pool.
  void runBeside(std::packaged_task<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      besideJobs_.push_back(std::move(job));
    }
    besideWake_.notify_all();
  }

  // Runs range(0) ... range(ranges - 1) on the workers and the calling thread. Returns false,
  // having run nothing, when another caller holds the pool.
  bool run(std::size_t ranges, const std::function<void(std::size_t)>& range) {
    std::unique_lock<std::mutex> runLock(runMutex_, std::try_to_lock);
    if (!runLock.owns_lock()) return false;
    std::vector<std::exception_ptr> failures(ranges);
    const Job job{&range, &failures, ranges};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      next_.store(0, std::memory_order_relaxed);
      ++generation_;
    }
    // Only as many workers as there are ranges besides the caller's are woken: a short loop on a
    // large pool would otherwise wake every thread to find nothing left.
    const std::size_t helpers = std::min<std::size_t>(ranges - 1, threads_.size());
    for (std::size_t k = 0; k < helpers; ++k) wake_.notify_one();
    insideParallelFor = true;
    takeRanges(job);
    insideParallelFor = false;
    {
      // The job stays published until every worker that took it up has left it, so that none can
      // take a range of the next job with this one's function.
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return busy_ == 0; });
      job_ = Job();
    }
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
    return true;
  }

 private:
  struct Job {
    const std::function<void(std::size_t)>* range = nullptr;
    std::vector<std::exception_ptr>* failures = nullptr;
    std::size_t ranges = 0;
  };

  void takeRanges(const Job& job) {
    for (std::size_t k = next_.fetch_add(1); k < job.ranges; k = next_.fetch_add(1)) {
      try {
        (*job.range)(k);
      } catch (...) {
        (*job.failures)[k] = std::current_exception();
      }
    }
  }

  void serve() {
    insideParallelFor = true;
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && job_.range); });
      if (stopping_) return;
      seen = generation_;
      const Job job = job_;
      ++busy_;
      lock.unlock();
      takeRanges(job);
      lock.lock();
      if (--busy_ == 0) done_.notify_all();
    }
  }

  // One thread, kept for the pool's life, so that the memory its work allocates is reused.
  void serveBeside() {
    insideParallelFor = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      besideWake_.wait(lock, [this] { return stopping_ || !besideJobs_.empty(); });
      if (besideJobs_.empty()) return;
      std::packaged_task<void()> job = std::move(besideJobs_.front());
      besideJobs_.pop_front();
      lock.unlock();
      job();  // its exception goes to the job's future
      lock.lock();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex runMutex_;  // one job at a time
  std::mutex mutex_;     // guards everything below but next_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::condition_variable besideWake_;
  std::deque<std::packaged_task<void()>> besideJobs_;
  Job job_;
  unsigned long generation_ = 0;
  unsigned int busy_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> next_{0};
  std::thread side_;  // started last, once everything it uses is built
};

// Never destroyed: exit() may come from anywhere (the protocol adapter ends the process on a
// client's quit), also in a forked child where the workers do not exist and could not be joined;
// the process's end stops them.
std::unique_ptr<WorkerPool>& pool() {
  static auto* const instance = new std::unique_ptr<WorkerPool>();
  return *instance;
}

}  // namespace

unsigned int defaultThreadCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  unsigned int available = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    available = static_cast<unsigned int>(CPU_COUNT(&cpus));
  }
  return std::min(available, maxDefaultThreads);
}

unsigned int threadCountFromSetting(const char* value, std::ostream& diagnostics) {
  if (value == nullptr) return defaultThreadCount();
  char* end = nullptr;
  errno = 0;
  const long asked = std::strtol(value, &end, 10);
  const bool whole = end != value && *end == '\0' && errno == 0 && value[0] != '+' &&
                     value[0] != '-' && value[0] != ' ';
  if (whole && asked >= 1 && asked <= static_cast<long>(maxThreads)) {
    return static_cast<unsigned int>(asked);
  }
  const unsigned int fallback = defaultThreadCount();
  diagnostics << "korva: KORVA_THREADS='" << value << "' is not a whole number from 1 to "
              << maxThreads << "; using " << fallback << " threads\n";
  return fallback;
}

void setThreadCount(unsigned int threads) {
  // OpenCV's own loops run on the thread that calls them: its pool would compete with this one for
  // the same cores.
  cv::setNumThreads(0);
  pool().reset();
  if (threads > 1) pool() = std::make_unique<WorkerPool>(threads - 1);
}

unsigned int threadCount() { return pool() ? pool()->threads() : 1; }

void parallelFor(std::size_t n, std::size_t minPerRange,
                 const std::function<void(std::size_t, std::size_t)>& work) {
  const std::size_t least = std::max<std::size_t>(minPerRange, 1);
  const unsigned int threads = threadCount();
  if (threads == 1 || n < 2 * least || insideParallelFor) {
    work(0, n);
    return;
  }
  const std::size_t ranges = std::min<std::size_t>(n / least, rangesPerThread * threads);
  const std::size_t size = n / ranges;
  const std::size_t longer = n % ranges;  // the first `longer` ranges hold one index more
  const auto range = [&](std::size_t k) {
    const std::size_t begin = k * size + std::min(k, longer);
    work(begin, begin + size + (k < longer ? 1 : 0));
  };
  if (!pool()->run(ranges, range)) work(0, n);
}

BesideTask::~BesideTask() {
  if (done_.valid()) done_.wait();
}

void BesideTask::get() { done_.get(); }

BesideTask runBeside(std::function<void()> task) {
  std::packaged_task<void()> job(std::move(task));
  BesideTask started(job.get_future());
  if (threadCount() == 1) {
    job();
  } else {
    pool()->runBeside(std::move(job));
  }
  return started;
}

}  // namespace korva
