/*
 * Collects visits and missing URLs while the crawl runs and turns them into the closing report.
 * Jobs fill two tables, one from visited URL to referrers and one of broken URLs, and the report
 * joins them by URL text. Robots files stay out of both.
 */
#include "retrieve/spider.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "retrieve/outcome.h"
#include "support/hashmap.h"
#include "url/url.h"

namespace drav {

bool is_robots_file_url(std::string_view url)
{
  // The link starts at the site's root, so a robots.txt inside a subdirectory does not match.
  return url_text_equal(url_resolve_link(url, "/robots.txt"), url);
}

void spider_report::note_visit(std::string_view url, const char* referrer)
{
  if (is_robots_file_url(url))
    return;
  const std::lock_guard<std::mutex> hold(lock_);
  referrer_list* list = hash_table_lookup(visited_, url);
  if (!list) {
    referrer_list fresh;
    // A first visit without referrer still gets an entry, holding one empty slot that the report
    // skips.
    fresh.push_back(referrer ? std::optional<std::string>(referrer) : std::nullopt);
    hash_table_store(visited_, std::string(url), std::move(fresh));
    return;
  }
  if (!referrer)
    return;
  for (const std::optional<std::string>& r : *list)
    if (r && url_text_equal(*r, referrer))
      return;
  list->push_back(std::string(referrer));
}

void spider_report::note_broken(std::string_view url)
{
  if (is_robots_file_url(url))
    return;
  const std::lock_guard<std::mutex> hold(lock_);
  text_set_insert(broken_, url);
}

void spider_report::write(run_outcome& outcome) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  int count = hash_table_entries(broken_);
  if (count == 0) {
    log_puts(LOGL_NORMAL, _("Found no broken links.\n\n"));
    return;
  }
  if (count == 1)
    log_puts(LOGL_NORMAL, _("Found 1 broken link.\n\n"));
  else
    log_printf(LOGL_NORMAL, _("Found %d broken links.\n\n"), count);
  // Reached only with at least one broken link; otherwise the outcome is left untouched.
  outcome.note_status(EXIT_SERVER_ERROR);
  std::vector<std::string> urls;
  text_set_to_list(broken_, urls);
  for (const std::string& url : urls) {
    log_printf(LOGL_NORMAL, _("%s referred by:\n"), shown_url(url).c_str());
    const referrer_list* list = hash_table_lookup(visited_, url);
    // A broken URL with no recorded visit keeps its heading but lists no pages.
    if (!list)
      continue;
    for (const std::optional<std::string>& r : *list)
      if (r)
        log_printf(LOGL_NORMAL, "    %s\n", shown_url(*r).c_str());
  }
  log_puts(LOGL_NORMAL, "\n");
}

}  // namespace drav
