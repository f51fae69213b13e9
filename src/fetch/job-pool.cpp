/*
 * Runs jobs on a fixed set of threads that share one queue, guarded by one mutex. submit() appends
 * a job and wakes a worker through work_ready_; work() takes the oldest, runs it with the lock
 * released and signals changed_, on which wait_for_room() and wait_idle() sleep.
 */
#include "fetch/job-pool.h"

#include <utility>

#include "support/worker-signals.h"

namespace drav {

job_pool::job_pool(int workers) : workers_(workers < 1 ? 1 : workers)
{
  if (workers_ == 1)
    return;
  threads_.reserve(static_cast<std::size_t>(workers_));
  for (int i = 0; i < workers_; ++i)
    threads_.emplace_back([this, i] { work(i); });
}

job_pool::~job_pool()
{
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_)
    t.join();
}

void job_pool::submit(job j)
{
  if (threads_.empty()) {
    j(0);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(j));
  }
  work_ready_.notify_one();
}

void job_pool::wait_for_room()
{
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return static_cast<int>(queue_.size()) < workers_; });
}

void job_pool::wait_idle()
{
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return queue_.empty() && running_ == 0; });
}

int job_pool::drop_queued()
{
  int dropped = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped = static_cast<int>(queue_.size());
    queue_.clear();
  }
  changed_.notify_all();
  return dropped;
}

void job_pool::work(int worker)
{
  block_handled_signals();
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_ready_.wait(hold, [this] { return ending_ || !queue_.empty(); });
    // The queue is tested here, not ending_, so jobs queued before the destructor ran are still
    // carried out before a worker leaves.
    if (queue_.empty())
      return;
    job j = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the lock is released; otherwise wait_idle could see an empty queue and a zero
    // count while this job is still in hand.
    ++running_;
    hold.unlock();
    changed_.notify_all();
    j(worker);
    // The job's captures end before the pool says it is idle, so that
    // whatever they refer to may go as soon as wait_idle returns.
    j = nullptr;
    hold.lock();
    --running_;
    changed_.notify_all();
  }
}

}  // namespace drav
