/*
 * Turns a text or HTML file of links into downloads and reports one result for the whole list. The
 * links are parsed first and each is passed to the robots bookkeeping. They are then fetched
 * either through the parallel job runner or one by one, and both paths use the same per-link
 * helper. The quota is consulted along the way and, once exceeded, decides the result.
 */
#include "driver/input-file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/init.h"
#include "driver/url-jobs.h"
#include "fetch/fetch.h"
#include "log/log.h"
#include "recursive/html-url.h"
#include "recursive/recur.h"
#include "recursive/res.h"
#include "retrieve/local-file.h"
#include "retrieve/outcome.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "support/files.h"
#include "url/url.h"

namespace drav {
namespace {

void delete_after_retrieval(const std::string& file)
{
  debug_printf("Removing file due to --delete-after in retrieve_from_file():\n");
  log_printf(LOGL_VERBOSE, _("Removing %s.\n"), file.c_str());
  if (std::remove(file.c_str()) != 0)
    log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
}

// One link of the file, crawled or fetched as the settings ask.
retr_result retrieve_link(run_context& run, urlpos& link, retrieval_report* report)
{
  // FTP links skip the recursive crawl unless a proxy serves them; they fall through to the single
  // fetch below.
  if ((run.set.recursive || run.set.pagerequisites) &&
      (link.url->scheme != SCH_FTP || url_uses_proxy(run.set, link.url->url.c_str())))
    return static_cast<retr_result>(recursive_retrieve(run, link.url->url.c_str(), report));
  std::optional<std::string> local;
  std::optional<std::string> final_url;
  int flags = 0;
  retr_result result = fetch_url(run, link.url->url.c_str(), &local, &final_url, nullptr, &flags,
                                 run.set.recursive, report);
  run.outcome.note(result);
  // The fetch may leave no local name, or name a file that is not on disk, so both are checked
  // before removal.
  if (local && run.set.deleteafter && path_exists(local->c_str())) {
    delete_after_retrieval(*local);
    flags &= ~DT_RETRIEVED;
  }
  return result;
}

}  // namespace

retr_result retrieve_url_file(run_context& run, const char* file, bool html, int* count,
                              retrieval_report* report)
{
  std::optional<link_list> links =
      html ? links_from_html_file(run.set, file, nullptr, nullptr, run.registry.charset_of(file))
           : links_from_text_file(run.set, file);
  // An input file that cannot be read is a failure of the run, not an empty
  // success.
  retr_result result = links ? RR_OK : RR_FILE_OPEN_ERROR;
  int n = 0;
  if (links)
    for (const urlpos& link : *links)
      robots_note_named(run, link.url->url);
  if (links && run.set.jobs > 1 && !run.set.recursive && !run.set.pagerequisites) {
    // Holds pointers into `links`, which must not grow or shrink while jobs run. Job indexes refer
    // to this filtered list.
    std::vector<urlpos*> wanted;
    for (urlpos& link : *links)
      if (!link.skip_download)
        wanted.push_back(&link);
    // Skipped links count too, as in the sequential loop.
    n = static_cast<int>(links->size());
    bool over_quota = false;
    result = retrieve_listed_urls(
        run.shared_part, static_cast<int>(wanted.size()),
        [&](run_context& job, int index) { return retrieve_link(job, *wanted[index], report); },
        [&] { return over_quota = quota_exceeded(run); },
        [&](int index) { return names_of_listed_url(run.set, wanted[index]->url->url); });
    if (over_quota)
      result = RR_QUOTA_EXCEEDED;
  } else if (links) {
    for (urlpos& link : *links) {
      // Counted before the skip and quota checks: with three links, the second skipped and the
      // quota hit at the third, `n` is 3 after one fetch.
      ++n;
      if (link.skip_download)
        continue;
      if (quota_exceeded(run)) {
        result = RR_QUOTA_EXCEEDED;
        break;
      }
      // Each link overwrites the last result, so without a quota stop the final fetched link
      // decides what is returned.
      result = retrieve_link(run, link, report);
    }
  }
  if (count)
    *count = n;
  return result;
}

}  // namespace drav
