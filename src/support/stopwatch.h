// Timers that never run backwards, sleeping through signals, and the
// random fraction for randomised waits.
// All times are seconds in double precision.
#pragma once

#include <cstdint>
#include <random>

namespace drav {

// Elapsed time of a download or a conversion run.
struct elapsed_timer {
  std::int64_t started_sec = 0;  // clock reading from which time is counted
  std::int64_t started_usec = 0;
  double last_elapsed = 0;  // the latest measurement
  double carried = 0;       // time accumulated before the start was moved
};

// A timer started now. It is a plain value: there is nothing to free.
elapsed_timer timer_create();

// Seconds since the timer started, never less than the previous result: a
// clock that steps back makes the timer pause at its last value.
double timer_measure(elapsed_timer& t);
// The same measurement against a given clock reading (the clock seam).
double timer_measure_at(elapsed_timer& t, std::int64_t now_sec, std::int64_t now_usec);

// The last measured value, without reading the clock.
double timer_last(const elapsed_timer& t);

// 0.1: the smallest interval the timer is assumed to resolve.
double timer_granularity();

// Sleeps at least SECONDS, resuming after interrupting signals; gives up
// silently on any other failure.
void sleep_seconds(double seconds);

// Pseudo-random fractions for randomised waits. Each job of a run has its
// own, so jobs never contend for an engine; it is seeded on first use from
// the time, the process id and its own address.
class random_source {
public:
  // A uniform pseudo-random number in [0, 1).
  double unit();

private:
  std::mt19937_64 engine_;
  bool seeded_ = false;
};

}  // namespace drav
