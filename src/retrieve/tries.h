// The policy between the tries of one download, shared by the protocols.
#pragma once

namespace drav {

// Waits before try TRY_NUMBER as `wait`, `waitretry` and `randomwait` say;
// the first call of the run never waits.
void pause_between_tries(int try_number);

// "Giving up." when TRY_NUMBER equals TRIES, else "Retrying.".
void retry_notice(int try_number, int tries);

}  // namespace drav
