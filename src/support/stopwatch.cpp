#include "support/stopwatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sys/time.h>

namespace drav {
namespace {

// A monotonic clock is immune to most steps, but the pause-on-step rule
// stays so that any clock source keeps the timer non-decreasing.
void read_clock(std::int64_t& sec, std::int64_t& usec)
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  sec = ts.tv_sec;
  usec = ts.tv_nsec / 1000;
}

}  // namespace

elapsed_timer timer_create()
{
  elapsed_timer t;
  read_clock(t.started_sec, t.started_usec);
  return t;
}

double timer_measure_at(elapsed_timer& t, std::int64_t now_sec, std::int64_t now_usec)
{
  double elapsed = t.carried + static_cast<double>(now_sec - t.started_sec) +
                   static_cast<double>(now_usec - t.started_usec) / 1000000.0;
  if (elapsed < t.last_elapsed) {
    t.started_sec = now_sec;
    t.started_usec = now_usec;
    t.carried = t.last_elapsed;
    elapsed = t.last_elapsed;
  }
  t.last_elapsed = elapsed;
  return elapsed;
}

double timer_measure(elapsed_timer& t)
{
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  read_clock(sec, usec);
  return timer_measure_at(t, sec, usec);
}

double timer_last(const elapsed_timer& t)
{
  return t.last_elapsed;
}

double timer_granularity()
{
  return 0.1;
}

void sleep_seconds(double seconds)
{
  timespec want{};
  want.tv_sec = static_cast<time_t>(seconds);
  want.tv_nsec = static_cast<long>((seconds - static_cast<double>(want.tv_sec)) * 1e9);
  timespec rest{};
  while (nanosleep(&want, &rest) < 0 && errno == EINTR)
    want = rest;
}

double random_source::unit()
{
  if (!seeded_) {
    // Two jobs started in the same second differ by their address.
    engine_.seed(static_cast<std::uint64_t>(std::time(nullptr)) ^
                 static_cast<std::uint64_t>(getpid()) ^ reinterpret_cast<std::uintptr_t>(this));
    seeded_ = true;
  }
  // The top 53 bits make a double in [0, 1) exactly; 1 is unreachable.
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

}  // namespace drav
