#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessil {

/// Threads that run jobs as they come, at most `maxThreads` at once, started as jobs need them. Jobs given
/// the same order key run one after another in the order they were submitted; others run at once. Its threads
/// block every signal.
class WorkerPool {
 public:
  /// A piece of work.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  explicit WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}
  /// Stops: jobs not started are dropped unrun, running ones are waited for.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs `job` on a thread of the pool. With `orderKey`, after every job submitted before it with the same
  /// key has run.
  void submit(std::unique_ptr<Job> job);
  void submitOrdered(uint64_t orderKey, std::unique_ptr<Job> job);
  /// Runs `job` after the jobs of `orderKey` submitted before it, at once when there are none; unlike
  /// submitOrdered, it holds back later jobs of that key only while it waits behind earlier ones.
  void submitAfterOrdered(uint64_t orderKey, std::unique_ptr<Job> job);
  /// Drops the jobs not started, waits for the running ones and ends the threads; no job runs after it. Not
  /// from a thread of the pool.
  void stop();
  /// Whether the calling thread is one of the pool's.
  bool isPoolThread() const;
  /// Jobs waiting for a thread, those waiting behind their order key included.
  size_t queuedJobs() const;
  /// Whether no job runs or waits.
  bool isIdle() const;

 private:
  struct Queued {
    std::unique_ptr<Job> job;
    bool ordered = false;
    uint64_t orderKey = 0;
  };
  // Queues a job ready to run and starts a thread when none is idle; under lock_.
  void enqueueLocked(Queued queued);
  void work();

  const size_t maxThreads_;
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Queued> jobs_;
  // For each order key with a job running or ready, the jobs that wait behind it.
  std::unordered_map<uint64_t, std::deque<std::unique_ptr<Job>>> waitingBehind_;
  size_t waitingBehindCount_ = 0;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tessil
