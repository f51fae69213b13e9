// FTP directory listings: the Unix, Windows NT and VMS parsers of a saved
// ".listing" file, and the HTML index page of a parsed listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <optional>
#include <string>

#include "retrieve/result.h"
#include "settings/settings.h"

namespace drav {

struct parsed_url;

enum listing_kind : int {
  ENTRY_FILE = 0,
  ENTRY_DIR = 1,
  ENTRY_LINK = 2,
  ENTRY_OTHER = 3,
};

// One file of a listing.
struct listing_entry {
  int kind = ENTRY_FILE;
  std::string name;                        // without type markers, versions or ".DIR"
  std::int64_t length = 0;                 // 0 when the listing gives none
  std::time_t mod_time = -1;               // -1 when the listing gave none
  int permissions = 0;                     // Unix mode bits; 0 when none were found
  std::optional<std::string> link_target;  // ENTRY_LINK only
  // mod_time is UTC to the second (MLSD), not a listing's local time rounded
  // to the minute or the day.
  bool exact_time = false;
};

// The longest listing line read: a name and a link target of a few
// kilobytes each fit many times over. A longer line is skipped.
inline constexpr std::size_t LISTING_LINE_MAX = 64 * 1024;

// Entries in the order of the listing's lines; the neighbours of an entry
// are its list neighbours.
using listing = std::list<listing_entry>;

// Parses the saved listing FILE with the parser the system type (an
// ftp_system_type) chooses. A file that cannot be read gives an empty list
// after "%s: %s\n".
listing ftp_parse_listing(const char* file, int sys_type);
// The same with NOW as the reference for listings that omit the year.
listing ftp_parse_listing_at(const char* file, int sys_type, std::time_t now);

// Parses the saved MLSD listing FILE (RFC 3659 fact lines): files,
// directories and symbolic links with their exact sizes and times; the
// current and parent directory entries and names that could not stand in a
// directory are left out.
listing ftp_parse_mlsd(const char* file);

// Writes the HTML index page of LIST for URL into DOCUMENT, the output
// document, or when that is null into FILE. RR_FTP_OK, or
// RR_FILE_OPEN_ERROR after "%s: %s\n".
[[nodiscard]] retr_result ftp_write_index(const options& set, std::FILE* document, const char* file,
                                          const parsed_url& url, const listing& list);

// Removes ENTRY from HEAD and returns its successor.
listing::iterator listing_remove_entry(listing::iterator entry, listing& head);
void listing_free(listing& head);

}  // namespace drav
