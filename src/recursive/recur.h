// The recursive crawl: a start URL and, breadth first, everything reachable
// from it through the links of downloaded pages, within the depth, host,
// directory, name, robots and quota limits of the settings.
#pragma once

#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

#include "retrieve/registry.h"

namespace drav {

struct run_context;

struct parsed_url;
class retrieval_report;
struct urlpos;

// URL texts queued, once queued, or refused by the robots rules in one crawl.
// The blacklist of one crawl lives in the marks of the run's URL texts: a
// URL is on it when its mark is this crawl's number. So a URL costs no
// table entry beyond the one that already holds its text.
struct crawl_blacklist {
  explicit crawl_blacklist(url_pool& pool) : urls(pool), id(pool.new_mark()) {}
  url_pool& urls;
  int id;  // this crawl's number, unique in the run
};

// Adds URL and returns the one stored copy of its text.
const char* blacklist_add(crawl_blacklist& bl, std::string_view url);
bool blacklist_has(const crawl_blacklist& bl, std::string_view url);

struct queue_entry {
  const char* url = nullptr;      // canonical text, a shared copy
  const char* referer = nullptr;  // page that linked to it; null for the start URL
  int depth = 0;
  bool html_allowed = false;  // may be parsed for links once downloaded
};

// First in, first out, with the highest count seen for the debug output.
struct crawl_queue {
  std::deque<queue_entry> entries;
  int count = 0;
  int maxcount = 0;
};

void queue_push(crawl_queue& q, const char* url, const char* referer, int depth, bool html_allowed);
// False when the queue is empty.
bool queue_pop(crawl_queue& q, queue_entry& out);

// Crawls from START_URL. RR_OK when the crawl ran to its end, RR_QUOTA_EXCEEDED
// past `quota`, RR_FILE_WRITE_ERROR after a local write error, RR_BAD_URL when
// START_URL does not parse.
// REPORT, when given, gets a record for each URL retrieved or refused.
int recursive_retrieve(run_context& run, const char* start_url, retrieval_report* report = nullptr);

// Called before the robots file of SITE is fetched for a decision: a crawl
// with fetches in flight lets them end first.
struct robots_gate {
  void (*wait)(void* arg, const parsed_url& site) = nullptr;
  void* arg = nullptr;
};

// Whether LINK, found on PARENT at DEPTH of the crawl from START, is to be
// queued. Writes the reasons as debug lines; RULE (when given) receives the
// name of the rule that refused a link the crawl has not met before.
bool download_child_p(run_context& run, const urlpos& link, const parsed_url& parent, int depth,
                      const parsed_url& start, crawl_blacklist& blacklist,
                      const char** rule = nullptr, const robots_gate* gate = nullptr);

// Whether a page that REQUESTED redirected to NEW_URL may still be descended.
bool redirect_allowed(run_context& run, const char* new_url, const char* requested, int depth,
                      const parsed_url& start, crawl_blacklist& blacklist,
                      const robots_gate* gate = nullptr);

}  // namespace drav
