#include "retrieve/tries.h"

#include "log/log.h"
#include "settings/settings.h"
#include "support/stopwatch.h"

namespace drav {
namespace {

// Set until the first pause of the run, so the first request never waits.
bool first_retrieval = true;

}  // namespace

void pause_between_tries(int try_number)
{
  if (first_retrieval) {
    first_retrieval = false;
    return;
  }
  if (opt.waitretry != 0 && try_number >= 2) {
    double wait = try_number - 1;
    sleep_seconds(wait < opt.waitretry ? wait : opt.waitretry);
    return;
  }
  if (opt.wait == 0)
    return;
  if (opt.randomwait && try_number <= 1) {
    double sleep = opt.wait * (random_unit() + 0.5);
    debug_printf("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait, sleep);
    sleep_seconds(sleep);
    return;
  }
  sleep_seconds(opt.wait);
}

void retry_notice(int try_number, int tries)
{
  if (try_number == tries)
    log_puts(LOGL_VERBOSE, _("Giving up.\n\n"));
  else
    log_puts(LOGL_VERBOSE, _("Retrying.\n\n"));
}

}  // namespace drav
