// The run's list of URLs (the command line's, then the input file's)
// retrieved several at once: each URL is one job, with its own retries,
// resumption and time-stamping, on a worker of a job_pool; the results stay
// per URL and the run's status is the worst of them, as with one job.
#pragma once

#include <functional>

#include "retrieve/result.h"

namespace drav {

struct run_shared;
struct run_context;

// Retrieves one listed URL: INDEX is its place in the list; RUN is the
// worker's context, whose `document` is where this URL's -O body goes.
using listed_retrieval = std::function<retr_result(run_context& run, int index)>;

// Calls RETRIEVE for the indices 0 .. COUNT - 1 on up to `jobs` workers,
// each with a run_context of its own over SHARED; a later index may start
// before an earlier one has ended. Under -O each body is first spooled to a
// temporary file of its own, and the spools join the target in index order,
// so the document holds the bodies in the order of the list whatever order
// they arrive in. STOP, when given, is asked before each index starts: true
// ends the list there (the quota). Returns the result of the last index
// retrieved.
[[nodiscard]] retr_result retrieve_listed_urls(run_shared& shared, int count,
                                               const listed_retrieval& retrieve,
                                               const std::function<bool()>& stop = nullptr);

}  // namespace drav
