// The robots rules of the sites a run has met, each site's file fetched
// once per host and port; parsing and fetching live with the crawl.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/hashmap.h"

namespace drav {

struct robots_rule {
  std::string path;  // without its leading "/"
  bool allowed = false;
  bool exact_agent = false;  // from a record that names this program's token
};

// The rules that apply to this program, in file order.
struct robots_rules {
  std::vector<robots_rule> rules;
};

// Shared by the run's jobs; each call is whole under the cache's own lock.
// Rules are handed out shared, so a job keeps reading the rules it got
// while another replaces them.
class robots_cache {
public:
  robots_cache() : sites_(0) {}
  robots_cache(const robots_cache&) = delete;
  robots_cache& operator=(const robots_cache&) = delete;

  // The rules cached for HOST:PORT (host compared ignoring case), or null
  // (not fetched yet, or none).
  std::shared_ptr<const robots_rules> get(std::string_view host, int port) const;

  // Stores RULES (possibly null) for HOST:PORT, replacing what was there.
  void put(std::string_view host, int port, std::shared_ptr<const robots_rules> rules);

  // FILE is the local copy of HOST:PORT's robots file that a crawl saved.
  void note_file(std::string_view host, int port, std::string_view file);

  // The user named HOST:PORT's robots file itself: its copy stays.
  void note_named(std::string_view host, int port);

  // The local copies saved only for their rules, each handed out once.
  std::vector<std::string> take_files_read_for_rules();

private:
  struct site {
    std::shared_ptr<const robots_rules> rules;
    std::string local_file;  // where a crawl saved it; empty: nowhere
    bool named = false;      // the user asked for the file itself
  };

  site& site_of(std::string_view host, int port);

  mutable std::mutex lock_;
  string_map_nocase<site> sites_;
};

}  // namespace drav
