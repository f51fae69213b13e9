// Retrieval of FTP URLs: a single file, a listing written as an index page,
// the files matching a pattern, or a directory tree walked through its
// listings. One control connection serves every file and subdirectory of
// a URL.
#pragma once

#include "ftp/ftp-transaction.h"

namespace drav {

enum ftp_select_action : int {
  SELECT_BY_PATTERN = 0,
  SELECT_ALL = 1,
  SELECT_NAMED = 2,
};

// Current depth of directory recursion.
extern int ftp_depth;

// Retrieves one FTP URL: a file, a listing (written as an index page), the
// files matching a pattern, or a tree. Sets DT_RETRIEVED in FLAGS on RR_OK.
[[nodiscard]] int ftp_retrieve_url(parsed_url& url, int& flags, const parsed_url* proxy,
                                   bool recursive, bool glob);

[[nodiscard]] int ftp_select_and_fetch(parsed_url& url, ftp_conn& conn, int action);
[[nodiscard]] int ftp_walk_list(parsed_url& url, listing& list, ftp_conn& conn);
[[nodiscard]] int ftp_walk_subdirs(parsed_url& url, listing& list, ftp_conn& conn);

}  // namespace drav
