// Robots exclusion: each site's "/robots.txt", fetched once per host and
// port, parsed into allow and disallow rules for this program, and matched
// against URL paths.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct run_context;
struct parsed_url;

struct robots_rule {
  std::string path;  // without its leading "/"
  bool allowed = false;
  bool exact_agent = false;  // from a record that names this program's token
};

// The rules that apply to this program, in file order.
struct robots_rules {
  std::vector<robots_rule> rules;
};

// Parses the text of a robots file; never fails (bad lines are skipped).
std::unique_ptr<robots_rules> robots_parse(std::string_view text);

// Parses the file NAME; null (after "Cannot open %s: %s") when it cannot be
// read, which allows everything.
std::unique_ptr<robots_rules> robots_parse_file(const char* name);

// The rules cached for HOST:PORT, or null (not fetched yet, or none).
const robots_rules* robots_cache_get(std::string_view host, int port);

// Stores RULES (possibly null) for HOST:PORT, replacing what was there.
void robots_cache_put(std::string_view host, int port, std::unique_ptr<robots_rules> rules);

// FILE is the local copy of HOST:PORT's robots file that the crawl saved.
void robots_note_file(std::string_view host, int port, std::string_view file);

// URL was named by the user (command line or input file); when it is a
// robots file, its local copy stays after the crawl.
void robots_note_named(std::string_view url);

// Deletes the robots files RUN's crawls saved only to read their rules.
void robots_remove_files(run_context& run);

// Retrieves the robots file of the site of PAGE_URL. True with its local
// name in LOCAL_FILE when it was retrieved. AUTH_ORIGIN as for fetch_url.
bool robots_fetch(run_context& run, const char* page_url, std::optional<std::string>& local_file,
                  const parsed_url* auth_origin = nullptr);

// Whether RULES (null: no rules) allow PATH (a URL record's path, no leading
// "/"). The first rule whose path is a prefix decides.
bool robots_path_allowed(const robots_rules* rules, std::string_view path);

}  // namespace drav
