/*
 * Tests a job pool whose jobs are callables that receive the index of the worker running them.
 * With one worker the job runs inside submit; the other tests use several workers and watch
 * overlap, the bound on the queue, dropping and shutdown through atomics and mutexes. Jobs refer
 * to locals of the test, so each test waits for the pool to be idle or destroyed before it reads
 * the final counts.
 */
#include "fetch/job-pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace drav {
namespace {

using namespace std::chrono_literals;

TEST(JobPool, OneWorkerRunsEachJobInsideSubmitOnTheCallersThread)
{
  job_pool pool(1);
  std::vector<int> order;
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i)
    pool.submit([&, i](int worker) {
      EXPECT_EQ(worker, 0);
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
    });
  // Nothing is left for later: the jobs ran as they were handed over.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  pool.wait_idle();
  EXPECT_EQ(pool.drop_queued(), 0);
}

TEST(JobPool, WorkersRunJobsSideBySideWithIndicesInRange)
{
  constexpr int workers = 4;
  job_pool pool(workers);
  ASSERT_EQ(pool.workers(), workers);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::mutex lock;
  std::set<int> seen;
  for (int i = 0; i < 40; ++i) {
    pool.wait_for_room();
    pool.submit([&](int worker) {
      int now = ++running;
      int prev = most.load();
      // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends as
      // soon as another worker has stored a value at least as high.
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        seen.insert(worker);
      }
      // Keeps each job running long enough for others to start beside it, which the check for
      // overlap needs.
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(most.load(), workers);
  EXPECT_GT(most.load(), 1);  // they did overlap
  for (int w : seen) {
    EXPECT_GE(w, 0);
    EXPECT_LT(w, workers);
  }
}

TEST(JobPool, WaitForRoomBoundsTheQueueAndDropQueuedCancelsOnlyWhatHasNotStarted)
{
  job_pool pool(2);
  std::mutex gate;
  // The test holds the gate before the first submit, so a job that starts counts itself and then
  // blocks.
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<int> started{0};
  auto blocked = [&](int) {
    ++started;
    std::lock_guard<std::mutex> pass(gate);
  };
  // Two jobs hold both workers; the queue then takes up to two more.
  for (int i = 0; i < 4; ++i) {
    pool.wait_for_room();
    pool.submit(blocked);
  }
  // Until both workers have taken a job, the number still queued is not settled, and drop_queued
  // must find exactly two.
  while (started.load() < 2)
    std::this_thread::sleep_for(1ms);
  std::atomic<bool> room{false};
  std::thread waiter([&] {
    pool.wait_for_room();
    room = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(room.load());  // two queued, two workers: no room
  EXPECT_EQ(pool.drop_queued(), 2);
  // The gate is still closed here, so no running job can have finished: only the drop can have let
  // the waiter through.
  waiter.join();
  EXPECT_TRUE(room.load());
  closed.unlock();
  pool.wait_idle();
  EXPECT_EQ(started.load(), 2);
}

TEST(JobPool, EndingThePoolRunsWhatIsQueuedAndCapturesEndBeforeIdle)
{
  std::atomic<int> done{0};
  auto token = std::make_shared<int>(0);
  {
    job_pool pool(3);
    for (int i = 0; i < 12; ++i)
      pool.submit([&done, token](int) {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    pool.wait_idle();
    // Every copy of the token held by a job is gone once the pool is idle.
    EXPECT_EQ(token.use_count(), 1);
    for (int i = 0; i < 5; ++i)
      pool.submit([&done](int) { ++done; });
  }
  // 12 jobs ran before the idle point and 5 more were left to the destructor, so 17 shows that it
  // finishes the queue instead of discarding it.
  EXPECT_EQ(done.load(), 17);
}

TEST(JobPool, WorkersLeaveTheHandledSignalsToTheMainThread)
{
  job_pool pool(2);
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i)
    pool.submit([&](int) {
      sigset_t now;
      // With a null set the first argument is ignored and the mask stays as it is; the call only
      // reports the mask of the worker's own thread.
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      if (sigismember(&now, SIGHUP) == 1 && sigismember(&now, SIGUSR1) == 1 &&
          sigismember(&now, SIGINT) == 1)
        ++blocked;
    });
  pool.wait_idle();
  EXPECT_EQ(blocked.load(), 2);
}

}  // namespace
}  // namespace drav
