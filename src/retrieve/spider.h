// The broken-link report of spider mode: which pages referred to each visited
// URL, and which URLs turned out not to exist.
#pragma once

#include <string_view>

#include "retrieve/outcome.h"

namespace drav {

// Records a visit of URL, referred by REFERRER (null: none).
void spider_note_visit(std::string_view url, const char* referrer);

// Records that URL does not exist.
void spider_note_broken(std::string_view url);

// True when URL is the robots file of its own site: the crawl fetches it
// for itself, so it is never a visit of the report.
bool is_robots_file_url(std::string_view url);

// Logs the broken links with their referring pages.
void spider_report(run_outcome& outcome);

}  // namespace drav
