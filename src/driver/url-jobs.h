// The run's list of URLs (the command line's, then the input file's)
// retrieved several at once: each URL is one job, with its own retries,
// resumption and time-stamping, on a worker of a job_pool; the results stay
// per URL and the run's status is the worst of them, as with one job.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "retrieve/result.h"

namespace drav {

struct options;
struct run_shared;
struct run_context;

// The local names a listed URL may write: NAME, the name it starts from, or,
// when WHOLE_DIR, any name in DIR (an FTP listing, a glob or -N's listing
// decide them only once the listing is in). An empty NAME and DIR: none the
// list needs to keep apart (the body goes to -O, or the URL does not parse).
struct listed_names {
  std::string dir;
  std::string name;
  bool whole_dir = false;
};

// The listed_names of URL_TEXT under SET.
[[nodiscard]] listed_names names_of_listed_url(const options& set, std::string_view url_text);

// Whether two listed URLs could write the same local file.
[[nodiscard]] bool listed_names_collide(const listed_names& a, const listed_names& b);

// Retrieves one listed URL: INDEX is its place in the list; RUN is the
// worker's context, whose `document` is where this URL's -O body goes.
using listed_retrieval = std::function<retr_result(run_context& run, int index)>;

// Calls RETRIEVE for the indices 0 .. COUNT - 1 on up to `jobs` workers,
// each with a run_context of its own over SHARED; a later index may start
// before an earlier one has ended. Under -O each body is first spooled to a
// temporary file of its own, and the spools join the target in index order,
// so the document holds the bodies in the order of the list whatever order
// they arrive in. STOP, when given, is asked before each index starts: true
// ends the list there (the quota). NAMES, when given, tells what each index
// may write: an index waits until no running one could write the same file,
// so that two URLs of one name end as they would one after the other (the
// later one numbered, compared with -N, or told the file is already there)
// instead of racing for the name. Returns the result of the last index
// retrieved.
[[nodiscard]] retr_result
retrieve_listed_urls(run_shared& shared, int count, const listed_retrieval& retrieve,
                     const std::function<bool()>& stop = nullptr,
                     const std::function<listed_names(int index)>& names = nullptr);

}  // namespace drav
