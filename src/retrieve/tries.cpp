/*
 * Decides how long a job sleeps before a try and logs what follows a failed one. With several
 * jobs, ordinary waits are booked per host in a shared table, while growing retry waits are slept
 * by the job alone; with one job nothing is booked.
 */
#include "retrieve/tries.h"

#include <chrono>

#include "log/log.h"
#include "retrieve/run-context.h"
#include "settings/settings.h"
#include "support/stopwatch.h"

namespace drav {

double host_pacing::reserve(std::string_view host, double gap)
{
  using clock = std::chrono::steady_clock;
  const double now = std::chrono::duration<double>(clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> hold(lock_);
  double* next = hash_table_lookup(next_, host);
  // With a gap of 2, a first call at 100 starts at once and books 102; a call at 101 then returns
  // 1 and books 104.
  const double start = next && *next > now ? *next : now;
  if (next)
    *next = start + gap;
  else
    hash_table_store(next_, std::string(host), start + gap);
  return start - now;
}

void pause_between_tries(run_context& run, int try_number, std::string_view host)
{
  const options& set = run.set;
  if (set.jobs > 1 && !(set.waitretry != 0 && try_number >= 2)) {
    // Uses up the run's free first pause, so that a later retry taking the path below does not
    // skip its wait.
    run.shared_part.paused_once.test_and_set();
    if (set.wait == 0)
      return;
    double gap = set.wait;
    if (set.randomwait && try_number <= 1)
      gap = set.wait * (run.random.unit() + 0.5);
    const double pause = run.shared_part.pacing.reserve(host, gap);
    if (pause > 0)
      sleep_seconds(pause);
    return;
  }
  if (!run.shared_part.paused_once.test_and_set())
    return;
  if (set.waitretry != 0 && try_number >= 2) {
    double wait = try_number - 1;
    // Grows by one second per try up to the cap: with waitretry 3, tries 2, 3 and 6 wait 1, 2 and
    // 3 seconds.
    sleep_seconds(wait < set.waitretry ? wait : set.waitretry);
    return;
  }
  if (set.wait == 0)
    return;
  if (set.randomwait && try_number <= 1) {
    double sleep = set.wait * (run.random.unit() + 0.5);
    debug_printf("sleep_between_retrievals: avg=%f,sleep=%f\n", set.wait, sleep);
    sleep_seconds(sleep);
    return;
  }
  sleep_seconds(set.wait);
}

void retry_notice(int try_number, int tries)
{
  if (try_number == tries)
    log_puts(LOGL_VERBOSE, _("Giving up.\n\n"));
  else
    log_puts(LOGL_VERBOSE, _("Retrying.\n\n"));
}

}  // namespace drav
