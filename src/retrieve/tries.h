// The policy between the tries of one download, shared by the protocols.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "support/hashmap.h"

namespace drav {

struct run_context;

// When each host may next be asked, so that with several jobs `wait` spaces
// the retrievals from one host rather than those of one job. Shared by the
// jobs of a run.
class host_pacing {
public:
  // The seconds to sleep before a retrieval from HOST may start: none for a
  // host not asked yet, else until GAP seconds after the start reserved
  // before. The start is reserved at once, so the next caller queues behind.
  [[nodiscard]] double reserve(std::string_view host, double gap);

private:
  std::mutex lock_;
  string_map_nocase<double> next_{0};  // earliest next start, steady-clock seconds
};

// Waits before try TRY_NUMBER of a retrieval from HOST as `wait`,
// `waitretry` and `randomwait` of RUN's settings say. With one job the first
// call of the run never waits; with several, `wait` (or the random wait) is
// kept between the starts of retrievals from one host, whichever jobs make
// them, and the first retrieval from a host does not wait.
void pause_between_tries(run_context& run, int try_number, std::string_view host);

// "Giving up." when TRY_NUMBER equals TRIES, else "Retrying.".
void retry_notice(int try_number, int tries);

}  // namespace drav
