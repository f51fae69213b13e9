// Retrieval of FTP URLs: a single file, a listing written as an index page,
// the files matching a pattern, or a directory tree walked through its
// listings. One control connection serves every file and subdirectory of
// a URL.
#pragma once

#include <ctime>

#include "ftp/ftp-loop.h"

namespace drav {

enum ftp_select_action : int {
  SELECT_BY_PATTERN = 0,
  SELECT_ALL = 1,
  SELECT_NAMED = 2,
};

// The deepest a walk under -l inf goes. The local path bound stops a chain
// of short names only after some two thousand levels, and without local
// directories (-nd) nothing would; real trees stay far shallower.
inline constexpr int FTP_TREE_DEPTH_MAX = 256;

// Whether a REMOTE time is newer than a LOCAL file's. An EXACT remote time
// (UTC, to the second: MLSD, MDTM) is compared at the precision the local
// time was set with: to the day when it sits at local midnight, to the
// minute when it has no seconds, as times taken from listings were.
bool remote_time_newer(std::time_t remote, bool exact, std::time_t local);

// Retrieves one FTP URL: a file, a listing (written as an index page), the
// files matching a pattern, or a tree. Sets DT_RETRIEVED in FLAGS on RR_OK.
// FACTS, when given, receives what the last transfer learnt, for the report.
// NAMING_URL, when given, names the local file instead of URL (a redirection
// to URL outside a crawl).
[[nodiscard]] retr_result ftp_retrieve_url(run_context& run, parsed_url& url, int& flags,
                                           const parsed_url* proxy, bool recursive, bool glob,
                                           transfer_facts* facts = nullptr,
                                           bool users_credentials = true,
                                           const parsed_url* naming_url = nullptr);

[[nodiscard]] retr_result ftp_select_and_fetch(parsed_url& url, ftp_conn& conn, int action);
[[nodiscard]] retr_result ftp_walk_list(parsed_url& url, listing& list, ftp_conn& conn);
[[nodiscard]] retr_result ftp_walk_subdirs(parsed_url& url, listing& list, ftp_conn& conn);

}  // namespace drav
