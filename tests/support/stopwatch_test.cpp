/*
 * Tests a timer, a sleep and a random source. Clock readings are passed in by hand, so a clock set
 * back can be played without touching the system's; the sleep is timed against steady_clock while
 * a repeating SIGALRM breaks in.
 */
#include "support/stopwatch.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

namespace drav {
namespace {

TEST(Timer, NeverRunsBackwards)
{
  elapsed_timer t;
  t.started_sec = 1000;
  t.started_usec = 0;
  struct row {
    std::int64_t sec, usec;
    double expected;
  };
  // The clock goes forward, is set back an hour, then catches up again.
  const row rows[] = {
      {1001, 500000, 1.5}, {1005, 0, 5.0},  {-2595, 0, 5.0},
      {-2594, 0, 6.0},     {-2600, 0, 6.0}, {-2599, 250000, 7.25},
  };
  // All rows share one timer, so their order matters: after 5.0, the reading -2595 holds 5.0, and
  // -2594, a second later, gives 6.0.
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.sec << "." << r.usec);
    EXPECT_DOUBLE_EQ(timer_measure_at(t, r.sec, r.usec), r.expected);
    EXPECT_DOUBLE_EQ(timer_last(t), r.expected);
  }
  elapsed_timer live = timer_create();
  double a = timer_measure(live);
  EXPECT_GE(timer_measure(live), a);
}

// A type that a handler may write while the main flow reads it.
volatile sig_atomic_t interruptions = 0;
void count_interruption(int)
{
  interruptions = interruptions + 1;
}

TEST(SleepSeconds, SleepsTheWholeTimeThroughSignals)
{
  struct sigaction sa {};
  sa.sa_handler = count_interruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the sleep really is interrupted
  struct sigaction old {};
  sigaction(SIGALRM, &sa, &old);
  itimerval it{};
  it.it_value.tv_usec = 100000;
  it.it_interval.tv_usec = 100000;  // several interruptions
  interruptions = 0;
  setitimer(ITIMER_REAL, &it, nullptr);
  auto start = std::chrono::steady_clock::now();
  sleep_seconds(0.55);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  itimerval off{};
  // Disarmed first: a late SIGALRM that met a restored default action would end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  // Five ticks fit into 0.55 s; two are enough to show repeated interruption.
  EXPECT_GE(interruptions, 2);
  EXPECT_GE(took, 0.55);
}

TEST(RandomUnit, StaysInHalfOpenUnitRange)
{
  random_source random;
  double low = 1;
  double high = 0;
  for (int i = 0; i < 100000; ++i) {
    double x = random.unit();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    low = std::min(low, x);
    high = std::max(high, x);
  }
  EXPECT_LT(low, 0.01);
  EXPECT_GT(high, 0.99);
}

}  // namespace
}  // namespace drav
