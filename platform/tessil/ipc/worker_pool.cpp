#include "tessil/ipc/worker_pool.h"

#include <signal.h>

#include <algorithm>
#include <system_error>

namespace tessil {

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::unique_ptr<Job> job) {
  std::lock_guard guard(lock_);
  if (stopping_) return;
  enqueueLocked({std::move(job), false, 0});
}

void WorkerPool::submitOrdered(uint64_t orderKey, std::unique_ptr<Job> job) {
  std::lock_guard guard(lock_);
  if (stopping_) return;
  auto [behind, first] = waitingBehind_.try_emplace(orderKey);
  if (!first) {
    behind->second.push_back(std::move(job));
    ++waitingBehindCount_;
    return;
  }
  enqueueLocked({std::move(job), true, orderKey});
}

void WorkerPool::submitAfterOrdered(uint64_t orderKey, std::unique_ptr<Job> job) {
  std::lock_guard guard(lock_);
  if (stopping_) return;
  const auto behind = waitingBehind_.find(orderKey);
  if (behind == waitingBehind_.end()) {
    enqueueLocked({std::move(job), false, 0});
    return;
  }
  behind->second.push_back(std::move(job));
  ++waitingBehindCount_;
}

void WorkerPool::enqueueLocked(Queued queued) {
  jobs_.push_back(std::move(queued));
  if (idle_ > 0) {
    ready_.notify_one();
    return;
  }
  if (threads_.size() >= maxThreads_) return;
  // Signals are for the program's own threads: one that stops a host reaches it through a signalfd there.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // The system has no thread to give now: the job waits for one of the pool's own, and the next job tries
    // again. Thrown on, it would end the loop that submits, and with it every connection of the process.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void WorkerPool::work() {
  std::unique_lock guard(lock_);
  while (true) {
    ++idle_;
    ready_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    Queued queued = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    queued.job->run();
    queued.job.reset();
    guard.lock();
    if (stopping_) return;
    if (!queued.ordered) continue;
    auto behind = waitingBehind_.find(queued.orderKey);
    if (behind->second.empty()) {
      waitingBehind_.erase(behind);
      continue;
    }
    std::unique_ptr<Job> next = std::move(behind->second.front());
    behind->second.pop_front();
    --waitingBehindCount_;
    jobs_.push_front({std::move(next), true, queued.orderKey});
  }
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  std::deque<Queued> dropped;
  std::unordered_map<uint64_t, std::deque<std::unique_ptr<Job>>> droppedBehind;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(jobs_);
    droppedBehind.swap(waitingBehind_);
    waitingBehindCount_ = 0;
  }
  ready_.notify_all();
  for (std::thread& thread : threads) thread.join();
  // Dropped outside the lock: a job's destructor may answer its caller, which may submit again (refused now).
}

bool WorkerPool::isPoolThread() const {
  std::lock_guard guard(lock_);
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [self](const std::thread& thread) { return thread.get_id() == self; });
}

size_t WorkerPool::queuedJobs() const {
  std::lock_guard guard(lock_);
  return jobs_.size() + waitingBehindCount_;
}

bool WorkerPool::isIdle() const {
  std::lock_guard guard(lock_);
  // Jobs waiting behind their order key wait for one that runs or is queued.
  return jobs_.empty() && idle_ == threads_.size();
}

}  // namespace tessil
