// The workers that run a run's retrievals side by side: a fixed number of
// threads taking queued jobs oldest first.
//
// How to use it (the command-line URLs and the crawl both do):
// - Make one pool of `jobs` workers for the stretch of the run that has
//   work to share out, and give every worker its own run_context over the
//   run's one run_shared (the worker's index, 0 .. workers() - 1, picks
//   it): a job's per-download state is then never seen by another thread.
// - submit() queues a job; it runs on some worker, in submission order of
//   starting, not of ending. Whatever a job hands back (a result, a
//   finished flag) goes through state the caller owns and guards; the
//   pool knows nothing of results, so the caller decides in what order
//   they are committed (the input order of -O bodies, the breadth-first
//   order of a crawl).
// - wait_for_room() before each submit keeps the queue no longer than the
//   number of workers, so that a long input list or frontier is not copied
//   into the queue at once; wait_idle() waits for all of them.
// - With one worker no thread is started: submit() runs the job at once on
//   the calling thread, so a run of one job behaves exactly as a plain loop
//   would. Callers therefore never hold a lock around submit() that the
//   job itself takes.
// The workers block the signals the program handles (SIGHUP, SIGUSR1,
// SIGWINCH, SIGINT, SIGTERM), so those reach the thread that made the pool
// and a worker's reads and writes are not cut short by them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drav {

class job_pool {
public:
  // A job; WORKER is the index of the worker running it.
  using job = std::function<void(int worker)>;

  // A pool of WORKERS workers (values below 1 count as 1).
  explicit job_pool(int workers);
  // Runs what is still queued, then ends the workers.
  ~job_pool();
  job_pool(const job_pool&) = delete;
  job_pool& operator=(const job_pool&) = delete;

  int workers() const { return workers_; }

  // Queues J to run on the next free worker (with one worker: runs it now).
  void submit(job j);

  // Waits until fewer jobs are queued than there are workers.
  void wait_for_room();

  // Waits until no job is queued or running.
  void wait_idle();

  // Drops the jobs not yet started (a running job ends as it would); returns
  // how many were dropped.
  int drop_queued();

private:
  void work(int worker);

  int workers_;
  std::mutex lock_;
  std::condition_variable work_ready_;  // a job was queued, or the pool ends
  std::condition_variable changed_;     // a job was taken or finished
  std::deque<job> queue_;
  int running_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace drav
