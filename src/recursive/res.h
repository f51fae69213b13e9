// Robots exclusion: each site's "/robots.txt", fetched once per host and
// port, parsed into allow and disallow rules for this program, and matched
// against URL paths.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieve/robots-cache.h"

namespace drav {

struct run_context;
struct parsed_url;

// Parses the text of a robots file; never fails (bad lines are skipped).
std::unique_ptr<robots_rules> robots_parse(std::string_view text);

// Parses the file NAME; null (after "Cannot open %s: %s") when it cannot be
// read, which allows everything.
std::unique_ptr<robots_rules> robots_parse_file(const char* name);

// URL was named by the user (command line or input file); when it is a
// robots file, its local copy stays after RUN's crawls.
void robots_note_named(run_context& run, std::string_view url);

// Deletes the robots files RUN's crawls saved only to read their rules.
void robots_remove_files(run_context& run);

// Retrieves the robots file of the site of PAGE_URL, as it is whatever
// time-stamping or spider mode RUN's settings ask for pages. True with its
// local name in LOCAL_FILE when it was retrieved. AUTH_ORIGIN as for
// fetch_url.
bool robots_fetch(run_context& run, const char* page_url, std::optional<std::string>& local_file,
                  const parsed_url* auth_origin = nullptr);

// Whether RULES (null: no rules) allow PATH (a URL record's path, no leading
// "/"). The first rule whose path is a prefix decides.
bool robots_path_allowed(const robots_rules* rules, std::string_view path);

}  // namespace drav
