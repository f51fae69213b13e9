// The policy between the tries of one download, shared by the protocols.
#pragma once

namespace drav {

struct run_context;

// Waits before try TRY_NUMBER as `wait`, `waitretry` and `randomwait` of
// RUN's settings say; the first call of the run (of any of its jobs) never
// waits.
void pause_between_tries(run_context& run, int try_number);

// "Giving up." when TRY_NUMBER equals TRIES, else "Retrying.".
void retry_notice(int try_number, int tries);

}  // namespace drav
