// The recursive crawl: a start URL and, breadth first, everything reachable
// from it through the links of downloaded pages, within the depth, host,
// directory, name, robots and quota limits of the settings.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "support/hashmap.h"

namespace drav {

struct parsed_url;
struct urlpos;

// Stable storage for the URL texts of one crawl: the queue, the blacklist
// and the referers all point into it, so each text is held once.
struct text_arena {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t used = 0;      // bytes used in the last block
  std::size_t capacity = 0;  // size of the last block
};

// Copies TEXT (NUL-terminated) into the arena; the copy lives as long as it.
const char* arena_copy(text_arena& arena, std::string_view text);

// URL texts queued, once queued, or refused by the robots rules in one crawl.
struct crawl_blacklist {
  text_arena texts;
  hash_table<std::string_view, bool, text_key> set{0};
};

// Adds URL and returns the one stored copy of its text.
const char* blacklist_add(crawl_blacklist& bl, std::string_view url);
bool blacklist_has(const crawl_blacklist& bl, std::string_view url);

struct queue_entry {
  const char* url = nullptr;      // canonical text, in the blacklist's arena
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

void queue_push(crawl_queue& q, const char* url, const char* referer, int depth,
                bool html_allowed);
// False when the queue is empty.
bool queue_pop(crawl_queue& q, queue_entry& out);

// Crawls from START_URL. RR_OK when the crawl ran to its end, RR_QUOTA_EXCEEDED
// past `quota`, RR_FILE_WRITE_ERROR after a local write error, RR_BAD_URL when
// START_URL does not parse.
int recursive_retrieve(const char* start_url);

// Whether LINK, found on PARENT at DEPTH of the crawl from START, is to be
// queued. Writes the reasons as debug lines.
bool download_child_p(const urlpos& link, const parsed_url& parent, int depth,
                      const parsed_url& start, crawl_blacklist& blacklist);

// Whether a page that REQUESTED redirected to NEW_URL may still be descended.
bool redirect_allowed(const char* new_url, const char* requested, int depth,
                      const parsed_url& start, crawl_blacklist& blacklist);

}  // namespace drav
