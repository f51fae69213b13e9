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
namespace {

// Referrers of one URL in the order they were first seen; none for a visit
// without referrer.
using referrer_list = std::vector<std::optional<std::string>>;

std::unique_ptr<string_map<referrer_list>> visited_urls;
std::unique_ptr<text_set> broken_urls;

}  // namespace

bool is_robots_file_url(std::string_view url)
{
  return url_text_equal(url_resolve_link(url, "/robots.txt"), url);
}

void spider_note_visit(std::string_view url, const char* referrer)
{
  if (is_robots_file_url(url))
    return;
  if (!visited_urls)
    visited_urls = std::make_unique<string_map<referrer_list>>(0);
  referrer_list* list = hash_table_lookup(*visited_urls, url);
  if (!list) {
    referrer_list fresh;
    fresh.push_back(referrer ? std::optional<std::string>(referrer) : std::nullopt);
    hash_table_store(*visited_urls, std::string(url), std::move(fresh));
    return;
  }
  if (!referrer)
    return;
  for (const std::optional<std::string>& r : *list)
    if (r && url_text_equal(*r, referrer))
      return;
  list->push_back(std::string(referrer));
}

void spider_note_broken(std::string_view url)
{
  if (is_robots_file_url(url))
    return;
  if (!broken_urls)
    broken_urls = std::make_unique<text_set>(0);
  text_set_insert(*broken_urls, url);
}

void spider_report(run_outcome& outcome)
{
  int count = broken_urls ? hash_table_entries(*broken_urls) : 0;
  if (count == 0) {
    log_puts(LOGL_NORMAL, _("Found no broken links.\n\n"));
    return;
  }
  if (count == 1)
    log_puts(LOGL_NORMAL, _("Found 1 broken link.\n\n"));
  else
    log_printf(LOGL_NORMAL, _("Found %d broken links.\n\n"), count);
  outcome.note_status(EXIT_SERVER_ERROR);
  std::vector<std::string> urls;
  text_set_to_list(*broken_urls, urls);
  for (const std::string& url : urls) {
    log_printf(LOGL_NORMAL, _("%s referred by:\n"), url.c_str());
    const referrer_list* list =
        visited_urls ? hash_table_lookup(std::as_const(*visited_urls), url) : nullptr;
    if (!list)
      continue;
    for (const std::optional<std::string>& r : *list)
      if (r)
        log_printf(LOGL_NORMAL, "    %s\n", r->c_str());
  }
  log_puts(LOGL_NORMAL, "\n");
}

}  // namespace drav
