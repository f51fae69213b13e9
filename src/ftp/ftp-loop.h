// The tries around FTP transactions: one file, or one directory's listing,
// fetched until it is complete or the `tries` setting ends, resumed where
// an earlier try stopped, then reported and counted.
#pragma once

#include <string>

#include "ftp/ftp-list.h"
#include "ftp/ftp-transaction.h"
#include "retrieve/result.h"

namespace drav {

struct parsed_url;

// The local name of URL's file: the naming URL's for the file it stands for.
std::string ftp_local_name(const parsed_url& url, const ftp_conn& conn);

// Tries one file (ENTRY may be null) until it is complete or `tries` ends.
[[nodiscard]] retr_result ftp_loop_internal(parsed_url& url, const listing_entry* entry,
                                            ftp_conn& conn);
[[nodiscard]] retr_result ftp_fetch_listing(parsed_url& url, ftp_conn& conn, listing& list);

}  // namespace drav
