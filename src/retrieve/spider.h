// The broken-link report of spider mode: which pages referred to each visited
// URL, and which URLs turned out not to exist.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieve/outcome.h"
#include "support/hashmap.h"

namespace drav {

// True when URL is the robots file of its own site: the crawl fetches it
// for itself, so it is never a visit of the report.
bool is_robots_file_url(std::string_view url);

// The run's report, shared by its jobs; each call is whole under the
// report's own lock.
class spider_report {
public:
  spider_report() : visited_(0), broken_(0) {}
  spider_report(const spider_report&) = delete;
  spider_report& operator=(const spider_report&) = delete;

  // Records a visit of URL, referred by REFERRER (null: none).
  void note_visit(std::string_view url, const char* referrer);

  // Records that URL does not exist.
  void note_broken(std::string_view url);

  // Logs the broken links with their referring pages; a broken link makes
  // OUTCOME a server error.
  void write(run_outcome& outcome) const;

private:
  // Referrers of one URL in the order they were first seen; none for a
  // visit without referrer.
  using referrer_list = std::vector<std::optional<std::string>>;

  mutable std::mutex lock_;
  string_map<referrer_list> visited_;
  text_set broken_;
};

}  // namespace drav
