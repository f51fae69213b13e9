#include "retrieve/tries.h"

#include "log/log.h"
#include "retrieve/run-context.h"
#include "settings/settings.h"
#include "support/stopwatch.h"

namespace drav {

void pause_between_tries(run_context& run, int try_number)
{
  if (!run.shared_part.paused_once.test_and_set())
    return;
  const options& set = run.set;
  if (set.waitretry != 0 && try_number >= 2) {
    double wait = try_number - 1;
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
